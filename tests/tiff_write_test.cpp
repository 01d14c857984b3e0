// The TIFF writer: pages of known random samples in a table of layouts,
// read back with libtiff itself; the tags a cut copies, the GeoTIFF ones
// moved to its corner (against GDAL's own cut where gdalinfo is
// installed); pages of one file; the streamed writer through a pipe; and
// failures.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "streams.h"
#include "support/death_style.h"
#include "support/run_tool.h"
#include "tiff_codec.h"

namespace {

// ---- pages of random samples ----

std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after short periods, so the top 24 bits are
    // kept. That still covers a 16-bit sample or colormap entry.
    return *seed >> 8;
}

// A page in the TIFF form: every sample of every pixel, row by row.
struct form_page {
    // Size in pixels. samples must hold cols * rows * facts.samples values, or form_rows reads
    // past its end.
    int cols = 0;
    int rows = 0;
    tiff_facts facts;
    // Values from 0 to 2^bits - 1, with the samples of a pixel side by side even when facts.planar
    // asks the file for separate planes. read_page keeps the same order, so the two can be
    // compared directly.
    std::vector<std::uint32_t> samples;

    // Gives the rows in the shape tiff_write_row takes: unpacked, one byte a sample up to 8 bits
    // and two bytes, high byte first, above that. A 12-bit sample 0xABC becomes 0x0A 0xBC, and a
    // 1-bit sample still fills a whole byte. Packing the bits is left to the writer.
    std::vector<std::string> form_rows() const
    {
        const std::size_t per = std::size_t(facts.samples);
        std::vector<std::string> out;
        for (int y = 0; y < rows; ++y) {
            std::string row;
            for (std::size_t i = 0; i < std::size_t(cols) * per; ++i) {
                const std::uint32_t s = samples[std::size_t(y) * std::size_t(cols) * per + i];
                if (facts.bits > 8)
                    row += char(s >> 8);
                // The cast keeps the low 8 bits, which is the whole sample when no high byte was
                // added above.
                row += char(s);
            }
            out.push_back(row);
        }
        return out;
    }
};

// The seed is taken by value, so equal arguments give an equal page. The facts are copied too: a
// colormap made here is found in the returned page and not in the caller's facts.
form_page random_page(int cols, int rows, const tiff_facts& facts, std::uint32_t seed)
{
    form_page p{cols, rows, facts, {}};
    // The mask of the largest sample: 1 for 1 bit, 4095 for 12 bits. The shift holds for depths
    // below 32.
    const std::uint32_t full = (std::uint32_t(1) << facts.bits) - 1;
    p.samples.resize(std::size_t(cols) * std::size_t(rows) * std::size_t(facts.samples));
    for (std::uint32_t& s : p.samples)
        s = next_random(&seed) & full;
    // A palette page without a colormap gets 3 * 2^bits entries, 48 for 4 bits and 768 for 8. One
    // that is already there stays as it is, even with a wrong length, which the palette failure
    // test relies on. The entries are drawn after the samples, so they don't change the samples a
    // seed gives.
    if (facts.photometric == PHOTOMETRIC_PALETTE && p.facts.colormap.empty())
        for (std::size_t i = 0; i < 3 * (std::size_t(1) << facts.bits); ++i)
            p.facts.colormap.push_back(std::uint16_t(next_random(&seed)));
    return p;
}

// What a test varies besides the page itself. x0 and y0 are the column and row of the source image
// that become the page's first pixel; they matter to the georeference tags and choose no samples.
struct write_options {
    int level = 6;
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    bool streamed = false;
};

// Writes one page and leaves the file open, so it can be called again for the next page. The order
// is fixed: start, then p.rows rows from the top down, then end with the same handle.
void write_page(pm_stream* out, const form_page& p, const write_options& o)
{
    tiff_writing* w =
        tiff_write_start(out, p.cols, p.rows, p.facts, o.level, o.x0, o.y0, o.streamed);
    // A row carries no length of its own: the writer has to derive it from the cols and facts
    // given at the start, so both must come from the same page.
    for (const std::string& row : p.form_rows())
        tiff_write_row(w, reinterpret_cast<const unsigned char*>(row.data()));
    tiff_write_end(w);
}

pm_stream* open_output(const std::string& path, const std::string& name)
{
    // Read as well as written: libtiff reads a page's directory back to
    // link the next one to it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    // The quotes become part of the stream's name and so turn up in messages. The failure tests
    // match them, as in 'palette.tif'.
    return pm_openw_fd(fd, "'" + name + "'");
}

// Writes the pages into one new scratch file and returns its path.
std::string write_tiff(const std::string& name, const std::vector<form_page>& pages,
                       const write_options& o = {})
{
    const std::string path = scratch_file(name, "");
    pm_stream* out = open_output(path, name);
    for (const form_page& p : pages)
        write_page(out, p, o);
    // The TIFF is closed before the stream it is written through, and after the last page, since
    // the pages share one file.
    tiff_write_close(out);
    pm_close(out);
    return path;
}

// ---- reading back with libtiff ----

// libtiff's complaints while the test reads, which should be none but
// the warnings that it meets tags it does not know, the GeoTIFF ones.
std::string complaints;

// Serves libtiff as both error and warning handler, so a warning fails a test as much as an error
// does. A message longer than 511 characters is cut, and the module may be null.
void note_complaint(const char* module, const char* fmt, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    if (std::strstr(text, "Unknown field with tag") == nullptr)
        complaints += std::string(module ? module : "") + ": " + text + "\n";
}

// Owns a TIFF open for reading and starts a new record of complaints. The record is one global, so
// opening a second file wipes what the first one gathered: check complaints before opening
// another. The handlers are set for the whole process and stay set after the file is closed.
struct tiff_file {
    TIFF* tif = nullptr;
    explicit tiff_file(const std::string& path)
    {
        TIFFSetErrorHandler(note_complaint);
        TIFFSetWarningHandler(note_complaint);
        // Cleared before the open and not after it, so that what libtiff says about the header and
        // first directory is kept.
        complaints.clear();
        tif = TIFFOpen(path.c_str(), "r");
        if (!tif)
            throw std::runtime_error("libtiff cannot open " + path + ": " + complaints);
    }
    // Runs only for a file that opened: when the constructor throws, the destructor is not called,
    // so TIFFClose never gets the null handle.
    ~tiff_file() { TIFFClose(tif); }
    // A copy would close the same handle twice.
    tiff_file(const tiff_file&) = delete;
    tiff_file& operator=(const tiff_file&) = delete;
};

// T must be the exact type libtiff stores for the tag, since it writes through an unchecked
// pointer: uint16_t for BitsPerSample, uint32_t for ImageWidth, float for XResolution. A tag that
// is absent and has no default gives zero.
template <class T> T field(TIFF* tif, ttag_t tag)
{
    T v{};
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// Takes sample i out of a row as libtiff decodes it, where i counts samples and not pixels. Rows
// begin on a byte boundary, so the caller passes the start of the row.
std::uint32_t packed_sample(const unsigned char* row, int bits, std::size_t i)
{
    if (bits == 8)
        return row[i];
    // libtiff has already swapped 16-bit samples to the machine's order, whatever the file's. They
    // are copied because the row is a byte buffer and a cast pointer would break the aliasing
    // rules.
    if (bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    // Other depths are a run of bits, highest first, that may cross bytes. For 12 bits and i = 1
    // the run is bits 12 to 23: from the bytes 12 34 56 (hex) it takes the low half of 34 and all
    // of 56, giving 0x456.
    std::uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
        const std::size_t bit = i * std::size_t(bits) + std::size_t(b);
        v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
}

// A page as libtiff reads it: its layout and its samples, pixel by pixel.
struct read_page {
    std::uint32_t cols = 0, rows = 0;
    int bits = 0, samples = 0, photometric = 0, planar = 0, compression = 0, predictor = 0;
    int sample_format = 0;
    bool tiled = false;
    // The tile sides stay 0 for a page in strips, and rows_per_strip stays 0 for a page in tiles.
    std::uint32_t tile_width = 0, tile_length = 0, rows_per_strip = 0;
    bool big_endian = false, big_tiff = false;
    std::vector<std::uint16_t> extras;
    // The reds, then the greens, then the blues, in the order of tiff_facts::colormap.
    std::vector<std::uint16_t> colormap;
    // Pixel by pixel even when the file stores separate planes: the readers below interleave them.
    std::vector<std::uint32_t> pixels;
    bool padding_zero = true; // the edge tiles' samples outside the page
};

// Fills r->pixels and padding_zero from the current directory. The layout fields must be set and
// pixels sized beforehand. It returns nothing because a gtest ASSERT needs a void function; a
// failed one leaves only this function, and the pixels not yet read keep their filler.
void read_tiles(TIFF* tif, read_page* r)
{
    std::vector<unsigned char> tile(std::size_t(TIFFTileSize(tif)));
    // The bytes from one row of a tile to the next. A row is padded to whole bytes, so the offset
    // can't be worked out from a running count of samples.
    const std::size_t line = std::size_t(TIFFTileRowSize(tif));
    const int planes = r->planar == PLANARCONFIG_SEPARATE ? r->samples : 1;
    // Samples of one pixel inside one tile. An interleaved RGB page has one plane with 3 of them,
    // a separate one has 3 planes with 1.
    const std::size_t per = planes == 1 ? std::size_t(r->samples) : 1;
    for (int p = 0; p < planes; ++p)
        for (std::uint32_t ty = 0; ty < r->rows; ty += r->tile_length)
            for (std::uint32_t tx = 0; tx < r->cols; tx += r->tile_width) {
                ASSERT_GE(TIFFReadEncodedTile(tif,
                                              TIFFComputeTile(tif, tx, ty, 0, std::uint16_t(p)),
                                              tile.data(), tmsize_t(tile.size())),
                          0)
                    << complaints;
                // Covers the whole tile, also where it sticks out of the page. With 37 columns and
                // tiles 16 wide, the third tile spans columns 32 to 47, and 37 to 47 are padding.
                for (std::uint32_t y = 0; y < r->tile_length; ++y)
                    for (std::uint32_t x = 0; x < r->tile_width; ++x)
                        for (std::size_t k = 0; k < per; ++k) {
                            const std::uint32_t v =
                                packed_sample(tile.data() + y * line, r->bits, x * per + k);
                            // Padding has no place in pixels, and storing it would overwrite the
                            // next row or run past the end. It is only checked to be zero, and one
                            // non-zero sample turns the flag off for good.
                            if (tx + x >= r->cols || ty + y >= r->rows) {
                                r->padding_zero = r->padding_zero && v == 0;
                                continue;
                            }
                            // Either p or k is always 0 here: k for separate planes, p for
                            // interleaved samples. On a page 40 wide with 3 planes, column 2 of
                            // row 1 in plane 1 lands at (40 + 2) * 3 + 1 = 127.
                            const std::size_t at =
                                (std::size_t(ty + y) * r->cols + tx + x) * std::size_t(r->samples) +
                                std::size_t(p) + k;
                            r->pixels[at] = v;
                        }
            }
}

// The counterpart of read_tiles for strips, with the same needs and the same interleaving. Rows
// are read from the top down within a plane because libtiff decodes a compressed strip in
// sequence.
void read_strips(TIFF* tif, read_page* r)
{
    // For separate planes libtiff's scanline size is that of one plane, which is what each read
    // delivers.
    std::vector<unsigned char> line(std::size_t(TIFFScanlineSize(tif)));
    const int planes = r->planar == PLANARCONFIG_SEPARATE ? r->samples : 1;
    const std::size_t per = planes == 1 ? std::size_t(r->samples) : 1;
    for (int p = 0; p < planes; ++p)
        for (std::uint32_t y = 0; y < r->rows; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif, line.data(), y, std::uint16_t(p)), 1) << complaints;
            for (std::uint32_t x = 0; x < r->cols; ++x)
                for (std::size_t k = 0; k < per; ++k)
                    r->pixels[(std::size_t(y) * r->cols + x) * std::size_t(r->samples) +
                              std::size_t(p) + k] =
                        packed_sample(line.data(), r->bits, x * per + k);
        }
}

// Reads the directory the handle stands on, so a caller that wants a later page sets it first. The
// layout comes before the samples, as the block readers work from r's fields.
read_page read_current(TIFF* tif)
{
    read_page r;
    r.cols = field<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH);
    r.rows = field<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH);
    r.bits = field<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE);
    r.samples = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL);
    r.photometric = field<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC);
    r.planar = field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG);
    r.compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION);
    // libtiff knows the predictor only of the schemes that have one.
    const bool predicted = r.compression == COMPRESSION_LZW ||
                           r.compression == COMPRESSION_ADOBE_DEFLATE ||
                           r.compression == COMPRESSION_DEFLATE ||
                           r.compression == COMPRESSION_ZSTD || r.compression == COMPRESSION_LZMA;
    // For the other schemes 1, meaning no prediction, stands in, which is also what the table of
    // layouts gives them.
    r.predictor = predicted ? field<std::uint16_t>(tif, TIFFTAG_PREDICTOR) : 1;
    r.sample_format = field<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT);
    r.tiled = TIFFIsTiled(tif) != 0;
    r.big_endian = TIFFIsBigEndian(tif) != 0;
    r.big_tiff = TIFFIsBigTIFF(tif) != 0;
    std::uint16_t count = 0;
    std::uint16_t* extras = nullptr;
    // libtiff hands out a pointer into its own directory, so the values are copied while the file
    // is open. Without the tag the call fails and extras stays empty, which is what a page without
    // alpha should show.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extras))
        r.extras.assign(extras, extras + count);
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        // Each of the three arrays has one entry for each possible sample, 16 for 4 bits, and
        // libtiff passes no count with them.
        const std::size_t n = std::size_t(1) << r.bits;
        r.colormap.assign(red, red + n);
        r.colormap.insert(r.colormap.end(), green, green + n);
        r.colormap.insert(r.colormap.end(), blue, blue + n);
    }
    // The filler is larger than a 16-bit sample can be, so a pixel that was never read can't pass
    // for a right one.
    r.pixels.assign(std::size_t(r.cols) * r.rows * std::size_t(r.samples), 0xdeadbeef);
    if (r.tiled) {
        r.tile_width = field<std::uint32_t>(tif, TIFFTAG_TILEWIDTH);
        r.tile_length = field<std::uint32_t>(tif, TIFFTAG_TILELENGTH);
        read_tiles(tif, &r);
    } else {
        r.rows_per_strip = field<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP);
        read_strips(tif, &r);
    }
    return r;
}

// Reads the first page and closes the file. A complaint fails the calling test but doesn't stop
// it, so the page is still returned and compared.
read_page read_first(const std::string& path)
{
    tiff_file f(path);
    read_page r = read_current(f.tif);
    EXPECT_EQ(complaints, "");
    return r;
}

// ---- layouts ----

// How a file is written, beyond its page: flags.
constexpr int big_endian = 1, big_tiff = 2, to_stdout = 4;

// One row of the table below, filled by position, so a new member shifts the values after it.
// facts_of turns code, pixel, blocks and part of file into the writer's input; the to_stdout flag
// goes into write_options instead; want is used only by expect_layout.
struct layout {
    const char* name;
    struct {
        int compression, predictor;
    } code;
    struct {
        int bits, photometric, samples;
        int extra_samples; // the ExtraSamples value of the alpha, 0 without one
        int planar;
    } pixel;
    struct {
        std::uint32_t tile_width, tile_length; // 0 for strips
        std::uint32_t rows_per_strip;
    } blocks;
    int file;
    struct {
        int cols, rows;
    } size;
    // What the file holds: its rows per strip (0: not checked), and its
    // tiles' sides.
    struct {
        // Differs from blocks where the writer does not keep the input's layout. Tiles of 20 x 10
        // become 32 x 16, as TIFF needs multiples of 16. Rows of 3,000,000 bytes fit twice in 8
        // MiB, so 100 rows per strip become 2. With no rows per strip given, 65 is expected for
        // rows of 1000 bytes, the most that fit in 64 KiB.
        std::uint32_t rows_per_strip, tile_width, tile_length;
    } want;

    bool tiled() const { return blocks.tile_width != 0; }
    bool is(int flag) const { return (file & flag) != 0; }
};

// TIFF's default for RowsPerStrip, meaning that the whole image is one strip. The written file is
// expected to name the real number of rows instead, 10 for a page of 10.
constexpr std::uint32_t one_strip = 0xffffffffu;

// PagesOfOneFile picks entries 1, 5 and 12 by index, so new layouts are best added at the end. The
// streamed ones have compression 1, since that writer takes uncompressed pages only.
const layout layouts[] = {
    // name, {compression, predictor}, {bits, photometric, samples, ExtraSamples, planar},
    // {tile width, tile length, rows per strip}, file, {cols, rows}, wants
    {"gray 8 none", {1, 1}, {8, 1, 1, 0, 1}, {0, 0, 7}, 0, {29, 17}, {7, 0, 0}},
    {"bitmap packbits", {32773, 1}, {1, 0, 1, 0, 1}, {0, 0, 4}, 0, {45, 9}, {4, 0, 0}},
    {"gray 2 lzw", {5, 1}, {2, 1, 1, 0, 1}, {0, 0, 3}, 0, {31, 10}, {3, 0, 0}},
    {"palette 4 deflate", {8, 1}, {4, 3, 1, 0, 1}, {0, 0, 5}, 0, {33, 11}, {5, 0, 0}},
    {"palette 8 zip", {32946, 1}, {8, 3, 1, 0, 1}, {0, 0, 5}, big_endian, {17, 6}, {5, 0, 0}},
    {"rgb 8 zstd predictor", {50000, 2}, {8, 2, 3, 0, 1}, {0, 0, 4}, 0, {25, 13}, {4, 0, 0}},
    {"rgb 16 deflate predicted",
     {8, 2},
     {16, 2, 3, 0, 1},
     {0, 0, 6},
     big_endian,
     {21, 14},
     {6, 0, 0}},
    {"gray 12 none", {1, 1}, {12, 1, 1, 0, 1}, {0, 0, 5}, big_endian, {19, 12}, {5, 0, 0}},
    {"gray 12 lzw", {5, 1}, {12, 0, 1, 0, 1}, {0, 0, 5}, 0, {19, 12}, {5, 0, 0}},
    {"gray alpha 16 lzw predictor", {5, 2}, {16, 1, 2, 2, 1}, {0, 0, 3}, 0, {15, 8}, {3, 0, 0}},
    {"rgba 8 tiles deflate", {8, 2}, {8, 2, 4, 1, 1}, {16, 16, 0}, 0, {37, 23}, {0, 16, 16}},
    {"bitmap tiles none", {1, 1}, {1, 1, 1, 0, 1}, {16, 32, 0}, 0, {41, 35}, {0, 16, 32}},
    {"rgb 16 zstd planes", {50000, 2}, {16, 2, 3, 0, 2}, {32, 16, 0}, 0, {40, 20}, {0, 32, 16}},
    {"cmyk 8 lzw separate strips", {5, 1}, {8, 5, 4, 0, 2}, {0, 0, 4}, 0, {23, 9}, {4, 0, 0}},
    {"cmyk alpha packbits",
     {32773, 1},
     {8, 5, 5, 2, 1},
     {16, 16, 0},
     big_endian,
     {18, 18},
     {0, 16, 16}},
    {"gray 12 deflate BigTIFF", {8, 1}, {12, 1, 1, 0, 1}, {0, 0, 4}, big_tiff, {13, 9}, {4, 0, 0}},
    {"gray 4 tiles",
     {1, 1},
     {4, 0, 1, 0, 1},
     {16, 16, 0},
     big_endian | big_tiff,
     {20, 17},
     {0, 16, 16}},
    {"gray 2 tiles separate alpha", {5, 1}, {2, 1, 2, 2, 2}, {16, 16, 0}, 0, {19, 21}, {0, 16, 16}},
    {"tiles of 20 x 10", {8, 1}, {8, 1, 1, 0, 1}, {20, 10, 0}, 0, {45, 25}, {0, 32, 16}},
    {"one strip in the input", {1, 1}, {8, 1, 1, 0, 1}, {0, 0, one_strip}, 0, {10, 10}, {10, 0, 0}},
    {"rows per strip chosen", {8, 1}, {8, 1, 1, 0, 1}, {0, 0, 0}, 0, {1000, 70}, {65, 0, 0}},
    {"strip capped at 8 MiB", {1, 1}, {8, 2, 3, 0, 1}, {0, 0, 100}, 0, {1000000, 3}, {2, 0, 0}},
    {"streamed gray 8", {1, 1}, {8, 1, 1, 0, 1}, {0, 0, 4}, to_stdout, {29, 17}, {4, 0, 0}},
    {"streamed rgba 16", {1, 1}, {16, 2, 4, 2, 1}, {0, 0, 3}, to_stdout, {11, 7}, {3, 0, 0}},
    {"streamed bitmap", {1, 1}, {1, 0, 1, 0, 1}, {0, 0, 2}, to_stdout, {13, 5}, {2, 0, 0}},
    {"streamed palette 4", {1, 1}, {4, 3, 1, 0, 1}, {0, 0, 1}, to_stdout, {9, 3}, {1, 0, 0}},
    {"streamed gray 12", {1, 1}, {12, 1, 1, 0, 1}, {0, 0, 9}, to_stdout, {7, 9}, {9, 0, 0}},
    {"streamed planes of tiles",
     {1, 1},
     {8, 5, 4, 0, 2},
     {16, 16, 0},
     big_endian | to_stdout,
     {30, 20},
     {20, 0, 0}},
    {"streamed big", {1, 1}, {8, 2, 3, 0, 1}, {0, 0, 2}, big_tiff | to_stdout, {6, 5}, {2, 0, 0}},
    {"streamed gray alpha 2", {1, 1}, {2, 1, 2, 1, 1}, {0, 0, 2}, to_stdout, {6, 5}, {2, 0, 0}},
};

// The colormap is left empty for random_page to fill, and no tags are set. The tile sides are
// passed as the table has them, before any rounding.
tiff_facts facts_of(const layout& l)
{
    tiff_facts f;
    f.compression = l.code.compression;
    f.predictor = l.code.predictor;
    f.bits = l.pixel.bits;
    f.photometric = l.pixel.photometric;
    f.samples = l.pixel.samples;
    // extra counts the samples beyond the colours, while the table holds the ExtraSamples value, 1
    // or 2. Either of these means one alpha, and associated tells them apart.
    f.extra = l.pixel.extra_samples != 0 ? 1 : 0;
    f.associated = l.pixel.extra_samples == EXTRASAMPLE_ASSOCALPHA;
    f.planar = l.pixel.planar;
    f.tiled = l.tiled();
    f.tile_width = l.blocks.tile_width;
    f.tile_length = l.blocks.tile_length;
    f.rows_per_strip = l.blocks.rows_per_strip;
    f.big_endian = l.is(big_endian);
    f.big_tiff = l.is(big_tiff);
    return f;
}

// p must be the page as random_page returned it, since the colormap expected is the one made
// there.
void expect_layout(const read_page& r, const layout& l, const form_page& p)
{
    EXPECT_EQ(r.cols, std::uint32_t(l.size.cols));
    EXPECT_EQ(r.rows, std::uint32_t(l.size.rows));
    EXPECT_EQ(r.bits, l.pixel.bits);
    EXPECT_EQ(r.samples, l.pixel.samples);
    EXPECT_EQ(r.photometric, l.pixel.photometric);
    // A streamed page is expected interleaved, in strips and little-endian whatever its source
    // was. Only the BigTIFF choice carries over, so that check below makes no exception.
    EXPECT_EQ(r.planar, l.is(to_stdout) ? 1 : l.pixel.planar);
    EXPECT_EQ(r.compression, l.code.compression);
    EXPECT_EQ(r.predictor, l.code.predictor);
    EXPECT_EQ(r.sample_format, SAMPLEFORMAT_UINT);
    EXPECT_EQ(r.tiled, l.tiled() && !l.is(to_stdout));
    EXPECT_EQ(r.big_endian, l.is(big_endian) && !l.is(to_stdout));
    EXPECT_EQ(r.big_tiff, l.is(big_tiff));
    if (l.want.rows_per_strip != 0) {
        EXPECT_EQ(r.rows_per_strip, l.want.rows_per_strip);
    }
    // Decided by what was read and not by the table: a tiled source that was streamed comes back
    // in strips and has no tile sides to check.
    if (r.tiled) {
        EXPECT_EQ(r.tile_width, l.want.tile_width);
        EXPECT_EQ(r.tile_length, l.want.tile_length);
        EXPECT_TRUE(r.padding_zero);
    }
    const std::vector<std::uint16_t> extras =
        l.pixel.extra_samples ? std::vector<std::uint16_t>{std::uint16_t(l.pixel.extra_samples)}
                              : std::vector<std::uint16_t>{};
    EXPECT_EQ(r.extras, extras);
    EXPECT_EQ(r.colormap, p.facts.colormap);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the samples on a failure, and one
    // layout has 9,000,000 of them.
    EXPECT_TRUE(r.pixels == p.samples) << "the samples differ";
}

// The widest check here: each layout is written, read back and held against both the table and the
// samples. The seed moves on with each one, so a page left over from the last round would not
// match.
TEST(TiffWrite, LayoutsReadBackByLibtiff)
{
    std::uint32_t seed = 7;
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const form_page p = random_page(l.size.cols, l.size.rows, facts_of(l), seed++);
        write_options o;
        o.streamed = l.is(to_stdout);
        const std::string path = write_tiff("layout.tif", {p}, o);
        expect_layout(read_first(path), l, p);
    }
}

// tiffinfo reads every layout without a complaint; it names what it
// passes over on standard error.
TEST(TiffWrite, TiffinfoReadsEveryLayoutQuietly)
{
    std::uint32_t seed = 8;
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const form_page p = random_page(l.size.cols, l.size.rows, facts_of(l), seed++);
        write_options o;
        o.streamed = l.is(to_stdout);
        const std::string path = write_tiff("tiffinfo.tif", {p}, o);
        // With -D tiffinfo also decodes the image data without printing it, so damaged strips or
        // tiles show up and not just bad tags. These pages carry no copied tags, so there are no
        // GeoTIFF ones to warn about.
        const run_result r = run_command({"tiffinfo", "-D", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// Every scheme the writer says it encodes comes back exact; the lossy
// ones it says no to.
TEST(TiffWrite, EncodesWhatItSaysLosslessly)
{
    const int schemes[] = {1, 3, 4, 5, 8, 32773, 32946, 34925, 50000};
    std::uint32_t seed = 9;
    for (int c : schemes) {
        SCOPED_TRACE("compression " + std::to_string(c));
        // Stops the whole test, since writing a page in a scheme the writer refuses would end in a
        // failure that says less.
        ASSERT_TRUE(tiff_encodes(c));
        tiff_facts f;
        f.compression = c;
        // The fax schemes encode bilevel images only, so they get 1-bit samples with 0 as white;
        // the others get 8-bit gray.
        const bool fax = c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4;
        f.bits = fax ? 1 : 8;
        f.photometric = fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
        const form_page p = random_page(35, 12, f, seed++);
        EXPECT_EQ(read_first(write_tiff("scheme.tif", {p})).pixels, p.samples);
    }
    for (int c : {2, 6, 7, 32771, 34661, 34676, 34712, 34887, 50001})
        EXPECT_FALSE(tiff_encodes(c)) << "compression " << c;
}

// ---- tags ----

tiff_tag tag_of(std::uint32_t tag, int type, std::uint64_t count, const void* data,
                std::size_t bytes)
{
    // type is the type in the file, but data holds the values as libtiff takes them in memory, in
    // the machine's byte order. A rational is therefore given as a 4-byte float, as for the
    // resolutions below. count is in values, not bytes.
    tiff_tag t{tag, type, count, {}};
    const auto* p = static_cast<const unsigned char*>(data);
    t.data.assign(p, p + bytes);
    return t;
}

// Six doubles make a count of 6 and 48 bytes of data.
tiff_tag doubles_tag(std::uint32_t tag, const std::vector<double>& v)
{
    return tag_of(tag, TIFF_DOUBLE, v.size(), v.data(), v.size() * sizeof(double));
}

// The count of a TIFF text includes its closing NUL: "none" counts 5.
tiff_tag text_tag(std::uint32_t tag, const std::string& text)
{
    return tag_of(tag, TIFF_ASCII, text.size() + 1, text.c_str(), text.size() + 1);
}

// A GeoTIFF key directory: a header of four numbers whose last is the number of keys, then four
// numbers for each key: its id, 0 for a value held in place, a count of 1, and the value. Adding a
// key means raising the 3 in the header as well. 32633 is the EPSG code of WGS 84 / UTM zone 33N,
// the system that tag 34737 names.
const std::vector<std::uint16_t> utm_keys = {1,    1, 0, 3, 1024, 0, 1, 1,
                                             1025, 0, 1, 1, 3072, 0, 1, 32633};

// The tags a cut keeps of a page, in increasing order, the GeoTIFF ones with
// the georeference given.
std::vector<tiff_tag> kept_tags(const std::vector<tiff_tag>& georeference)
{
    // Both values are exact as float and as a fraction, 300.5 being 601/2, so the test can compare
    // them with == after the round trip.
    const float x_res = 300.5f, y_res = 72;
    const std::uint16_t unit = RESUNIT_INCH;
    const std::string icc(300, 'c');
    const std::string xmp = "<x:xmpmeta/>";
    std::vector<tiff_tag> tags = {
        text_tag(TIFFTAG_IMAGEDESCRIPTION, "a page of noise"),
        text_tag(TIFFTAG_MAKE, "boxcarve's tests"),
        tag_of(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, 1, &x_res, 4),
        tag_of(TIFFTAG_YRESOLUTION, TIFF_RATIONAL, 1, &y_res, 4),
        tag_of(TIFFTAG_RESOLUTIONUNIT, TIFF_SHORT, 1, &unit, 2),
        text_tag(TIFFTAG_SOFTWARE, "tiff_write_test"),
        text_tag(TIFFTAG_DATETIME, "2026:12:19 03:00:00"),
        tag_of(TIFFTAG_XMLPACKET, TIFF_BYTE, xmp.size(), xmp.data(), xmp.size()),
        text_tag(TIFFTAG_COPYRIGHT, "none"),
    };
    tags.insert(tags.end(), georeference.begin(), georeference.end());
    tags.push_back(tag_of(TIFFTAG_ICCPROFILE, TIFF_UNDEFINED, icc.size(), icc.data(), icc.size()));
    tags.push_back(
        tag_of(34735, TIFF_SHORT, utm_keys.size(), utm_keys.data(), utm_keys.size() * 2));
    tags.push_back(doubles_tag(34736, {6378137.0, 298.257223563}));
    tags.push_back(text_tag(34737, "WGS 84 / UTM zone 33N|"));
    // Puts the caller's georeference tags in their place whatever order they came in, so the list
    // keeps the increasing order promised above.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const tiff_tag& a, const tiff_tag& b) { return a.tag < b.tag; });
    return tags;
}

std::string text_field(TIFF* tif, ttag_t tag)
{
    const char* text = nullptr;
    return TIFFGetField(tif, tag, &text) ? text : "(none)";
}

// Only for tags that libtiff returns with a 32-bit count, such as the profile, the XMP packet and
// the anonymous fields. ExtraSamples has a 16-bit count and must not be read with it. The values
// are copied, since the array belongs to the open file; an absent tag gives an empty vector.
template <class T> std::vector<T> counted_field(TIFF* tif, ttag_t tag)
{
    std::uint32_t count = 0;
    T* values = nullptr;
    if (!TIFFGetField(tif, tag, &count, &values))
        return {};
    return std::vector<T>(values, values + count);
}

// A source's georeference and what must become of it when a cut starts at column x0, row y0:
// moved_tag should then hold want.
struct georeference_case {
    const char* name;
    std::vector<tiff_tag> tags;
    std::int64_t x0, y0;
    std::uint32_t moved_tag;
    std::vector<double> want;
};

// The tiepoint sets pixel (2, 3) at (500000, 4600000) with pixels of 30 x 20. The corner (7, 5)
// lies 5 columns right and 2 rows down, so pixel (0, 0) is tied to 500150 and 4599960; y falls as
// rows grow. Control points keep their map positions and have (4, 9) taken from their pixels, so
// the first becomes (-4, -9), outside the cut.
const std::vector<georeference_case>& georeference_cases()
{
    // For the transformation only the two offsets change, by the matrix applied to the corner (6,
    // 3): x gains 30 * 6 + 2 * 3 = 186, and y gains 1 * 6 - 20 * 3 = -54. Built on the first call
    // and kept, so the returned reference stays good.
    static const std::vector<georeference_case> cases = {
        {"tiepoint and scale",
         {doubles_tag(33550, {30, 20, 0}), doubles_tag(33922, {2, 3, 0, 500000, 4600000, 0})},
         7,
         5,
         33922,
         {0, 0, 0, 500000 + 5 * 30, 4600000 - 2 * 20, 0}},
        {"ground control points",
         {doubles_tag(33922, {0, 0, 0, 10, 20, 0, 40, 30, 0, 11, 19, 0})},
         4,
         9,
         33922,
         {-4, -9, 0, 10, 20, 0, 36, 21, 0, 11, 19, 0}},
        {"transformation",
         {doubles_tag(34264, {30, 2, 0, 500000, 1, -20, 0, 4600000, 0, 0, 0, 0, 0, 0, 0, 1})},
         6,
         3,
         34264,
         {30, 2, 0, 500000 + 180 + 6, 1, -20, 0, 4600000 + 6 - 60, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    return cases;
}

// Runs each georeference through both writers, the one on libtiff and the streamed one, and
// expects the same tags from both.
TEST(TiffWrite, CopiesTheTagsAndMovesTheGeoreference)
{
    for (const georeference_case& c : georeference_cases())
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
            tiff_facts f;
            f.tags = kept_tags(c.tags);
            const form_page p = random_page(9, 4, f, 3);
            write_options o;
            o.x0 = c.x0, o.y0 = c.y0, o.streamed = streamed;
            tiff_file file(write_tiff("tags.tif", {p}, o));
            TIFF* tif = file.tif;
            EXPECT_EQ(text_field(tif, TIFFTAG_IMAGEDESCRIPTION), "a page of noise");
            EXPECT_EQ(text_field(tif, TIFFTAG_MAKE), "boxcarve's tests");
            EXPECT_EQ(text_field(tif, TIFFTAG_SOFTWARE), "tiff_write_test");
            EXPECT_EQ(text_field(tif, TIFFTAG_DATETIME), "2026:12:19 03:00:00");
            EXPECT_EQ(text_field(tif, TIFFTAG_COPYRIGHT), "none");
            EXPECT_EQ(field<float>(tif, TIFFTAG_XRESOLUTION), 300.5f);
            EXPECT_EQ(field<float>(tif, TIFFTAG_YRESOLUTION), 72.0f);
            EXPECT_EQ(field<std::uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT), RESUNIT_INCH);
            const std::vector<unsigned char> icc =
                counted_field<unsigned char>(tif, TIFFTAG_ICCPROFILE);
            EXPECT_EQ(std::string(icc.begin(), icc.end()), std::string(300, 'c'));
            const std::vector<unsigned char> xmp =
                counted_field<unsigned char>(tif, TIFFTAG_XMLPACKET);
            EXPECT_EQ(std::string(xmp.begin(), xmp.end()), "<x:xmpmeta/>");
            // libtiff knows no GeoTIFF tags: it hands them over as anonymous
            // fields, counted.
            EXPECT_EQ(counted_field<std::uint16_t>(tif, 34735), utm_keys);
            EXPECT_EQ(counted_field<double>(tif, 34736),
                      (std::vector<double>{6378137.0, 298.257223563}));
            // The count includes the closing NUL, so the text is built from the pointer and ends
            // there. Built from the whole range, it would be one character too long to match.
            const std::vector<char> ascii = counted_field<char>(tif, 34737);
            EXPECT_EQ(std::string(ascii.data()), "WGS 84 / UTM zone 33N|");
            // Exact comparison of doubles is fine here: the numbers are whole and small enough to
            // be held without rounding.
            EXPECT_EQ(counted_field<double>(tif, c.moved_tag), c.want);
            // Picks the case of tiepoint and scale; the control points use the same tag but come
            // alone. Moving the corner must leave the pixel size as it was.
            if (c.moved_tag == 33922 && c.tags.size() == 2) {
                EXPECT_EQ(counted_field<double>(tif, 33550), (std::vector<double>{30, 20, 0}));
            }
            EXPECT_EQ(complaints, "");
        }
}

// ---- against GDAL's own cut ----

bool have_program(const char* name)
{
    // The shell's command -v succeeds when it finds the program. The name goes into the command
    // line unquoted, so it must be a plain word.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A GeoTIFF source written with libtiff alone: 8-bit gray noise and the
// georeference given.
std::string geotiff_source(const std::string& name, int cols, int rows,
                           const std::vector<tiff_tag>& georeference, form_page* page)
{
    // The default facts give one 8-bit gray sample a pixel. The page is also handed back through
    // the pointer, so that the test can work out the samples of a cut itself.
    tiff_facts f;
    *page = random_page(cols, rows, f, 21);
    const std::string path = scratch_file(name, "");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    std::vector<TIFFFieldInfo> infos;
    // TIFFSetField refuses tags that libtiff has not been told of, so these are registered on the
    // handle before they are set. TIFF_VARIABLE2 with the pass-count flag means a 32-bit count
    // comes before the array, hence the casts of the counts below.
    for (std::uint32_t tag : {33550u, 33922u, 34264u, 34735u})
        infos.push_back({tag, TIFF_VARIABLE2, TIFF_VARIABLE2,
                         tag == 34735 ? TIFF_SHORT : TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
                         const_cast<char*>("GeoTIFF")});
    TIFFMergeFieldInfo(tif, infos.data(), std::uint32_t(infos.size()));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(cols));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(rows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rows));
    for (const tiff_tag& t : georeference)
        TIFFSetField(tif, t.tag, std::uint32_t(t.count), t.data.data());
    TIFFSetField(tif, 34735, std::uint32_t(utm_keys.size()), utm_keys.data());
    // At 8 bits and one sample, a row of the form is byte for byte a scanline of the file, so no
    // packing is needed. form_rows builds the whole page again for each row, which is bearable at
    // this size.
    for (int y = 0; y < rows; ++y)
        TIFFWriteScanline(tif, page->form_rows()[std::size_t(y)].data(), std::uint32_t(y), 0);
    TIFFClose(tif);
    return path;
}

// gdalinfo's lines that place the image: its origin and pixel size, or
// its whole transform where it turns.
std::string placement(const std::string& path)
{
    // A failing gdalinfo is reported but doesn't stop the test, and the result may then be empty.
    // The caller checks that the text it compares against is not.
    const run_result r = run_command({"gdalinfo", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string lines;
    bool in_transform = false; // its values follow on indented lines
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        // True from the GeoTransform line through the indented lines after it, and false again at
        // the first line that starts otherwise. An empty line ends it too, since line[0] is then
        // the NUL.
        in_transform = line.rfind("GeoTransform", 0) == 0 || (in_transform && line[0] == ' ');
        if (in_transform || line.rfind("Origin = ", 0) == 0 || line.rfind("Pixel Size = ", 0) == 0)
            lines += line + "\n";
        // The last line may lack a newline. substr has then taken the rest of the text, and moving
        // to its end stops the loop.
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return lines;
}

// Both cuts are taken from the same source at the same corner, and gdalinfo must describe their
// placement in the same words. The samples of our cut are checked as well.
TEST(TiffWrite, GeoreferenceMatchesGdalTranslate)
{
    if (!have_program("gdalinfo") || !have_program("gdal_translate"))
        GTEST_SKIP() << "needs gdalinfo";
    for (const georeference_case& c : georeference_cases()) {
        // Control points give neither an origin nor a transform, so placement would have nothing
        // to compare. The name is compared as a std::string because two char pointers would
        // compare addresses.
        if (c.name == std::string("ground control points"))
            continue;
        SCOPED_TRACE(c.name);
        form_page source;
        const std::string src = geotiff_source("geo-source.tif", 40, 30, c.tags, &source);
        // The window fits in the 40 x 30 source at either corner: from (7, 5) it ends at column
        // 27, row 15.
        const int cols = 20, rows = 10;
        const std::string theirs = scratch_file("geo-gdal.tif", "");
        const run_result r = run_command({"gdal_translate", "-q", "-srcwin", std::to_string(c.x0),
                                          std::to_string(c.y0), std::to_string(cols),
                                          std::to_string(rows), src, theirs});
        ASSERT_EQ(r.status, 0) << r.err;
        form_page cut;
        cut.cols = cols, cut.rows = rows;
        // The source's tags go in unmoved; the writer is to shift them by o.x0 and o.y0. Shifting
        // them here too would move the image twice.
        for (const tiff_tag& t : c.tags)
            cut.facts.tags.push_back(t);
        // Goes last because 34735 is higher than the georeference tags, which keeps the tags in
        // increasing order.
        cut.facts.tags.push_back(
            tag_of(34735, TIFF_SHORT, utm_keys.size(), utm_keys.data(), utm_keys.size() * 2));
        // The writer is given samples already cut out, as x0 and y0 do not select any. 40 is the
        // width of the source.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                cut.samples.push_back(
                    source.samples[std::size_t(y + c.y0) * 40 + std::size_t(x + c.x0)]);
        const std::string want = placement(theirs);
        // Two empty placements would compare equal and prove nothing.
        EXPECT_NE(want, "");
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "through libtiff");
            write_options o;
            o.x0 = c.x0, o.y0 = c.y0, o.streamed = streamed;
            const std::string ours = write_tiff("geo-ours.tif", {cut}, o);
            EXPECT_EQ(placement(ours), want);
            EXPECT_EQ(read_first(ours).pixels, cut.samples);
        }
    }
}

// ---- pages of one file ----

TEST(TiffWrite, PagesOfOneFile)
{
    // An RGB page in strips, one in separate planes of tiles, and a bitmap: the pages differ in
    // depth, blocks and compression, so settings carried over from one page to the next would
    // show.
    const layout& strips = layouts[5];
    const layout& tiles = layouts[12];
    const layout& bitmap = layouts[1];
    const std::vector<form_page> pages = {
        random_page(strips.size.cols, strips.size.rows, facts_of(strips), 31),
        random_page(tiles.size.cols, tiles.size.rows, facts_of(tiles), 32),
        random_page(bitmap.size.cols, bitmap.size.rows, facts_of(bitmap), 33),
    };
    const std::string path = write_tiff("pages.tif", pages);
    tiff_file f(path);
    EXPECT_EQ(TIFFNumberOfDirectories(f.tif), 3);
    const layout* kinds[] = {&strips, &tiles, &bitmap};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        // libtiff counts directories from 0, while the trace counts pages from 1.
        ASSERT_TRUE(TIFFSetDirectory(f.tif, std::uint16_t(i)));
        expect_layout(read_current(f.tif), *kinds[i], pages[i]);
    }
    EXPECT_EQ(complaints, "");
}

// A page that may pass 4 GiB makes a BigTIFF of its file, before its rows.
TEST(TiffWrite, LargePagesMakeBigTiffs)
{
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "through libtiff");
        tiff_facts f;
        f.photometric = PHOTOMETRIC_RGB;
        f.samples = 3;
        const std::string path = scratch_file("large.tif", "");
        pm_stream* out = open_output(path, "large.tif");
        // 40000 x 40000 pixels of 3 bytes are 4,800,000,000 bytes, above the 4,294,967,296 that
        // 32-bit offsets reach. No row is written, so the choice has to be made from the size
        // alone.
        tiff_writing* w = tiff_write_start(out, 40000, 40000, f, 6, 0, 0, streamed);
        // Gives the page up without tiff_write_end, as its rows never came.
        tiff_write_free(w);
        tiff_write_close(out);
        pm_close(out);
        // II marks little-endian, and 0x2b, 43, is the version of BigTIFF where a classic file has
        // 42. The length is given because the text ends in a NUL that belongs to the comparison.
        EXPECT_EQ(slurp(path).substr(0, 4), std::string("II\x2b\0", 4));
    }
}

// ---- standard output ----

TEST(TiffWrite, StreamsThroughAPipe)
{
    // A pipe can't seek, so this shows that the streamed writer never goes back to fill in an
    // offset or a size.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string bytes;
    // The page alone is 301 * 250 * 4 = 301,000 bytes, more than a pipe usually holds, so without
    // a reader running alongside the writer would block for good. bytes belongs to this thread
    // until the join.
    std::thread reader([&] {
        char buf[4096];
        // read gives 0 once the write end is closed and the pipe is empty; an error ends the loop
        // as well, and the lost bytes then show in the checks.
        for (ssize_t got; (got = read(ends[0], buf, sizeof buf)) > 0;)
            bytes.append(buf, std::size_t(got));
        close(ends[0]);
    });
    tiff_facts f;
    f.photometric = PHOTOMETRIC_RGB;
    f.samples = 4;
    f.extra = 1;
    f.tags = kept_tags({doubles_tag(33550, {30, 20, 0}), doubles_tag(33922, {0, 0, 0, 1, 2, 0})});
    const form_page p = random_page(301, 250, f, 41);
    pm_stream* out = pm_openw_fd(ends[1], "standard output");
    write_options o;
    o.streamed = true;
    write_page(out, p, o);
    // Must come before the join: the reader waits for the end of the data, which comes when the
    // write end is closed.
    pm_close(out);
    reader.join();
    const std::string path = scratch_file("piped.tif", bytes);
    const read_page r = read_first(path);
    EXPECT_EQ(r.pixels, p.samples);
    // 2 is unassociated alpha, expected because f.associated was left at its default.
    EXPECT_EQ(r.extras, std::vector<std::uint16_t>{2});
    // libtiff's reading is checked by now, so without vips only the second opinion is skipped.
    if (!have_program("vips"))
        GTEST_SKIP() << "needs vips";
    const std::string raw = scratch_file("piped.raw", "");
    const run_result saved = run_command({"vips", "rawsave", path, raw});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const std::string got = slurp(raw);
    std::string want;
    // The raw file has no header, and the samples are 8 bits wide, so it should be one byte a
    // sample in the page's own order.
    for (std::uint32_t s : p.samples)
        want += char(s);
    EXPECT_TRUE(got == want) << "vips reads other samples";
}

// ---- failures ----

TEST(TiffWriteDeath, FailuresNameTheFile)
{
    // The statements below run in a child process that should exit with status 1, and the texts
    // are regular expressions matched against its standard error, hence the escaped dots and
    // brackets.
    use_death_test_style();
    tiff_facts lzw;
    lzw.compression = COMPRESSION_LZW;
    EXPECT_EXIT(
        {
            pm_stream* out = pm_openw_fd(open("/dev/null", O_WRONLY), "standard output");
            tiff_write_start(out, 3, 3, lzw, 6, 0, 0, true);
        },
        testing::ExitedWithCode(1),
        "standard output cannot be written by position, so it takes an uncompressed TIFF only");
    // libtiff's horizontal predictor does not take 4-bit samples. The reason in the middle of the
    // message is matched loosely, while the file name and the page, counted from 1, are matched
    // exactly.
    tiff_facts predicted;
    predicted.compression = COMPRESSION_LZW;
    predicted.predictor = PREDICTOR_HORIZONTAL;
    predicted.bits = 4;
    EXPECT_EXIT(write_tiff("four.tif", {random_page(5, 5, predicted, 1)}),
                testing::ExitedWithCode(1),
                "Cannot write the TIFF image 'four.tif': .*4-bit samples.* of page 1\\)\\.");
    tiff_facts palette;
    palette.photometric = PHOTOMETRIC_PALETTE;
    // Three entries where 8 bits need 3 * 256 = 768. As the colormap is not empty, random_page
    // leaves it alone, and both writers must refuse it with the same words.
    palette.colormap = {1, 2, 3};
    for (bool streamed : {false, true}) {
        write_options o;
        o.streamed = streamed;
        EXPECT_EXIT(write_tiff("palette.tif", {random_page(5, 5, palette, 1)}, o),
                    testing::ExitedWithCode(1),
                    "Internal error: a palette of 8 bits has 3 ColorMap values, not 768, for "
                    "'palette.tif'\\.");
    }
    // On Linux each write to /dev/full fails for lack of space. The block includes the closing of
    // the TIFF, since buffered output may meet the error only then.
    EXPECT_EXIT(
        {
            pm_stream* out = pm_openw_fd(open("/dev/full", O_WRONLY), "'full.tif'");
            write_page(out, random_page(50, 50, tiff_facts{}, 1), {});
            tiff_write_close(out);
        },
        testing::ExitedWithCode(1), "Cannot write to 'full.tif': No space left on device\\.");
}

} // namespace
