// TIFF through the tool: PNM and PAM into TIFF and back at every depth and
// compression, TIFF pages of every layout read as PNM and PAM, cuts of a
// TIFF into TIFF that keep its layout, standard input and output, the
// pages of -all, tiles, padding, -verbose, GeoTIFF against GDAL, JPEG,
// broken files, and other programs reading what the tool writes.
//
// Fixtures are made here: with libtiff where the test says how a page is
// laid out and what it holds, byte by byte where a file must be broken in
// a given way. What a TIFF output holds is read back with libtiff and
// unpacked here too, so that the tool's reader is not the only judge of
// its writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tiffio.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// ---- TIFF pages through libtiff ----

// A page as a TIFF file holds it: its layout, and its samples as stored,
// row-major, every sample of a pixel (extra samples included).
struct tiff_page {
    int cols = 0;
    int rows = 0;
    int bits = 8;
    int spp = 1; // samples a pixel
    int photometric = PHOTOMETRIC_MINISBLACK;
    // Holds one entry for each extra sample, and those samples come last in a pixel. So spp -
    // extras.size() is the number of colour samples, which pnm_view relies on to leave alpha
    // uninverted.
    std::vector<std::uint16_t> extras{}; // the ExtraSamples values
    // Says how write_blocks and read_page lay the samples out in the file. In values the samples
    // of a pixel stay together whichever planar configuration is set.
    int planar = PLANARCONFIG_CONTIG;
    int compression = COMPRESSION_NONE;
    int predictor = PREDICTOR_NONE;
    // Also the switch between the two layouts: tile_length counts only where this is not 0, and
    // rows_per_strip only where it is 0.
    std::uint32_t tile_width = 0; // 0: strips
    std::uint32_t tile_length = 0;
    // A page made here may hold 0, while one from read_page holds the number the file gives, so
    // the two are compared through layout_of, which brings both to one form.
    std::uint32_t rows_per_strip = 0;      // 0: one strip
    std::vector<std::uint16_t> colormap{}; // red, then green, then blue: 2^bits each
    // Must hold cols * rows * spp numbers before at() is used; page_of and read_page both fill it
    // to that size.
    std::vector<std::uint32_t> values{};
    // GeoTIFF's tags, set where not empty.
    std::vector<double> pixel_scale{}, tiepoints{}, transformation{};
    std::vector<std::uint16_t> geo_keys{};
    std::string geo_ascii{};
    bool private_tags = false;     // GDAL_METADATA (42112) and an unknown 50000
    bool descriptive_tags = false; // text, resolution, an ICC profile and XMP

    // The index runs over rows, then columns, then samples. In a page 37 wide with 3 samples a
    // pixel, at(2, 1, 1) is values[(1 * 37 + 2) * 3 + 1], that is values[118]. Nothing checks the
    // range, so callers test x and y first.
    std::uint32_t at(int x, int y, int s) const
    {
        return values[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) * std::size_t(spp) +
                      std::size_t(s)];
    }
};

// A linear congruential generator whose state is the caller's seed, so a page made twice from one
// seed has the same samples, which the tests on tags need. The unsigned arithmetic wraps at 2^32
// by definition.
std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short period, and callers take remainders by
    // powers of two, which would use just those bits. Dropping eight of them leaves a number of 24
    // bits.
    return *seed >> 8;
}

// A page of a layout with random samples; a palette page gets a random
// colour map, of entries that are multiples of 257 when round.
tiff_page page_of(tiff_page layout, std::uint32_t seed, bool round = false)
{
    tiff_page p = std::move(layout);
    // The largest sample value: 15 for 4 bits, 65535 for 16. The same expression gives the size of
    // a colour map as top + 1.
    const std::uint32_t top = (std::uint32_t(1) << p.bits) - 1;
    // A layout may be passed that already has samples, and they must not stay in front of the new
    // ones.
    p.values.clear();
    for (std::size_t i = 0; i < std::size_t(p.cols) * std::size_t(p.rows) * std::size_t(p.spp); ++i)
        p.values.push_back(next_random(&seed) % (top + 1));
    // The map is drawn after the samples, so round changes the map's entries but not the samples
    // of a given seed. For 4 bits it gets 3 * 16 = 48 entries. The factor 257 spreads 8 bits over
    // 16 without loss: 255 * 257 is 65535.
    if (p.photometric == PHOTOMETRIC_PALETTE) {
        p.colormap.clear();
        for (std::uint32_t i = 0; i < 3 * (top + 1); ++i)
            p.colormap.push_back(
                std::uint16_t(round ? next_random(&seed) % 256 * 257 : next_random(&seed) % 65536));
    }
    return p;
}

// Shared by all use of libtiff in this program: note_error overwrites it with the latest error and
// libtiff_failed puts it into the exception. It is not cleared in between, so it means something
// only right after a call that failed.
std::string libtiff_error;

// Has the signature libtiff asks of an error handler, which returns nothing, so the message has to
// be left in a variable for the code that sees the failed call.
void note_error(const char* module, const char* fmt, va_list ap)
{
    // vsnprintf cuts a longer message to this size and still ends it with a zero byte, so the
    // string made from it below is well formed.
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // libtiff may give no module name, and a std::string must not be made from a null pointer.
    libtiff_error = std::string(module ? module : "libtiff") + ": " + text;
}

// The test's own use of libtiff: errors are kept for the exception that
// follows, warnings (unknown tags) are not wanted.
void quiet_libtiff()
{
    // The handlers belong to the whole process and not to one file, so this can be called
    // repeatedly. It has to run before TIFFOpen, or the reason for a failed open would not reach
    // libtiff_failed.
    TIFFSetErrorHandler(note_error);
    TIFFSetWarningHandler(nullptr);
}

// Being noreturn, it lets callers go on after a check such as if (!tif) without a return of their
// own. The exception ends the running test and is reported by GoogleTest as its failure.
[[noreturn]] void libtiff_failed(const std::string& what)
{
    throw std::runtime_error(what + ": " + libtiff_error);
}

// Tells libtiff of the GeoTIFF tags, GDAL's metadata and a private tag,
// which it does not know, so that it writes them.
void register_tags(TIFF* tif)
{
    // TIFFFieldInfo takes its names as char*, to which a string literal does not convert in C++,
    // hence the arrays. They are static, like the table that points to them, so that they outlive
    // this call.
    static char pixel_scale[] = "ModelPixelScaleTag", tiepoint[] = "ModelTiepointTag",
                transformation[] = "ModelTransformationTag", keys[] = "GeoKeyDirectoryTag",
                ascii[] = "GeoAsciiParamsTag", gdal[] = "GDAL_METADATA",
                private_tag[] = "PrivateTag";
    // A count of -1 stands for a variable number of values. The last number of a row decides how
    // TIFFSetField is called: with 1 the count goes before the pointer, with 0 the value goes
    // alone. set_tags passes its arguments by these rules, and as the call is variadic, no
    // compiler checks that the two agree.
    static const TIFFFieldInfo fields[] = {
        {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, pixel_scale},
        {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, tiepoint},
        {34264, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, transformation},
        {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, keys},
        {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, ascii},
        {TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, gdal},
        {50000, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, private_tag},
    };
    // Works on this handle alone, so it is called for the file being written, ahead of the first
    // set_tags. A return of 0 means success here, unlike most libtiff calls used in this file.
    if (TIFFMergeFieldInfo(tif, fields, sizeof fields / sizeof fields[0]) != 0)
        libtiff_failed("TIFFMergeFieldInfo");
}

// The bytes of a block of the page (a strip, or a tile padded past the
// image's edges with zeros) as libtiff takes and gives them: the samples
// of one plane, or all of a pixel's where plane is -1, packed from the
// most significant bit with each row starting on a byte; 16-bit samples in
// the machine's order, which libtiff swaps in a file of the other.
std::string block_bytes(const tiff_page& p, int plane, int x0, int y0, int w, int h)
{
    // A plane number picks a single sample of each pixel, as in a file with separate planes; -1
    // takes the pixel's samples together.
    const int per = plane < 0 ? p.spp : 1;
    std::string out;
    for (int y = y0; y < y0 + h; ++y) {
        // The size in bits is rounded up to whole bytes: 37 samples of 1 bit need (37 + 7) / 8 = 5
        // bytes, the last with 3 bits unused. The row starts as zeros, so those bits stay 0 and
        // the loop below has only to set ones.
        std::string row((std::size_t(w) * std::size_t(per) * std::size_t(p.bits) + 7) / 8, '\0');
        std::size_t bit = 0;
        for (int x = x0; x < x0 + w; ++x)
            for (int c = 0; c < per; ++c) {
                // Strips are passed with their true size, but a tile at the right or bottom edge
                // reaches past the image. Those places still take up bits, as zeros, so that the
                // tile has its full size.
                const bool inside = x < p.cols && y < p.rows;
                const std::uint32_t v = inside ? p.at(x, y, plane < 0 ? c : plane) : 0;
                // Copied whole to keep the machine's byte order; the bit loop below would store
                // the high byte first on any machine. memcpy also avoids writing through a pointer
                // that may not be aligned.
                if (p.bits == 16) {
                    const std::uint16_t v16 = std::uint16_t(v);
                    std::memcpy(&row[bit / 8], &v16, 2);
                    bit += 16;
                    continue;
                }
                // Goes from the sample's highest bit to its lowest while bit moves on through the
                // row. A first sample of 5 at 4 bits is 0101: bits 1 and 3 of the row are set,
                // which gives 0x40 | 0x10 = 0x50.
                for (int b = p.bits - 1; b >= 0; --b, ++bit)
                    if (v >> b & 1)
                        row[bit / 8] = char(row[bit / 8] | 0x80 >> (bit % 8));
            }
        out += row;
    }
    return out;
}

// Puts a block's bytes back into the page's samples, the reverse of
// block_bytes; samples past the image's edges are dropped.
void unpack_block(tiff_page* p, int plane, int x0, int y0, int w, int h, const unsigned char* data)
{
    // Has to choose the samples exactly as block_bytes does, or a page would come back with its
    // samples shifted.
    const int per = plane < 0 ? p->spp : 1;
    // The same rounding up as in block_bytes. data moves on by this amount for each row, so the
    // unused bits at a row's end are skipped and not taken for samples.
    const std::size_t row_bytes =
        (std::size_t(w) * std::size_t(per) * std::size_t(p->bits) + 7) / 8;
    for (int y = y0; y < y0 + h; ++y, data += row_bytes) {
        std::size_t bit = 0;
        for (int x = x0; x < x0 + w; ++x)
            for (int c = 0; c < per; ++c) {
                std::uint32_t v = 0;
                // 16-bit samples come from libtiff in the machine's order, whatever the file's, so
                // they are copied and not put together from bits.
                if (p->bits == 16) {
                    std::uint16_t v16;
                    std::memcpy(&v16, data + bit / 8, 2);
                    v = v16;
                    bit += 16;
                } else {
                    // Shifts the bits in from the highest down. With 4-bit samples the byte 0x50
                    // gives 0, 1, 0, 1 and so 5, then 0 for the sample after it.
                    for (int b = 0; b < p->bits; ++b, ++bit)
                        v = v << 1 | (data[bit / 8] >> (7 - bit % 8) & 1);
                }
                // The test comes after the bits have been consumed: a sample in a tile's padding
                // has no place in values, but skipping its bits would misplace the samples that
                // follow it.
                if (x < p->cols && y < p->rows)
                    p->values[(std::size_t(y) * std::size_t(p->cols) + std::size_t(x)) *
                                  std::size_t(p->spp) +
                              std::size_t(plane < 0 ? c : plane)] = v;
            }
    }
}

// The order matters to libtiff. The depth comes before the colour map, whose length libtiff takes
// from it, the samples a pixel before the extra ones, and the compression before the predictor and
// the JPEG settings, which are known only once their codec is chosen.
void set_tags(TIFF* tif, const tiff_page& p)
{
    // TIFFSetField is variadic, so nothing converts an argument to the type of its tag. The casts
    // here and below give the width that libtiff reads for each.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.cols));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(p.rows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(p.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.spp));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, std::uint16_t(p.planar));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, std::uint16_t(p.compression));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, std::uint16_t(p.photometric));
    // The predictor is a tag of certain codecs, and without one of them libtiff refuses it. It is
    // left out when it has its default value.
    if (p.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, std::uint16_t(p.predictor));
    if (!p.extras.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(p.extras.size()), p.extras.data());
    // A page has either tiles or strips. Setting the tile size is what makes libtiff treat the
    // page as tiled, so write_blocks has to branch on the same field.
    if (p.tile_width) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile_length);
    } else {
        // With 0 the strip gets the image's full height. The int and the 32-bit number have an
        // unsigned 32-bit common type, which is the width this tag needs.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip ? p.rows_per_strip : p.rows);
    }
    if (!p.colormap.empty()) {
        // The map is stored as three runs, and libtiff wants a pointer to each. For a 2-bit
        // palette of 12 entries n is 4, and the runs begin at 0, 4 and 8.
        const std::size_t n = p.colormap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, p.colormap.data(), p.colormap.data() + n,
                     p.colormap.data() + 2 * n);
    }
    // In the RGB colour mode libtiff converts between RGB and YCbCr itself, so block_bytes can
    // hand over RGB samples although the page is marked as YCbCr.
    if (p.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        if (p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // These tags were registered as taking a count, so the number of values goes first, as an int.
    // The text tag further down was not, and its length comes from its terminating zero.
    if (!p.pixel_scale.empty())
        TIFFSetField(tif, 33550, int(p.pixel_scale.size()), p.pixel_scale.data());
    if (!p.tiepoints.empty())
        TIFFSetField(tif, 33922, int(p.tiepoints.size()), p.tiepoints.data());
    if (!p.transformation.empty())
        TIFFSetField(tif, 34264, int(p.transformation.size()), p.transformation.data());
    if (!p.geo_keys.empty())
        TIFFSetField(tif, 34735, int(p.geo_keys.size()), p.geo_keys.data());
    if (!p.geo_ascii.empty())
        TIFFSetField(tif, 34737, p.geo_ascii.c_str());
    if (p.descriptive_tags) {
        // sizeof counts the terminating zero too, so 38 bytes are stored for this text of 37
        // characters. Only that the bytes are copied matters, not that they make a profile.
        static const char icc[] = "not a real profile, but bytes to copy";
        static const char xmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a page to cut");
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "tiff_cli_test");
        TIFFSetField(tif, TIFFTAG_ARTIST, "the test");
        // The two resolutions differ so that a cut that swapped them would show in
        // descriptive_tags_of.
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0f);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, std::uint16_t(RESUNIT_INCH));
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(sizeof icc), icc);
        TIFFSetField(tif, TIFFTAG_XMLPACKET, std::uint32_t(sizeof xmp), xmp);
    }
    if (p.private_tags) {
        // Checked because a tag that libtiff silently left out would let the tests on dropped
        // private tags pass without testing anything.
        if (!TIFFSetField(tif, TIFFTAG_GDAL_METADATA, "<GDALMetadata></GDALMetadata>"))
            libtiff_failed("TIFFSetField GDAL_METADATA");
        TIFFSetField(tif, 50000, std::uint32_t(7));
    }
}

// Writes the page block by block in the layout that set_tags has announced, so set_tags must have
// run for the same page. With separate planes the whole grid of blocks is written once for each
// sample; otherwise there is one round, with plane -1.
void write_blocks(TIFF* tif, const tiff_page& p)
{
    const int planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    for (int s = 0; s < planes; ++s) {
        const int plane = p.planar == PLANARCONFIG_SEPARATE ? s : -1;
        if (p.tile_width) {
            const int tw = int(p.tile_width), tl = int(p.tile_length);
            // Steps by whole tiles, also at the edges. An image 37 wide with tiles of 16 gets
            // tiles at 0, 16 and 32, and the last one has 5 columns of the image and 11 of
            // padding.
            for (int y = 0; y < p.rows; y += tl)
                for (int x = 0; x < p.cols; x += tw) {
                    std::string bytes = block_bytes(p, plane, x, y, tw, tl);
                    // The sample number makes libtiff count past the tiles of the planes before
                    // this one. In a contiguous file s is 0 and has no effect.
                    const std::uint32_t tile =
                        TIFFComputeTile(tif, std::uint32_t(x), std::uint32_t(y), 0, uint16_t(s));
                    if (TIFFWriteEncodedTile(tif, tile, bytes.data(), tmsize_t(bytes.size())) < 0)
                        libtiff_failed("TIFFWriteEncodedTile");
                }
            continue;
        }
        // Must give the same height as set_tags does, since libtiff works out from the tag how
        // many bytes a strip should have.
        const int rps = p.rows_per_strip ? int(p.rows_per_strip) : p.rows;
        for (int y = 0; y < p.rows; y += rps) {
            // Unlike a tile, the last strip is not padded. With 29 rows and strips of 5, the strip
            // at row 25 has just 4 rows.
            std::string bytes = block_bytes(p, plane, 0, y, p.cols, std::min(rps, p.rows - y));
            const std::uint32_t strip = TIFFComputeStrip(tif, std::uint32_t(y), std::uint16_t(s));
            if (TIFFWriteEncodedStrip(tif, strip, bytes.data(), tmsize_t(bytes.size())) < 0)
                libtiff_failed("TIFFWriteEncodedStrip");
        }
    }
}

// A TIFF file of the pages in the scratch directory; mode is libtiff's
// ("w", "wb" for big-endian, "w8" for BigTIFF). Returns its path.
std::string write_tiff(const std::string& name, const std::vector<tiff_page>& pages,
                       const char* mode = "w")
{
    // The handlers are set first, so that a failure to open is reported with libtiff's own words.
    quiet_libtiff();
    // Used for the path it returns. libtiff's write modes start the file anew, so what it held
    // before does not matter, and a later call with the same name replaces the page.
    const std::string path = scratch_file(name, "");
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (!tif)
        libtiff_failed("TIFFOpen " + path);
    // Must come before set_tags, because TIFFSetField refuses a tag it does not know.
    register_tags(tif);
    for (const tiff_page& p : pages) {
        set_tags(tif, p);
        write_blocks(tif, p);
        // Ends the page and begins an empty one, so no tag of one page is carried over to the
        // next. After the last page nothing has been set, and closing the file adds no page.
        if (!TIFFWriteDirectory(tif))
            libtiff_failed("TIFFWriteDirectory");
    }
    TIFFClose(tif);
    return path;
}

std::string write_tiff(const std::string& name, const tiff_page& page, const char* mode = "w")
{
    return write_tiff(name, std::vector<tiff_page>{page}, mode);
}

// T has to be the exact type libtiff stores for the tag, since TIFFGetField writes through a plain
// pointer: too small a type would be written past its end. For an absent tag it returns 0 and the
// caller's value is used.
template <typename T> T field_or(TIFF* tif, ttag_t tag, T otherwise)
{
    T v{};
    return TIFFGetField(tif, tag, &v) ? v : otherwise;
}

// The current directory's layout and samples.
tiff_page read_page(TIFF* tif)
{
    // Starts from the defaults of tiff_page, so extras and the colour map stay empty where the
    // file has none. The size, depth and samples a pixel must be read before the blocks, because
    // unpack_block computes its positions from them.
    tiff_page p;
    p.cols = int(field_or<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0));
    p.rows = int(field_or<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0));
    p.bits = field_or<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    p.spp = field_or<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // The fallback is no photometric value that the tests use, so a missing tag shows up as a
    // difference and is not mistaken for MinIsWhite, which is 0.
    p.photometric = field_or<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, 0xffff);
    p.planar = field_or<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    p.compression = field_or<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    p.predictor = field_or<std::uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
    std::uint16_t count = 0;
    std::uint16_t* extras = nullptr;
    // The array belongs to libtiff and lasts only as long as the current directory, so it is
    // copied.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extras))
        p.extras.assign(extras, extras + count);
    std::uint16_t *red, *green, *blue;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        // libtiff returns three pointers without a length; the depth gives it, 2^bits entries
        // each. They are joined in the order that set_tags splits them again.
        const std::size_t n = std::size_t(1) << p.bits;
        for (const std::uint16_t* c : {red, green, blue})
            p.colormap.insert(p.colormap.end(), c, c + n);
    }
    // unpack_block assigns by index and does not append, so the vector needs its full size first.
    // This also lets separate planes fill in one sample of a pixel at a time.
    p.values.assign(std::size_t(p.cols) * std::size_t(p.rows) * std::size_t(p.spp), 0);
    const int planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    if (TIFFIsTiled(tif)) {
        p.tile_width = field_or<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
        p.tile_length = field_or<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
        // TIFFTileSize gives the size for one plane where the planes are separate, so one buffer
        // serves both arrangements.
        std::vector<unsigned char> buf(std::size_t(TIFFTileSize(tif)));
        for (int s = 0; s < planes; ++s)
            for (int y = 0; y < p.rows; y += int(p.tile_length))
                for (int x = 0; x < p.cols; x += int(p.tile_width)) {
                    const std::uint32_t tile =
                        TIFFComputeTile(tif, std::uint32_t(x), std::uint32_t(y), 0, uint16_t(s));
                    if (TIFFReadEncodedTile(tif, tile, buf.data(), tmsize_t(buf.size())) < 0)
                        libtiff_failed("TIFFReadEncodedTile");
                    // A single plane is read as contiguous. For a page of one sample that is the
                    // same thing, as plane 0 and all the samples of a pixel coincide.
                    unpack_block(&p, planes > 1 ? s : -1, x, y, int(p.tile_width),
                                 int(p.tile_length), buf.data());
                }
        return p;
    }
    // Asks for the default because the tag may be absent, in which case libtiff gives the largest
    // 32-bit number, meaning one strip for the whole image.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p.rows_per_strip);
    // Limits the step to the image's height. The largest 32-bit number would not fit an int, and
    // the loop below would not advance as it should.
    const int rps = int(std::min<std::uint32_t>(p.rows_per_strip, std::uint32_t(p.rows)));
    std::vector<unsigned char> buf(std::size_t(TIFFStripSize(tif)));
    for (int s = 0; s < planes; ++s)
        for (int y = 0; y < p.rows; y += rps) {
            const std::uint32_t strip = TIFFComputeStrip(tif, std::uint32_t(y), std::uint16_t(s));
            if (TIFFReadEncodedStrip(tif, strip, buf.data(), tmsize_t(buf.size())) < 0)
                libtiff_failed("TIFFReadEncodedStrip");
            // The last strip may be shorter than the buffer, so the number of rows is worked out
            // again as in write_blocks. More rows would unpack what the strip before it left
            // there.
            unpack_block(&p, planes > 1 ? s : -1, 0, y, p.cols, std::min(rps, p.rows - y),
                         buf.data());
        }
    return p;
}

// The descriptive tags of a file's first page, and the numbers of the
// custom ones it has, as text to compare.
std::string descriptive_tags_of(const std::string& path)
{
    quiet_libtiff();
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        libtiff_failed("TIFFOpen " + path);
    std::ostringstream s;
    // A missing tag becomes the word none, so that two files compare as equal text only if they
    // have and lack the same tags.
    for (ttag_t tag : {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_SOFTWARE, TIFFTAG_ARTIST})
        s << tag << " " << field_or<const char*>(tif, tag, "none") << "\n";
    s << "resolution " << field_or<float>(tif, TIFFTAG_XRESOLUTION, 0) << " x "
      << field_or<float>(tif, TIFFTAG_YRESOLUTION, 0) << " a unit "
      << field_or<std::uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT, 0) << "\n";
    // Both tags come as a count and a pointer. The string is made with the count, as the data may
    // hold zero bytes, and these fixtures do end in one.
    for (ttag_t tag : {TIFFTAG_ICCPROFILE, TIFFTAG_XMLPACKET}) {
        std::uint32_t count = 0;
        const char* data = nullptr;
        if (TIFFGetField(tif, tag, &count, &data))
            s << tag << " " << std::string(data, count) << "\n";
    }
    // libtiff lists here the custom tags the directory holds, including those it has no definition
    // for. A private tag that a cut should have dropped therefore appears by its number.
    s << "custom";
    for (int i = 0; i < TIFFGetTagListCount(tif); ++i)
        s << " " << TIFFGetTagListEntry(tif, i);
    TIFFClose(tif);
    return s.str();
}

// Every page of a TIFF file as libtiff reads it, its strips as they are
// ("c": a single uncompressed strip is not chopped into smaller ones).
std::vector<tiff_page> read_tiff(const std::string& path)
{
    quiet_libtiff();
    TIFF* tif = TIFFOpen(path.c_str(), "rc");
    if (!tif)
        libtiff_failed("TIFFOpen " + path);
    std::vector<tiff_page> pages;
    // The first directory is read by TIFFOpen itself, so a page is taken before moving on.
    // TIFFReadDirectory returns 0 at the end and also when it fails, which is why the tests
    // compare the number of pages.
    do
        pages.push_back(read_page(tif));
    while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// For outputs that must be a single image: a file with extra pages throws here, where taking the
// first page would hide them.
tiff_page read_one(const std::string& path)
{
    const std::vector<tiff_page> pages = read_tiff(path);
    if (pages.size() != 1)
        throw std::runtime_error(path + " has " + std::to_string(pages.size()) + " pages");
    return pages[0];
}

// The version number after the byte order mark is 42 in a classic TIFF and 43, the character +, in
// a BigTIFF. It takes two bytes, so its low byte is at position 2 after II and at position 3 after
// MM.
bool is_big_tiff(const std::string& bytes)
{
    return bytes.size() > 4 && bytes[2 + (bytes[0] == 'M')] == '+';
}

// The stored samples of the columns left..left+width-1 and rows
// top..top+height-1 of a page, pad (one a sample) where they lie outside.
std::vector<std::uint32_t> crop(const tiff_page& p, int left, int top, int width, int height,
                                const std::vector<std::uint32_t>& pad = {})
{
    // The result has the order of tiff_page::values and so compares directly with a page read
    // back. The window may start at negative positions, as the padding test needs.
    std::vector<std::uint32_t> out;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            for (int c = 0; c < p.spp; ++c) {
                const bool inside = x >= 0 && y >= 0 && x < p.cols && y < p.rows;
                // at() throws when pad is empty, so a test whose window leaves the image by
                // mistake fails loudly and does not compare made-up samples.
                out.push_back(inside ? p.at(x, y, c) : pad.at(std::size_t(c)));
            }
    return out;
}

// What a cut keeps of its input's layout, for a page of rows rows (a
// strip of more rows than the page holds is one of all its rows).
std::string layout_of(const tiff_page& p, int rows)
{
    // Leaves out the image's size, its samples, the byte order and the colour map's entries, which
    // a caller compares on its own where they matter. Text is used so that a failed comparison
    // shows both layouts in full.
    std::ostringstream s;
    s << "bits " << p.bits << ", spp " << p.spp << ", photometric " << p.photometric << ", planar "
      << p.planar << ", compression " << p.compression << ", predictor " << p.predictor
      << ", extras";
    for (std::uint16_t e : p.extras)
        s << " " << e;
    // The strip height is limited to rows on both sides of a comparison. A source of 29 rows in
    // one strip and its cut of 19 rows both give 19 when asked with rows 19, whether the field
    // holds 0, 29 or 19.
    if (p.tile_width)
        s << ", tiles " << p.tile_width << "x" << p.tile_length;
    else
        s << ", rows per strip "
          << (p.rows_per_strip ? std::min<std::uint32_t>(p.rows_per_strip, std::uint32_t(rows))
                               : std::uint32_t(rows));
    s << ", colormap of " << p.colormap.size();
    return s.str();
}

// ---- PNM and PAM ----

struct pnm_image {
    char magic = 0; // '1' to '7'
    test_pam img;   // a PNM image's with no tuple type; a bitmap's 1 is black
};

pnm_image pnm_of(const std::string& bytes)
{
    // rfind with position 0 tests for a beginning and does not search further. PAM needs a decoder
    // of its own, as its header is made of named lines.
    if (bytes.rfind("P7", 0) == 0)
        return {'7', decode_pam(bytes)};
    const test_image img = decode(bytes);
    return {img.magic, test_pam{.cols = img.cols,
                                .rows = img.rows,
                                .depth = img.channels(),
                                .maxval = img.maxval,
                                .tupltype = "",
                                .samples = img.samples}};
}

// The images of a stream of PNM and PAM images, as the tool writes them.
std::vector<pnm_image> split_images(const std::string& stream)
{
    // The stream has no index, so an image's length is found by encoding the decoded image again.
    // This works as long as the tool writes headers of the same length as encode and encode_pam
    // do.
    std::vector<pnm_image> images;
    for (std::size_t at = 0; at < stream.size();) {
        // The decoder gets the whole rest of the stream and has to ignore what follows the first
        // image.
        images.push_back(pnm_of(stream.substr(at)));
        const pnm_image& last = images.back();
        if (last.magic == '7') {
            at += encode_pam(last.img).size();
            continue;
        }
        // Rebuilds the plain PNM type from the common one, since encode does not take a test_pam.
        // The tuple type and the depth drop out, as the magic number implies them.
        test_image img{.magic = last.magic,
                       .cols = last.img.cols,
                       .rows = last.img.rows,
                       .maxval = last.img.maxval,
                       .samples = last.img.samples};
        at += encode(img).size();
    }
    return images;
}

// The image, through the tool as the PNM or PAM image that holds it.
pnm_image pnm_through_tool(const std::string& path, const std::vector<std::string>& args = {})
{
    // The path goes last, after the caller's options. Asking for pnm leaves the choice of PBM,
    // PGM, PPM or PAM to the tool, and expect_same then checks that choice by the magic number.
    std::vector<std::string> argv = {"-format", "pnm"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    const run_result r = run_boxcarve(argv);
    // Throws because the function has an image to return and so cannot use ASSERT. The message
    // carries the command line, enough to repeat the run by hand.
    if (r.status != 0)
        throw std::runtime_error(command_line(argv) + " failed: " + r.err);
    return pnm_of(r.out);
}

// The PNM or PAM image that holds a TIFF page, by the mapping of the
// design: 1-bit gray without alpha as PBM, gray at 2^bits - 1 (MinIsWhite
// inverted), RGB, palette as RGB at 255 where every entry is a multiple
// of 257 or else 65535, CMYK, each alpha as stored.
pnm_image pnm_view(const tiff_page& p)
{
    // The expected value for the tool's output, computed from the page alone, so that an error in
    // the tool's own mapping cannot hide in it.
    const std::uint32_t top = (std::uint32_t(1) << p.bits) - 1;
    const bool alpha = !p.extras.empty();
    pnm_image out;
    out.img.cols = p.cols, out.img.rows = p.rows;
    out.img.maxval = top;
    out.img.depth = p.spp;
    const bool gray =
        p.photometric == PHOTOMETRIC_MINISWHITE || p.photometric == PHOTOMETRIC_MINISBLACK;
    if (gray && p.bits == 1 && !alpha) {
        out.magic = '4';
        // In a PBM 1 is black. MinIsWhite stores black as 1 too, so its bits are taken as they
        // are, and MinIsBlack is turned over.
        for (std::uint32_t v : p.values)
            out.img.samples.push_back(p.photometric == PHOTOMETRIC_MINISWHITE ? v : 1 - v);
        return out;
    }
    if (p.photometric == PHOTOMETRIC_PALETTE) {
        // One entry that is not a multiple of 257 makes the whole image 16-bit, because a PNM
        // image has a single maxval. The entry 4112 is 16 * 257 and becomes 16 at maxval 255,
        // while 4113 would force maxval 65535.
        const bool round = std::all_of(p.colormap.begin(), p.colormap.end(),
                                       [](std::uint16_t e) { return e % 257 == 0; });
        out.magic = '6';
        out.img.maxval = round ? 255 : 65535;
        out.img.depth = 3;
        for (std::uint32_t v : p.values)
            for (int c = 0; c < 3; ++c) {
                // The map holds the reds first, then the greens, then the blues. At 2 bits the
                // green of value 3 is entry 1 * 4 + 3 = 7.
                const std::uint16_t e = p.colormap[std::size_t(c) * (top + 1) + v];
                out.img.samples.push_back(round ? e / 257u : e);
            }
        return out;
    }
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        // The position within the pixel tells colour from alpha. For MinIsWhite with alpha, spp is
        // 2 with 1 extra, so sample 0 is inverted and sample 1 is kept as stored.
        const bool colour_sample = int(i % std::size_t(p.spp)) < p.spp - int(p.extras.size());
        const bool invert = p.photometric == PHOTOMETRIC_MINISWHITE && colour_sample;
        out.img.samples.push_back(invert ? top - p.values[i] : p.values[i]);
    }
    if (p.photometric == PHOTOMETRIC_SEPARATED) {
        out.magic = '7';
        out.img.tupltype = alpha ? "CMYK_ALPHA" : "CMYK";
    } else if (alpha) {
        out.magic = '7';
        out.img.tupltype = gray ? "GRAYSCALE_ALPHA" : "RGB_ALPHA";
    } else {
        // Reached without alpha or inks, and after 1-bit gray and palettes have returned, so only
        // PGM and PPM are left to choose between.
        out.magic = gray ? '5' : '6';
    }
    return out;
}

// The counterpart of the crop above for decoded images. It has no padding, so the window must lie
// inside the image.
pnm_image crop(const pnm_image& p, int left, int top, int width, int height)
{
    // Copies the image to keep its type, maxval, depth and tuple type, which a cut does not
    // change.
    pnm_image out = p;
    out.img.cols = width, out.img.rows = height;
    out.img.samples.clear();
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            for (int c = 0; c < p.img.depth; ++c)
                out.img.samples.push_back(p.img.at(x, y, c));
    return out;
}

// Uses EXPECT throughout, so one run shows each property that differs. The header fields come
// before the samples, as a wrong depth or maxval usually explains wrong samples.
void expect_same(const pnm_image& got, const pnm_image& want, const std::string& what)
{
    EXPECT_EQ(got.magic, want.magic) << what;
    EXPECT_EQ(got.img.tupltype, want.img.tupltype) << what;
    EXPECT_EQ(got.img.cols, want.img.cols) << what;
    EXPECT_EQ(got.img.rows, want.img.rows) << what;
    EXPECT_EQ(got.img.depth, want.img.depth) << what;
    EXPECT_EQ(got.img.maxval, want.img.maxval) << what;
    EXPECT_EQ(got.img.samples, want.img.samples) << what;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// ---- PNM and PAM into TIFF and back ----

struct pnm_kind {
    const char* name;
    char magic;           // of the input: '5' PGM, '6' PPM, '7' PAM
    const char* tupltype; // a PAM input's
    // Samples a pixel, alpha included; it is expected unchanged as the TIFF's samples a pixel.
    int depth;
    int photometric; // of the TIFF
};

const pnm_kind pnm_kinds[] = {
    {"gray", '5', "", 1, PHOTOMETRIC_MINISBLACK},
    {"RGB", '6', "", 3, PHOTOMETRIC_RGB},
    {"gray and alpha", '7', "GRAYSCALE_ALPHA", 2, PHOTOMETRIC_MINISBLACK},
    {"RGB and alpha", '7', "RGB_ALPHA", 4, PHOTOMETRIC_RGB},
    {"CMYK", '7', "CMYK", 4, PHOTOMETRIC_SEPARATED},
    {"CMYK and alpha", '7', "CMYK_ALPHA", 5, PHOTOMETRIC_SEPARATED},
};

struct scheme {
    // Serves both as the argument of -compress and as the suffix of the test's name. GoogleTest
    // allows only letters, digits and underscores there.
    const char* name;
    int compression;
};

const scheme schemes[] = {
    {"none", COMPRESSION_NONE}, {"packbits", COMPRESSION_PACKBITS},
    {"lzw", COMPRESSION_LZW},   {"deflate", COMPRESSION_ADOBE_DEFLATE},
    {"zstd", COMPRESSION_ZSTD},
};

// GoogleTest finds this by its name and the argument's type and uses it to print a parameter.
// Without it the bytes of the struct would be printed.
void PrintTo(const scheme& s, std::ostream* out)
{
    *out << s.name;
}

class TiffRoundTrip : public testing::TestWithParam<scheme> {};

// Every kind at every maxval 2^n - 1 becomes a TIFF of n bits whose
// samples libtiff reads as the input's, and comes back as the PNM or PAM
// type that holds it; the output name's extension, .tif or .tiff, makes
// it a TIFF.
TEST_P(TiffRoundTrip, EveryKindAtEveryMaxvalComesBackWithItsSamples)
{
    const scheme s = GetParam();
    // Goes up by one for each image, so neighbouring cases differ in their samples and a file left
    // over from the case before would not pass.
    std::uint32_t seed = 1;
    for (const pnm_kind& k : pnm_kinds)
        for (int n = 1; n <= 16; ++n) {
            const std::string what =
                std::string(k.name) + " at maxval 2^" + std::to_string(n) + " - 1, " + s.name;
            const std::uint32_t maxval = (std::uint32_t(1) << n) - 1;
            // With 11 columns a row of 1-bit gray takes 11 bits and ends inside its second byte,
            // so the padding of rows to whole bytes is tested as well.
            test_pam in = pattern_pam(11, 3, k.depth, maxval, k.tupltype, seed++);
            const std::string bytes = k.magic == '7' ? encode_pam(in)
                                                     : encode(test_image{.magic = k.magic,
                                                                         .cols = in.cols,
                                                                         .rows = in.rows,
                                                                         .maxval = maxval,
                                                                         .samples = in.samples});
            const std::string input = scratch_file("round-trip.pnm", bytes);
            const std::string dir = fresh_scratch_dir("round-trip");
            // Odd depths are written as .tif and even ones as .tiff, which covers both extensions
            // without another loop.
            const std::string tif = dir + (n % 2 ? "/x.tif" : "/x.tiff");
            const run_result made = run_boxcarve({"-compress", s.name, "-output", tif, input});
            ASSERT_EQ(made.status, 0) << what << ": " << made.err;

            const tiff_page t = read_one(tif);
            // Depth alone does not decide it: CMYK and RGB with alpha both have 4 planes, and the
            // tuple type tells them apart.
            const bool alpha =
                k.depth == 2 || k.depth == 5 || std::string(k.tupltype) == "RGB_ALPHA";
            // Differencing is expected for whole bytes and 16-bit samples under LZW, deflate and
            // zstd. Other depths, no compression and PackBits are expected to have no predictor.
            const bool differences =
                (n == 8 || n == 16) &&
                (s.compression == COMPRESSION_LZW || s.compression == COMPRESSION_ADOBE_DEFLATE ||
                 s.compression == COMPRESSION_ZSTD);
            EXPECT_EQ(t.photometric, k.photometric) << what;
            EXPECT_EQ(t.bits, n) << what;
            EXPECT_EQ(t.spp, k.depth) << what;
            EXPECT_EQ(t.extras, alpha ? std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}
                                      : std::vector<std::uint16_t>{})
                << what;
            EXPECT_EQ(t.planar, PLANARCONFIG_CONTIG) << what;
            EXPECT_EQ(t.compression, s.compression) << what;
            EXPECT_EQ(t.predictor, differences ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE) << what;
            EXPECT_EQ(t.values, in.samples) << what;

            // The input itself is what should come back, except for 1-bit gray, where the way back
            // yields a bitmap. A PBM counts black as 1 and a PGM counts it as 0, hence the
            // inverted samples.
            pnm_image want{.magic = k.magic, .img = in};
            if (k.magic == '5' && n == 1) {
                want.magic = '4';
                for (std::uint32_t& v : want.img.samples)
                    v = 1 - v;
            }
            expect_same(pnm_through_tool(tif), want, what);
        }
}

// Without the last argument the tests would be named by number, and one scheme could not be picked
// by its name.
INSTANTIATE_TEST_SUITE_P(EachScheme, TiffRoundTrip, testing::ValuesIn(schemes),
                         [](const testing::TestParamInfo<scheme>& p) {
                             return std::string(p.param.name);
                         });

TEST(TiffCli, ABitmapBecomesOneBitMinIsBlackAndComesBackAsABitmap)
{
    const test_image pbm = pattern_image('4', 13, 5, 1, 3);
    const std::string dir = fresh_scratch_dir("bitmap");
    const run_result r =
        run_boxcarve({"-output", dir + "/b.tif", scratch_file("b.pbm", encode(pbm))});
    ASSERT_EQ(r.status, 0) << r.err;
    const tiff_page t = read_one(dir + "/b.tif");
    EXPECT_EQ(t.photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(t.bits, 1);
    std::vector<std::uint32_t> white_is_one;
    // The page is expected as MinIsBlack, where 0 is black, the opposite of a PBM. The stored bits
    // must therefore be inverted and not merely relabelled.
    for (std::uint32_t v : pbm.samples)
        white_is_one.push_back(1 - v);
    EXPECT_EQ(t.values, white_is_one);
    const pnm_image back = pnm_through_tool(dir + "/b.tif");
    EXPECT_EQ(back.magic, '4');
    EXPECT_EQ(back.img.samples, pbm.samples);
}

// Rows per strip make about 64 KiB, and at least one row.
TEST(TiffCli, StripsOfAWrittenTiffHoldAbout64KiB)
{
    struct size {
        int cols, rows;
        std::uint32_t maxval;
    };
    // Rows of 3000, 180000 and 1998 bytes: one that fits many times into a strip, one larger than
    // a strip on its own, and one of 16-bit samples.
    for (const size& s : {size{1000, 300, 255}, size{30000, 4, 65535}, size{333, 700, 65535}}) {
        const std::string what = std::to_string(s.cols) + " wide";
        const std::string in =
            scratch_file("strips.ppm", encode(pattern_image('6', s.cols, s.rows, s.maxval, 1)));
        const std::string dir = fresh_scratch_dir("strips");
        const run_result r = run_boxcarve({"-output", dir + "/s.tif", in});
        ASSERT_EQ(r.status, 0) << r.err;
        const tiff_page t = read_one(dir + "/s.tif");
        const std::size_t row_bytes = std::size_t(s.cols) * 3 * (s.maxval > 255 ? 2 : 1);
        ASSERT_GE(t.rows_per_strip, 1u) << what;
        // The bounds leave the writer some freedom: for rows of 3000 bytes they admit 10 to 21
        // rows a strip, as 21 * 3000 is 63000 and 11 * 3000 is already more than half of 65536. A
        // row of 180000 bytes exceeds the limit alone and gets a strip to itself.
        if (row_bytes < 65536) {
            EXPECT_LE(t.rows_per_strip * row_bytes, 65536u) << what;
            EXPECT_GT((t.rows_per_strip + 1) * row_bytes, 65536u / 2) << what;
        } else {
            EXPECT_EQ(t.rows_per_strip, 1u) << what;
        }
        // Reading the image back shows that the strips are also filled correctly, in particular a
        // last strip with fewer rows.
        EXPECT_EQ(pnm_through_tool(dir + "/s.tif").img.samples,
                  pattern_image('6', s.cols, s.rows, s.maxval, 1).samples)
            << what;
    }
}

TEST(TiffCli, WhatTiffCannotHoldIsRefusedBeforeAnyFile)
{
    // One case for each way to fail: a maxval between 2^7 - 1 and 2^8 - 1, planes without a
    // meaning, and planes whose meaning has no counterpart here.
    const std::pair<std::string, std::string> refusals[] = {
        {encode(pattern_image('5', 2, 2, 200, 1)),
         "has maxval 200, which TIFF cannot hold: TIFF holds maxvals 2^n - 1 (1, 3, 7 and so on "
         "to 65535)."},
        {encode_pam(pattern_pam(2, 2, 2, 255, "", 2)),
         "has 2 planes of no tuple type, which a TIFF image cannot hold; write it as PAM."},
        {encode_pam(pattern_pam(2, 2, 3, 255, "LAB", 3)),
         "has planes of tuple type 'LAB', which TIFF cannot hold here: it holds gray, RGB and "
         "CMYK, each with or without alpha."},
    };
    for (const auto& [image, message] : refusals) {
        const std::string dir = fresh_scratch_dir("refused");
        const std::string in = scratch_file("refused.pnm", image);
        const run_result r = run_boxcarve({"-output", dir + "/out.tif", in});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + quoted(in) + " " + message + "\n");
        // The directory is new, so an empty list shows that neither the output nor a temporary
        // file beside it was left behind.
        EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << message;
    }
}

// ---- TIFF pages of every layout ----

struct layout {
    const char* name;
    tiff_page page;
    // Part of the layout because the byte order and BigTIFF are chosen on opening the file and
    // have no field in tiff_page.
    const char* mode = "w";
    bool round = false; // palette entries multiples of 257
};

// The size of 37 x 29 is used on purpose: it is no multiple of 8 or 16, so rows of single bits end
// inside a byte, and tiles at the right and bottom edges are partly padding.
tiff_page gray(int bits, int photometric = PHOTOMETRIC_MINISBLACK)
{
    return {.cols = 37, .rows = 29, .bits = bits, .photometric = photometric};
}

// This and the two helpers below take the page by value and return it changed, so they can be
// nested in the table of layouts without touching a shared page.
tiff_page with(tiff_page p, int compression, int predictor = PREDICTOR_NONE)
{
    p.compression = compression;
    p.predictor = predictor;
    return p;
}

// TIFF asks for tile sides that are multiples of 16, and the default is the smallest. It gives
// several tiles even in a small page.
tiff_page tiled(tiff_page p, std::uint32_t w = 16, std::uint32_t l = 16)
{
    p.tile_width = w;
    p.tile_length = l;
    return p;
}

tiff_page striped(tiff_page p, std::uint32_t rows)
{
    p.rows_per_strip = rows;
    return p;
}

// extras lists the extra samples that spp already includes: RGB with alpha is spp 4 with one
// entry. The page has no sample values yet, and page_of adds them.
tiff_page samples(int photometric, int bits, int spp, std::vector<std::uint16_t> extras = {},
                  int planar = PLANARCONFIG_CONTIG)
{
    return {.cols = 37,
            .rows = 29,
            .bits = bits,
            .spp = spp,
            .photometric = photometric,
            .extras = std::move(extras),
            .planar = planar};
}

constexpr int separate = PLANARCONFIG_SEPARATE;
constexpr int deflate = COMPRESSION_ADOBE_DEFLATE;
constexpr int differencing = PREDICTOR_HORIZONTAL;
constexpr std::uint16_t unassociated = EXTRASAMPLE_UNASSALPHA;
constexpr std::uint16_t associated = EXTRASAMPLE_ASSOCALPHA;

const std::vector<layout>& layouts()
{
    // Built on the first call and kept, so the reference returned stays valid. Some tests pick
    // entries by position, 3 for LZW strips, 8 for RGB strips and 9 for RGB tiles, so a new entry
    // belongs at the end.
    static const std::vector<layout> table = {
        {"1-bit MinIsWhite, strips of 5", striped(gray(1, PHOTOMETRIC_MINISWHITE), 5)},
        {"1-bit MinIsBlack, packbits tiles", tiled(with(gray(1), COMPRESSION_PACKBITS))},
        {"1-bit MinIsWhite, CCITT G4",
         with(gray(1, PHOTOMETRIC_MINISWHITE), COMPRESSION_CCITTFAX4)},
        {"4-bit MinIsWhite, LZW strips of 4",
         striped(with(gray(4, PHOTOMETRIC_MINISWHITE), COMPRESSION_LZW), 4)},
        {"12-bit gray, deflate strips of 7, big-endian", striped(with(gray(12), deflate), 7), "wb"},
        {"16-bit gray, strips of 6, big-endian", striped(gray(16), 6), "wb"},
        {"16-bit gray, tiles", tiled(gray(16))},
        {"8-bit gray, tiles of 32 x 16", tiled(gray(8), 32, 16)},
        {"8-bit RGB, strips of 3", striped(samples(PHOTOMETRIC_RGB, 8, 3), 3)},
        {"8-bit RGB, deflate tiles with differencing",
         tiled(with(samples(PHOTOMETRIC_RGB, 8, 3), deflate, differencing))},
        {"16-bit RGB, planes, LZW strips with differencing",
         striped(with(samples(PHOTOMETRIC_RGB, 16, 3, {}, separate), COMPRESSION_LZW, differencing),
                 10)},
        {"8-bit RGB, planes, strips of 8",
         striped(samples(PHOTOMETRIC_RGB, 8, 3, {}, separate), 8)},
        {"2-bit RGB", samples(PHOTOMETRIC_RGB, 2, 3)},
        {"4-bit palette of round entries", samples(PHOTOMETRIC_PALETTE, 4, 1), "w", true},
        {"8-bit palette, LZW tiles",
         tiled(with(samples(PHOTOMETRIC_PALETTE, 8, 1), COMPRESSION_LZW))},
        {"1-bit palette", samples(PHOTOMETRIC_PALETTE, 1, 1)},
        {"8-bit CMYK", samples(PHOTOMETRIC_SEPARATED, 8, 4)},
        {"16-bit CMYK and alpha, deflate",
         with(samples(PHOTOMETRIC_SEPARATED, 16, 5, {unassociated}), deflate)},
        {"8-bit gray and alpha", samples(PHOTOMETRIC_MINISBLACK, 8, 2, {unassociated})},
        {"1-bit gray and alpha", samples(PHOTOMETRIC_MINISBLACK, 1, 2, {unassociated})},
        {"8-bit MinIsWhite and alpha, packbits",
         with(samples(PHOTOMETRIC_MINISWHITE, 8, 2, {unassociated}), COMPRESSION_PACKBITS)},
        {"8-bit RGB and associated alpha, planes, packbits",
         with(samples(PHOTOMETRIC_RGB, 8, 4, {associated}, separate), COMPRESSION_PACKBITS)},
        {"16-bit RGB and alpha, zstd tiles, BigTIFF",
         tiled(
             with(samples(PHOTOMETRIC_RGB, 16, 4, {unassociated}), COMPRESSION_ZSTD, differencing)),
         "w8"},
        {"8-bit gray, BigTIFF, big-endian, strips of 9", striped(gray(8), 9), "wb8"},
    };
    return table;
}

// Each layout's file, with its samples.
struct layout_file {
    std::string path;
    tiff_page page;
};

// Returns the page with the path, so a test compares against the samples that were written and not
// against a second reading. The name has a default, so the next call with it replaces the file,
// and a test has to finish with one layout before making another.
layout_file make(const layout& l, std::uint32_t seed, const std::string& name = "layout.tif")
{
    const tiff_page p = page_of(l.page, seed, l.round);
    return {write_tiff(name, p, l.mode), p};
}

TEST(TiffCli, APageOfEachLayoutReadsAsThePnmOrPamImageThatHoldsIt)
{
    std::uint32_t seed = 10;
    for (const layout& l : layouts()) {
        const layout_file f = make(l, seed++);
        const pnm_image want = pnm_view(f.page);
        // The whole page is checked first: if it differs, the fault lies in reading the layout and
        // not in the window of the cut.
        expect_same(pnm_through_tool(f.path), want, std::string(l.name) + ", whole");
        // The cut's rows and columns start and end inside strips and tiles.
        expect_same(
            pnm_through_tool(f.path, {"-left", "3", "-top", "2", "-width", "31", "-height", "25"}),
            crop(want, 3, 2, 31, 25), std::string(l.name) + ", cut");
    }
}

TEST(TiffCli, ACutOfATiffKeepsItsLayoutAndHoldsTheCutOfItsSamples)
{
    std::uint32_t seed = 40;
    for (const layout& l : layouts()) {
        const layout_file f = make(l, seed++);
        const std::string dir = fresh_scratch_dir("keeps");
        const run_result r = run_boxcarve({"-left", "5", "-top", "3", "-width", "21", "-height",
                                           "19", "-output", dir + "/cut.tif", f.path});
        ASSERT_EQ(r.status, 0) << l.name << ": " << r.err;
        const tiff_page cut = read_one(dir + "/cut.tif");
        // Both sides are described for 19 rows, because a source of one strip of 29 rows should
        // give a cut of one strip of 19.
        EXPECT_EQ(layout_of(cut, 19), layout_of(f.page, 19)) << l.name;
        // layout_of reports only the length of the colour map, so its entries are compared here. A
        // cut that reordered them would change what the stored indices mean.
        EXPECT_EQ(cut.colormap, f.page.colormap) << l.name;
        EXPECT_EQ(cut.cols, 21) << l.name;
        EXPECT_EQ(cut.rows, 19) << l.name;
        EXPECT_EQ(cut.values, crop(f.page, 5, 3, 21, 19)) << l.name;
        // BigTIFF is a property of the file and not of a page, and libtiff hides it when reading,
        // so it is taken from the first bytes.
        EXPECT_EQ(is_big_tiff(slurp(dir + "/cut.tif")), is_big_tiff(slurp(f.path))) << l.name;
    }
}

// An uncompressed page in one strip, which libtiff reads as many strips
// of about 8 KiB unless told not to: a cut keeps the one strip, or as many
// of its rows as keep a strip within 8 MiB.
TEST(TiffCli, ACutKeepsTheRowsOfAWholeStripUpTo8MiB)
{
    struct whole_strip {
        int cols, rows;
        std::uint32_t want;
    };
    // The second page has rows of 3000 * 3 = 9000 bytes, and 8388608 / 9000 rounded down is 932
    // rows. The first page is 60000 bytes in all and keeps its single strip of 100 rows.
    const std::uint32_t most = 8u << 20;
    for (const whole_strip& w :
         {whole_strip{200, 100, 100}, whole_strip{3000, 1000, most / 9000}}) {
        tiff_page p = samples(PHOTOMETRIC_RGB, 8, 3);
        p.cols = w.cols, p.rows = w.rows;
        const tiff_page page = page_of(p, 3);
        const std::string path = write_tiff("one-strip.tif", page);
        const std::string dir = fresh_scratch_dir("one-strip");
        const run_result r = run_boxcarve({"-output", dir + "/cut.tif", path});
        ASSERT_EQ(r.status, 0) << r.err;
        // read_tiff opens the file in the mode that leaves strips as they are; otherwise libtiff
        // would report its own smaller strips here, not the ones the tool wrote.
        const tiff_page cut = read_one(dir + "/cut.tif");
        EXPECT_EQ(cut.rows_per_strip, w.want) << w.cols << " x " << w.rows;
        EXPECT_EQ(cut.values, page.values) << w.cols << " x " << w.rows;
    }
}

TEST(TiffCli, ACutIntoAnotherSchemeKeepsTheRestOfTheLayout)
{
    const layout_file f =
        make({"", tiled(samples(PHOTOMETRIC_RGB, 16, 4, {unassociated}, separate))}, 1);
    const std::string dir = fresh_scratch_dir("scheme");
    const run_result r =
        run_boxcarve({"-compress", "deflate", "-left", "9", "-output", dir + "/cut.tif", f.path});
    ASSERT_EQ(r.status, 0) << r.err;
    const tiff_page cut = read_one(dir + "/cut.tif");
    // The expectation is the source's layout with two changes: the scheme asked for, and the
    // differencing that goes with deflate at 16 bits. Tiles, separate planes and the kind of alpha
    // must stay.
    tiff_page want = f.page;
    want.compression = COMPRESSION_ADOBE_DEFLATE;
    want.predictor = PREDICTOR_HORIZONTAL;
    EXPECT_EQ(layout_of(cut, 29), layout_of(want, 29));
    // No width is given, so the cut runs from column 9 to the right edge: 37 - 9 = 28 columns and
    // the full 29 rows.
    EXPECT_EQ(cut.values, crop(f.page, 9, 0, 28, 29));
}

// The descriptive tags go with a cut into a file and onto standard
// output; other private ones do not.
TEST(TiffCli, ACutKeepsTheTagsThatDescribeThePage)
{
    tiff_page p = striped(samples(PHOTOMETRIC_RGB, 8, 3), 5);
    p.descriptive_tags = true;
    p.private_tags = true;
    const std::string path = write_tiff("tags.tif", page_of(p, 1));
    // The expected text comes from a file written here without the private tags and read by the
    // same function. The list of custom tags in it is then what a correct cut has, without being
    // spelled out.
    tiff_page plain = p;
    plain.private_tags = false;
    const std::string want = descriptive_tags_of(write_tiff("tags-kept.tif", page_of(plain, 1)));
    // Guards the expectation itself. If libtiff had not written the tags, both sides would say
    // none and the comparisons below would pass without meaning.
    EXPECT_NE(want.find("a page to cut"), std::string::npos) << want;
    const std::string dir = fresh_scratch_dir("tags");
    const run_result file = run_boxcarve({"-left", "3", "-output", dir + "/cut.tif", path});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(descriptive_tags_of(dir + "/cut.tif"), want);
    // The same cut by way of standard output, which is collected in a file because libtiff has to
    // seek to read it.
    const run_result streamed =
        run_boxcarve({"-left", "3", "-compress", "none", path}, "", dir + "/streamed.tif");
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(descriptive_tags_of(dir + "/streamed.tif"), want);
}

// ---- standard input and output ----

TEST(TiffCli, ATiffOnStandardInputIsReadFromAFileButRefusedFromAPipe)
{
    // Entry 9 is the compressed and tiled RGB page, for which reading at arbitrary positions is
    // really needed.
    const layout_file f = make(layouts()[9], 1);
    const std::string bytes = slurp(f.path);
    const run_result file = run_with_input({"-format", "pnm", "-left", "4"}, bytes);
    ASSERT_EQ(file.status, 0) << file.err;
    expect_same(pnm_of(file.out), crop(pnm_view(f.page), 4, 0, 33, 29), "from a file");
    // The same bytes and options as before, so the pipe is the only difference between the run
    // that succeeds and the one that must fail.
    const run_result pipe = run_through_pipe({"-format", "pnm", "-left", "4"}, bytes);
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err, "boxcarve: standard input holds a TIFF image, which is read by position: "
                        "give it as a file, not through a pipe.\n");
    EXPECT_EQ(pipe.out, "");
}

// A TIFF after a PNM image in one file starts where the PNM image ends:
// its offsets count from there.
TEST(TiffCli, ATiffAfterAnotherImageInAFileIsReadFromItsOwnStart)
{
    const test_image ppm = pattern_image('6', 5, 4, 255, 1);
    const layout_file f = make(layouts()[8], 2);
    // The offsets inside the TIFF were written for a file that starts with it. Here they are all
    // off by the length of the PPM image, unless the reader adds its starting position.
    const run_result r = run_with_input({"-all", "-format", "pnm"}, encode(ppm) + slurp(f.path));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<pnm_image> images = split_images(r.out);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].img.samples, ppm.samples);
    expect_same(images[1], pnm_view(f.page), "the TIFF");
}

TEST(TiffCli, ACompressedTiffIsRefusedOnStandardOutputBeforeAnyByte)
{
    const std::string pgm = scratch_file("stdout.pgm", encode(pattern_image('5', 6, 4, 255, 1)));
    const layout_file lzw = make(layouts()[3], 3);
    const std::string refusal = "boxcarve: A compressed TIFF is written to a file: give -output, "
                                "as in -output cut.tif, or -compress none for standard output.\n";
    // The PGM is refused even without -compress, so a new TIFF counts as compressed by default.
    // The LZW file is refused without any option about its format, because a cut keeps the format
    // and the scheme of its input.
    const std::vector<std::string> cases[] = {
        {"-format", "tiff", pgm},
        {"-format", "tiff", "-compress", "lzw", pgm},
        {lzw.path},
        {"-left", "1", lzw.path},
    };
    for (const std::vector<std::string>& args : cases) {
        const run_result r = run_boxcarve(args);
        EXPECT_EQ(r.status, 1) << command_line(args);
        EXPECT_EQ(r.err, refusal) << command_line(args);
        EXPECT_EQ(r.out, "") << command_line(args);
    }
    // Here -compress none is not enough: several pages on standard output are refused whatever the
    // scheme.
    const run_result all = run_boxcarve({"-all", "-format", "tiff", "-compress", "none", pgm});
    EXPECT_EQ(all.status, 1);
    // The refusal comes with the first image, as -all's failures do.
    EXPECT_EQ(all.err.substr(0, all.err.find('\n') + 1),
              "boxcarve: With -all, TIFF pages are written to a file: give -output, as in -output "
              "cut.tif.\n");
    EXPECT_EQ(all.out, "");
}

// An uncompressed TIFF streams out: a little-endian classic TIFF in
// strips, contiguous, whatever the input's tiles and planes.
TEST(TiffCli, AnUncompressedTiffOnStandardOutputIsReadableInStrips)
{
    struct streamed {
        const char* name;
        std::vector<std::string> args;
        tiff_page input;
    };
    const tiff_page tiled_rgb =
        page_of(tiled(samples(PHOTOMETRIC_RGB, 16, 3, {}, separate), 16, 16), 5);
    const tiff_page bitmap = page_of(striped(gray(1, PHOTOMETRIC_MINISWHITE), 4), 6);
    // Big-endian, tiled and in separate planes, the opposite of the expected output in each
    // respect, so nothing can pass by being copied through unchanged.
    const std::string tiled_path = write_tiff("stream-tiles.tif", tiled_rgb, "wb");
    const std::string bitmap_path = write_tiff("stream-bitmap.tif", bitmap);
    const test_pam rgba = pattern_pam(9, 7, 4, 65535, "RGB_ALPHA", 7);
    const std::string pam = scratch_file("stream.pam", encode_pam(rgba));
    {
        const run_result r = run_boxcarve({"-compress", "none", "-left", "3", "-top", "5", "-width",
                                           "30", "-height", "20", tiled_path});
        ASSERT_EQ(r.status, 0) << r.err;
        // The literal needs its s suffix because it holds a zero byte, at which a plain C string
        // would end. The four bytes are the little-endian mark and the version 42 of a classic
        // TIFF.
        EXPECT_EQ(r.out.substr(0, 4), "II*\0"s);
        const tiff_page out = read_one(scratch_file("streamed.tif", r.out));
        EXPECT_EQ(out.tile_width, 0u);
        EXPECT_EQ(out.planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(out.compression, COMPRESSION_NONE);
        EXPECT_EQ(out.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(out.bits, 16);
        // The samples are compared as numbers, so this also checks that the 16-bit values were
        // swapped from the big-endian source.
        EXPECT_EQ(out.values, crop(tiled_rgb, 3, 5, 30, 20));
    }
    {
        // Starting at column 1 moves each stored bit by one place, so whole bytes cannot simply be
        // copied. The page must stay MinIsWhite, with its bits not inverted.
        const run_result r = run_boxcarve({"-compress", "none", "-left", "1", bitmap_path});
        ASSERT_EQ(r.status, 0) << r.err;
        const tiff_page out = read_one(scratch_file("streamed.tif", r.out));
        EXPECT_EQ(out.photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(out.values, crop(bitmap, 1, 0, 36, 29));
    }
    {
        const run_result r = run_boxcarve({"-format", "tiff", "-compress", "none", pam});
        ASSERT_EQ(r.status, 0) << r.err;
        const tiff_page out = read_one(scratch_file("streamed.tif", r.out));
        EXPECT_EQ(out.extras, std::vector<std::uint16_t>{unassociated});
        EXPECT_EQ(out.values, rgba.samples);
        // Sends the streamed bytes back into the tool, which shows that its own reader accepts
        // what its writer makes without seeking.
        const run_result back = run_with_input({"-format", "pam"}, r.out);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(decode_pam(back.out).samples, rgba.samples);
    }
}

// ---- pages ----

// Pages of three sizes and layouts.
std::vector<tiff_page> three_pages()
{
    // The smallest page is 20 x 15, so the windows used with these pages have to end within that
    // size to be valid for the three of them.
    tiff_page small = striped(with(gray(16), COMPRESSION_LZW), 5);
    small.cols = 20, small.rows = 15;
    tiff_page wide = tiled(samples(PHOTOMETRIC_PALETTE, 8, 1));
    wide.cols = 50;
    return {
        page_of(with(samples(PHOTOMETRIC_RGB, 8, 3), deflate, differencing), 1),
        page_of(small, 2),
        page_of(wide, 3),
    };
}

TEST(TiffCli, AllCutsEveryPageToStandardOutput)
{
    const std::vector<tiff_page> pages = three_pages();
    const std::string path = write_tiff("pages.tif", pages);
    const run_result r = run_boxcarve(
        {"-all", "-format", "ppm", "-left", "2", "-top", "1", "-width", "8", "-height", "6", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<pnm_image> images = split_images(r.out);
    ASSERT_EQ(images.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // The window ends at column 10 and row 7, inside the smallest page. The gray and palette
        // pages turn into PPM of maxval 65535 and the RGB page stays at 255, so the stream changes
        // its maxval between images.
        pnm_image want = crop(pnm_view(pages[i]), 2, 1, 8, 6);
        if (want.magic == '5') { // a PGM widened to PPM
            std::vector<std::uint32_t> rgb;
            // Asking for ppm turns a gray page into RGB, where the gray value is repeated in the
            // three channels.
            for (std::uint32_t v : want.img.samples)
                rgb.insert(rgb.end(), {v, v, v});
            want.img.samples = rgb;
            want.img.depth = 3;
            want.magic = '6';
        }
        expect_same(images[i], want, "page " + std::to_string(i));
    }
}

TEST(TiffCli, AllIntoATiffNamedWithoutImageWritesOneFileOfItsPages)
{
    const std::vector<tiff_page> pages = three_pages();
    const std::string path = write_tiff("pages.tif", pages);
    const std::string dir = fresh_scratch_dir("one-file");
    const run_result r =
        run_boxcarve({"-all", "-left", "3", "-width", "9", "-output", dir + "/pages.tif", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{"pages.tif"});
    quiet_libtiff();
    TIFF* tif = TIFFOpen((dir + "/pages.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Counts the directories on a handle of its own, apart from read_tiff, so a wrong number of
    // pages is seen even if reading the samples fails.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3u);
    TIFFClose(tif);
    const std::vector<tiff_page> cuts = read_tiff(dir + "/pages.tif");
    ASSERT_EQ(cuts.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // No height is given, so a cut has all the rows of its page and the layout is described
        // for the page's own height.
        EXPECT_EQ(layout_of(cuts[i], pages[i].rows), layout_of(pages[i], pages[i].rows))
            << "page " << i;
        EXPECT_EQ(cuts[i].values, crop(pages[i], 3, 0, 9, pages[i].rows)) << "page " << i;
    }
}

TEST(TiffCli, AllIntoATemplateWithImageWritesAFileAPage)
{
    const std::vector<tiff_page> pages = three_pages();
    const std::string path = write_tiff("pages.tif", pages);
    const std::string dir = fresh_scratch_dir("file-each");
    const run_result r = run_boxcarve({"-all", "-output", dir + "/p{image}.tif", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // Images are numbered from 0. The pages are compared whole below, as this run has no window.
    EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"p0.tif", "p1.tif", "p2.tif"}));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const tiff_page page = read_one(dir + "/p" + std::to_string(i) + ".tif");
        EXPECT_EQ(layout_of(page, pages[i].rows), layout_of(pages[i], pages[i].rows))
            << "page " << i;
        EXPECT_EQ(page.values, pages[i].values) << "page " << i;
    }
}

TEST(TiffCli, EveryTileOfATiffIsATiffOfItsPiece)
{
    tiff_page l = tiled(with(samples(PHOTOMETRIC_RGB, 8, 3), deflate, differencing), 32, 32);
    l.cols = 150, l.rows = 100;
    const tiff_page p = page_of(l, 4);
    const std::string path = write_tiff("tiles-source.tif", p);
    const std::string dir = fresh_scratch_dir("tiles");
    const run_result r = run_boxcarve({"-tile", "64", "-output", dir + "/{row}_{col}.tif", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // 150 columns make 3 tiles of up to 64, and 100 rows make 2, which is 6 files.
    EXPECT_EQ(directory_names(dir).size(), 6u);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) {
            const std::string name = std::to_string(row) + "_" + std::to_string(col) + ".tif";
            const tiff_page tile = read_one(dir + "/" + name);
            // The last column has 150 - 128 = 22 columns and the last row 100 - 64 = 36 rows.
            // Pieces at the edge are cut short and not padded.
            const int w = col == 2 ? 22 : 64, h = row == 1 ? 36 : 64;
            // Tiles of 32 x 32 inside the file are the source's own layout and independent of the
            // 64 given to -tile, which sets the size of the output images.
            EXPECT_EQ(layout_of(tile, h), layout_of(p, h)) << name;
            EXPECT_EQ(tile.cols, w) << name;
            EXPECT_EQ(tile.rows, h) << name;
            EXPECT_EQ(tile.values, crop(p, 64 * col, 64 * row, w, h)) << name;
        }
}

// ---- padding ----

TEST(TiffCli, PaddingIsWhiteInMinIsWhiteAndCmykThePaletteEntryOrThePadcolour)
{
    // The random map is replaced by one with known colours, in which the entry's number is the
    // padding value to expect. Its entries are 8-bit values times 257: 0x10 becomes 4112, 0x20
    // becomes 8224 and 0x30 becomes 12336.
    tiff_page palette = page_of(samples(PHOTOMETRIC_PALETTE, 2, 1), 1);
    // Black, red, #102030 and white: the reds, the greens, the blues.
    palette.colormap = {0, 65535, 4112, 65535, 0, 0, 8224, 65535, 0, 0, 12336, 65535};
    struct padding {
        const char* name;
        tiff_page page;
        std::vector<std::string> args;
        std::vector<std::uint32_t> pad; // stored samples of the padding
    };
    // Without -padcolor the padding is white for MinIsWhite and ink (0 in both), black for RGB and
    // fully transparent where there is alpha. A colour that is asked for comes out opaque, and
    // 8-bit values are widened to 16 bits as in 0x80 to 0x8080.
    const padding table[] = {
        {"MinIsWhite", page_of(gray(8, PHOTOMETRIC_MINISWHITE), 2), {}, {0}},
        {"MinIsWhite, black",
         page_of(gray(8, PHOTOMETRIC_MINISWHITE), 3),
         {"-padcolor", "black"},
         {255}},
        {"MinIsWhite bitmap", page_of(gray(1, PHOTOMETRIC_MINISWHITE), 4), {}, {0}},
        {"palette", palette, {}, {0}},
        {"palette, red", palette, {"-padcolor", "red"}, {1}},
        {"palette, its gray", palette, {"-padcolor", "#102030"}, {2}},
        {"palette, white", palette, {"-padcolor", "white"}, {3}},
        {"RGB", page_of(samples(PHOTOMETRIC_RGB, 8, 3), 5), {}, {0, 0, 0}},
        {"RGB, red",
         page_of(samples(PHOTOMETRIC_RGB, 16, 3), 6),
         {"-padcolor", "red"},
         {65535, 0, 0}},
        {"RGB and alpha",
         page_of(samples(PHOTOMETRIC_RGB, 8, 4, {unassociated}), 7),
         {},
         {0, 0, 0, 0}},
        {"RGB and alpha, blue",
         page_of(samples(PHOTOMETRIC_RGB, 8, 4, {unassociated}), 8),
         {"-padcolor", "#0000ff"},
         {0, 0, 255, 255}},
        {"gray and alpha, gray",
         page_of(samples(PHOTOMETRIC_MINISBLACK, 16, 2, {unassociated}), 9),
         {"-padcolor", "#808080"},
         {0x8080, 65535}},
        {"CMYK, no ink", page_of(samples(PHOTOMETRIC_SEPARATED, 8, 4), 10), {}, {0, 0, 0, 0}},
    };
    for (const padding& p : table) {
        const std::string path = write_tiff("pad.tif", p.page);
        const std::string dir = fresh_scratch_dir("pad");
        // Two columns left of the image and one row above it: a negative
        // edge counts from the far side.
        std::vector<std::string> args = {"-pad",          "-left", "-39",     "-top", "-30",
                                         "-width",        "41",    "-height", "31",   "-output",
                                         dir + "/pad.tif"};
        args.insert(args.end(), p.args.begin(), p.args.end());
        args.push_back(path);
        const run_result r = run_boxcarve(args);
        ASSERT_EQ(r.status, 0) << p.name << ": " << r.err;
        const tiff_page out = read_one(dir + "/pad.tif");
        EXPECT_EQ(out.photometric, p.page.photometric) << p.name;
        // Padding may use the map's entries but must not add to the map or reorder it.
        EXPECT_EQ(out.colormap, p.page.colormap) << p.name;
        // For an image of 37 x 29, -39 and -30 stand for positions -2 and -1. With 41 columns and
        // 31 rows there are two columns of padding on the left and right and one row above and
        // below, so the four sides are tested.
        EXPECT_EQ(out.values, crop(p.page, -2, -1, 41, 31, p.pad)) << p.name;
    }
}

// Without -padcolor a palette pads with its entry 0, whatever colour that
// is; a colour asked for must be in the colour map, which has no room for
// another. Inks have no exact colour, and transparency needs an alpha.
TEST(TiffCli, APadcolourTheTiffCannotHoldIsRefusedNamingItAndLeavesNoFile)
{
    // A map of two entries leaves out most colours, black among them, so even a common name has to
    // be refused here.
    tiff_page palette = page_of(samples(PHOTOMETRIC_PALETTE, 1, 1), 1);
    palette.colormap = {65535, 0, 0, 65535, 0, 0}; // red, green
    struct refusal {
        tiff_page page;
        const char* colour;
        const char* words; // of the message
    };
    // The message gives black as #000000, so the colour is expected in its numeric form even when
    // it was asked for by name.
    const refusal table[] = {
        {palette, "#0000ff", "#0000ff"},
        {palette, "black", "#000000"},
        {page_of(samples(PHOTOMETRIC_SEPARATED, 8, 4), 2), "red", "CMYK"},
        {page_of(samples(PHOTOMETRIC_RGB, 8, 3), 3), "transparent", "alpha"},
    };
    for (const refusal& t : table) {
        const std::string path = write_tiff("refused-pad.tif", t.page);
        const std::string dir = fresh_scratch_dir("refused-pad");
        // A width of 40 against 37 columns leaves 3 to be padded, so the colour is needed. In a
        // cut that stays inside the image there would be nothing to fill.
        const run_result r = run_boxcarve(
            {"-pad", "-padcolor", t.colour, "-width", "40", "-output", dir + "/x.tif", path});
        EXPECT_EQ(r.status, 1) << t.colour;
        EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(quoted(path)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(t.words), std::string::npos) << r.err;
        EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << t.colour;
    }
}

// ---- -verbose ----

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool has_line(const std::string& text, const std::string& line)
{
    // Compares whole lines, so text before or after the expected message makes it fail where a
    // search for a substring would not.
    const std::vector<std::string> lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TiffCli, VerboseDescribesTheTiffAndTheTagsTheCutDrops)
{
    tiff_page p = tiled(with(samples(PHOTOMETRIC_RGB, 8, 3), deflate, differencing), 256, 256);
    p.cols = 300, p.rows = 20;
    p.private_tags = true;
    // The mode fixes little-endian, because the message names the byte order and libtiff would
    // otherwise take that of the machine.
    const std::string path = write_tiff("verbose.tif", page_of(p, 1), "wl");
    const std::string dir = fresh_scratch_dir("verbose");
    const run_result r =
        run_boxcarve({"-verbose", "-width", "10", "-output", dir + "/v.tif", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "boxcarve: The image is a TIFF: tiles of 256 x 256, deflate with "
                                "horizontal differencing, RGB, 8 bits a sample, contiguous, "
                                "little-endian."))
        << r.err;
    // Other numbers may stand around these two, since the tool may list more tags as private. The
    // two must come in ascending order, on one line that ends with a full stop.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("boxcarve: The cut drops the private tags "
                                                    "[^\n]*42112[^\n]*50000[^\n]*\\.\n")))
        << r.err;
    // A PNM image has no tags at all, so a message about particular dropped ones would be noise.
    const run_result pnm = run_boxcarve({"-verbose", "-width", "10", "-format", "pnm", path});
    ASSERT_EQ(pnm.status, 0) << pnm.err;
    EXPECT_EQ(pnm.err.find("drops"), std::string::npos) << pnm.err;
}

// ---- GeoTIFF ----

// The lines of gdalinfo that place the image: its origin and pixel size,
// or its ground control points.
std::string placement(const std::string& path)
{
    const run_result r = run_command({"gdalinfo", path});
    // The failure becomes the returned text, so that the comparison in the test shows the reason.
    if (r.status != 0)
        return "gdalinfo failed: " + r.err;
    std::string out;
    for (const std::string& line : lines_of(r.out))
        if (line.rfind("Origin = ", 0) == 0 || line.rfind("Pixel Size = ", 0) == 0 ||
            line.find(") -> (") != std::string::npos)
            out += line + "\n";
    return out;
}

TEST(TiffCli, AGeoTiffCutIsPlacedAsGdalTranslatePlacesTheSameWindow)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs gdalinfo, a program of the host, which a Windows program cannot start";
#endif
    if (!have_program("gdalinfo") || !have_program("gdal_translate"))
        GTEST_SKIP() << "needs gdalinfo and gdal_translate (gdal-bin)";
    // WGS 84, pixels as areas; a tiepoint and scale, or a transformation.
    const std::vector<std::uint16_t> keys = {1,    1, 0, 3, 1024, 0, 1, 2,
                                             1025, 0, 1, 1, 2048, 0, 1, 4326};
    // With pixels of 0.25 x 0.125 and the corner at 10.5, 50.25, a cut from column 5 and row 3
    // must have its origin at 10.5 + 5 * 0.25 = 11.75 and 50.25 - 3 * 0.125 = 49.875.
    tiff_page tie = page_of(striped(gray(8), 8), 1);
    tie.pixel_scale = {0.25, 0.125, 0};
    tie.tiepoints = {0, 0, 0, 10.5, 50.25, 0};
    tie.geo_keys = keys;
    tie.geo_ascii = "WGS 84|";
    tiff_page matrix = tie;
    matrix.pixel_scale.clear();
    matrix.tiepoints.clear();
    // A 4 x 4 matrix row by row: x is 0.5 * column + 4 and y is -0.25 * row + 60. Column 5 and row
    // 3 lie at 6.5 and 59.25, so a cut has to change the two constants and leave the factors
    // alone.
    matrix.transformation = {0.5, 0, 0, 4.0, 0, -0.25, 0, 60.0, 0, 0, 0, 0, 0, 0, 0, 1};
    tiff_page gcps = tie;
    gcps.pixel_scale.clear();
    // Three tiepoints of six numbers: column, row and 0 in the image, then x, y and 0 on the
    // ground. Without a pixel scale they are ground control points, and a cut moves their columns
    // and rows and not their coordinates.
    gcps.tiepoints = {0, 0, 0, 10.0, 50.0, 0, 36, 0, 0, 19.0, 50.5, 0, 0, 28, 0, 10.5, 45.0, 0};
    struct window {
        int x, y, w, h;
    };
    for (const tiff_page& p : {tie, matrix, gcps}) {
        const std::string source = write_tiff("geo.tif", p);
        for (const window& w :
             {window{5, 3, 20, 11}, window{0, 0, 37, 29}, window{-4, -6, 30, 20}}) {
            const std::string what = (p.tiepoints.empty()     ? "transformation, "
                                      : p.pixel_scale.empty() ? "ground control points, "
                                                              : "tiepoint, ") +
                                     std::to_string(w.x) + " " + std::to_string(w.y);
            const std::string dir = fresh_scratch_dir("geo");
            const std::vector<std::string> srcwin = {std::to_string(w.x), std::to_string(w.y),
                                                     std::to_string(w.w), std::to_string(w.h)};
            // Left of and above the image, boxcarve's edges count from the
            // far side.
            const int left = w.x < 0 ? w.x - p.cols : w.x, top = w.y < 0 ? w.y - p.rows : w.y;
            // The window at -4, -6 is passed as -4 - 37 = -41 and -6 - 29 = -35. -pad is needed
            // for it, as part of the window lies outside, and it changes nothing for the windows
            // inside.
            const run_result r = run_boxcarve({"-pad", "-output", dir + "/cut.tif",
                                               std::to_string(left), std::to_string(top),
                                               std::to_string(w.w), std::to_string(w.h), source});
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            std::vector<std::string> translate = {"gdal_translate", "-q", "-srcwin"};
            translate.insert(translate.end(), srcwin.begin(), srcwin.end());
            translate.insert(translate.end(), {source, dir + "/gdal.tif"});
            const run_result g = run_command(translate);
            ASSERT_EQ(g.status, 0) << g.err;
            const std::string want = placement(dir + "/gdal.tif");
            // gdalinfo may print none of the lines that placement looks for, and two empty texts
            // would be equal. This makes sure that there is a placement to compare.
            EXPECT_NE(want.find("("), std::string::npos) << want;
            EXPECT_EQ(placement(dir + "/cut.tif"), want) << what;
        }
    }
}

// ---- JPEG ----

TEST(TiffCli, AJpegTiffKeptAsTiffIsRefusedUnlessASchemeIsGiven)
{
    // JPEG is optional when libtiff is built, and without it the fixture itself could not be
    // written.
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG))
        GTEST_SKIP() << "needs a libtiff with JPEG";
    tiff_page p = striped(with(samples(PHOTOMETRIC_YCBCR, 8, 3), COMPRESSION_JPEG), 16);
    // Replaces the usual 37 x 29. YCbCr with libtiff's default subsampling is coded in blocks of
    // 16 x 16 pixels, so this size and the strips of 16 rows fit without padding.
    p.cols = 48, p.rows = 32;
    const std::string path = write_tiff("jpeg.tif", page_of(p, 1));
    const std::string dir = fresh_scratch_dir("jpeg");
    const run_result refused = run_boxcarve({"-left", "8", "-output", dir + "/cut.tif", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "boxcarve: " + quoted(path) +
                               " is JPEG-compressed, which a cut would encode again and lose "
                               "detail by: give -compress with none, packbits, lzw, deflate or "
                               "zstd.\n");
    // Must be checked before the next run, which writes the same output name into the same
    // directory.
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{});

    const run_result r =
        run_boxcarve({"-left", "8", "-compress", "deflate", "-output", dir + "/cut.tif", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const tiff_page cut = read_one(dir + "/cut.tif");
    // The decoded samples are RGB, so the cut has to say so. Keeping the source's YCbCr tag would
    // give its colours a wrong meaning.
    EXPECT_EQ(cut.photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(cut.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(cut.bits, 8);
    EXPECT_EQ(cut.spp, 3);
    // JPEG is lossy, so the samples the fixture was made from do not come back. The reference is
    // the tool's own decoding of the whole page, and the cut must agree with its part from column
    // 8 on.
    const pnm_image whole = pnm_through_tool(path);
    EXPECT_EQ(whole.magic, '6');
    EXPECT_EQ(whole.img.maxval, 255u);
    EXPECT_EQ(cut.values, crop(whole, 8, 0, 40, 32).img.samples);
}

// ---- broken files ----

std::string le16(std::uint32_t v)
{
    // Low byte first, whatever the machine's order. Higher bits are dropped, which le32 uses to
    // split its number into two halves.
    return {char(v), char(v >> 8)};
}

std::string le32(std::uint32_t v)
{
    return le16(v) + le16(v >> 16);
}

// A classic little-endian TIFF by hand, its directories first and its
// strips after them, so that every cut through it lands where the test
// says: 8-bit gray pages of strips of rows_per_strip rows, uncompressed
// or deflate. next gives each directory's link, by the index of the
// directory it names (-1 for none).
struct hand_page {
    // The default page has 3 strips of 16 * 4 = 64 bytes before any compression, enough to damage
    // the last and still have good rows before it.
    int cols = 16, rows = 12, rows_per_strip = 4;
    bool deflated = false;
    int next = -1;
    // Signed and 64 bits wide so that an offset can move either way; 0 leaves the file correct.
    std::int64_t strip_offset_shift = 0; // moves the last strip's offset
};

std::string hand_tiff(const std::vector<hand_page>& pages, std::uint32_t seed = 1)
{
    // The strips are made first, because the directories come before them in the file and need
    // their sizes and number.
    std::vector<std::vector<std::string>> strips;
    for (const hand_page& p : pages) {
        strips.emplace_back();
        for (int y = 0; y < p.rows; y += p.rows_per_strip) {
            std::string raw;
            // The limit keeps a last strip from having more rows than are left. The conversion to
            // char takes the low byte of the random number.
            for (int i = 0; i < p.cols * std::min(p.rows_per_strip, p.rows - y); ++i)
                raw += char(next_random(&seed));
            if (p.deflated) {
                // compress2 needs room for the worst case, in which random bytes grow a little. It
                // sets size to what it used, and the string is cut to that, as the file's byte
                // counts are taken from the string.
                uLongf size = compressBound(uLong(raw.size()));
                std::string z(size, '\0');
                if (compress2(reinterpret_cast<Bytef*>(z.data()), &size,
                              reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()),
                              9) != Z_OK)
                    throw std::runtime_error("compress2 failed");
                z.resize(size);
                raw = z;
            }
            strips.back().push_back(raw);
        }
    }
    // Each directory is followed by its arrays of strip offsets and counts.
    constexpr std::uint32_t entries = 9;
    std::vector<std::uint32_t> ifd_at;
    // The header takes the first 8 bytes. When the loop has run, at is the end of the last
    // directory and its arrays, which is where the strips begin.
    std::uint32_t at = 8;
    for (const auto& s : strips) {
        ifd_at.push_back(at);
        // A directory is 2 bytes for the number of entries, 12 for each entry and 4 for the link,
        // then 4 bytes of offset and 4 of count for each strip. With 3 strips that is 2 + 108 + 4
        // + 24 = 138, so a second directory would start at 146.
        at += 2 + entries * 12 + 4 + 8 * std::uint32_t(s.size());
    }
    std::string out = "II*\0"s + le32(ifd_at[0]);
    std::string data;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const hand_page& p = pages[i];
        std::vector<std::uint32_t> offsets, counts;
        for (const std::string& strip : strips[i]) {
            // Offsets count from the start of the file, so the position within data is added to
            // the place where data will be put.
            offsets.push_back(at + std::uint32_t(data.size()));
            counts.push_back(std::uint32_t(strip.size()));
            data += strip;
        }
        // Done after the strip's bytes are stored, so only the number in the directory is wrong
        // and the file keeps its length and its other strips.
        offsets.back() = std::uint32_t(offsets.back() + p.strip_offset_shift);
        const std::uint32_t n = std::uint32_t(offsets.size());
        const std::uint32_t arrays = ifd_at[i] + 2 + entries * 12 + 4;
        // The 12 bytes of an entry. A 16-bit value can be written as a 32-bit one here, since in
        // little-endian order its two bytes come first in the field, where a reader expects them.
        auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                        std::uint32_t value) {
            return le16(tag) + le16(type) + le32(count) + le32(value);
        };
        // TIFF wants the entries in ascending order of tag, and their number must equal entries,
        // or the link after them would be read from the wrong place. Values that fit in 4 bytes
        // stand in the entry itself, so with a single strip the offset and the count replace the
        // pointers to the arrays.
        out += le16(entries) + entry(256, 4, 1, std::uint32_t(p.cols)) +
               entry(257, 4, 1, std::uint32_t(p.rows)) + entry(258, 3, 1, 8) +
               entry(259, 3, 1, p.deflated ? 8 : 1) + entry(262, 3, 1, 1) +
               entry(273, 4, n, n == 1 ? offsets[0] : arrays) + entry(277, 3, 1, 1) +
               entry(278, 4, 1, std::uint32_t(p.rows_per_strip)) +
               entry(279, 4, n, n == 1 ? counts[0] : arrays + 4 * n) +
               le32(p.next < 0 ? 0 : ifd_at[std::size_t(p.next)]);
        // The arrays follow the link directly, offsets first, as arrays and arrays + 4 * n assume.
        // They are written even for a single strip, which keeps the sizes worked out above right.
        for (std::uint32_t o : offsets)
            out += le32(o);
        for (std::uint32_t c : counts)
            out += le32(c);
    }
    return out + data;
}

// A failed run: status 1, a message naming the file, no output left.
void expect_refused(const run_result& r, const std::string& path, const std::string& dir,
                    const std::string& what)
{
    // Uses EXPECT so that the loops calling it go on and report each failing case, told apart by
    // what. The wording of the message is left open here, and tests that need more check it
    // themselves.
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(quoted(path)), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << what;
}

TEST(TiffCli, AHandMadeTiffReadsAsItsBytes)
{
    // The check on the fixture maker that the failures below depend on.
    for (bool deflated : {false, true}) {
        const std::string path = scratch_file("hand.tif", hand_tiff({{.deflated = deflated}}));
        const tiff_page p = read_one(path);
        EXPECT_EQ(p.cols, 16);
        // The pages are 8-bit MinIsBlack, which a PGM holds unchanged, so the stored samples and
        // those of the tool's output must be equal.
        EXPECT_EQ(pnm_through_tool(path).img.samples, p.values);
    }
}

TEST(TiffCli, ATruncatedTiffFailsNamingTheFileAndLeavesNoFile)
{
    for (bool deflated : {false, true}) {
        const std::string bytes = hand_tiff({{.cols = 16, .rows = 12, .deflated = deflated}});
        // The step is 1 for the first 40 sizes and then grows with the size, so the header is
        // tried byte by byte and the rest in wider steps. The loop stops before the full size,
        // with which the file would be whole.
        for (std::size_t size = 0; size < bytes.size(); size += 1 + size / 40) {
            const std::string what = std::string(deflated ? "deflate" : "uncompressed") + ", " +
                                     std::to_string(size) + " of " + std::to_string(bytes.size()) +
                                     " bytes";
            const std::string path = scratch_file("truncated.tif", bytes.substr(0, size));
            const std::string dir = fresh_scratch_dir("truncated");
            expect_refused(run_boxcarve({"-output", dir + "/cut.tif", "-compress", "none", path}),
                           path, dir, what);
        }
    }
}

TEST(TiffCli, AStripPastTheEndFailsNamingTheFileAndTheRow)
{
    for (bool deflated : {false, true}) {
        // An uncompressed file is 146 + 192 = 338 bytes long, so moving the offset by 5000 puts
        // the strip far beyond its end.
        const std::string path = scratch_file(
            "past-end.tif", hand_tiff({{.deflated = deflated, .strip_offset_shift = 5000}}));
        const std::string dir = fresh_scratch_dir("past-end");
        const run_result r = run_boxcarve({"-format", "pnm", "-output", dir + "/cut.pgm", path});
        expect_refused(r, path, dir, deflated ? "deflate" : "uncompressed");
        EXPECT_NE(r.err.find("row"), std::string::npos) << r.err;
        // The rows before the strip do not need it.
        const run_result top = run_boxcarve({"-format", "pnm", "-height", "8", path});
        // Eight rows take up exactly the first two strips of 4. The run succeeds only if the third
        // is not read before it is needed.
        EXPECT_EQ(top.status, 0) << top.err;
    }
}

// A bad page among good ones takes the whole file of pages with it.
TEST(TiffCli, ABadPageLeavesNoFileOfPages)
{
    // Page 0 links to 1 and 1 links to 2; page 1 alone has a strip out of reach. The damage shows
    // only when its rows are read, by which time a good page has come before it.
    const std::string path = scratch_file(
        "bad-page.tif", hand_tiff({{.next = 1}, {.next = 2, .strip_offset_shift = 9000}, {}}));
    const std::string dir = fresh_scratch_dir("bad-page");
    const run_result r = run_boxcarve({"-all", "-output", dir + "/pages.tif", path});
    EXPECT_EQ(r.status, 1);
    // Images are counted from 0, so the second page is image 1, as with the names made from
    // {image}.
    EXPECT_NE(r.err.find("image 1 of " + quoted(path)), std::string::npos) << r.err;
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{});
}

// libtiff notices a directory seen before, which ends the pages.
TEST(TiffCli, ALoopOfDirectoriesEndsThePages)
{
    struct loop {
        const char* name;
        std::vector<hand_page> pages;
        std::size_t count;
    };
    // count is the number of different directories reached. In the last case the pages run 0, 1, 2
    // and then back to 1, which has been seen, so there are 3.
    const loop loops[] = {
        {"to itself", {{.next = 0}}, 1},
        {"to the first", {{.next = 1}, {.next = 0}}, 2},
        {"to the second", {{.next = 1}, {.next = 2}, {.next = 1}}, 3},
    };
    for (const loop& l : loops) {
        const std::string path = scratch_file("loop.tif", hand_tiff(l.pages));
        // Without a time limit a tool that followed the loop for ever would hang the whole test
        // run; with it, timed_out makes that a plain failure.
        const run_result r = run_tool({.argv = tool_argv({"-all", "-format", "pnm", path}),
                                       .time_limit = std::chrono::seconds(20)});
        EXPECT_FALSE(r.timed_out) << l.name;
        EXPECT_EQ(r.status, 0) << l.name << ": " << r.err;
        EXPECT_EQ(split_images(r.out).size(), l.count) << l.name;
        const std::string dir = fresh_scratch_dir("loop");
        const run_result file =
            run_tool({.argv = tool_argv({"-all", "-output", dir + "/pages.tif", path}),
                      .time_limit = std::chrono::seconds(20)});
        EXPECT_EQ(file.status, 0) << l.name << ": " << file.err;
        // The file exists only after a successful run, and reading a missing one would throw and
        // hide the loops still to be tried.
        if (file.status == 0) {
            EXPECT_EQ(read_tiff(dir + "/pages.tif").size(), l.count) << l.name;
        }
    }
}

// ---- other programs read what the tool writes ----

struct peer_case {
    const char* name;
    tiff_page page;
    const char* compress;
};

// Schemes and depths that tifffile decodes without imagecodecs, which
// Debian does not package: no LZW, zstd or depths other than 1, 8 and 16;
// contiguous samples, as vips 8.14 misplaces the rows of separate 16-bit
// planes in strips, whoever writes them.
std::vector<peer_case> peer_cases()
{
    return {
        {"8-bit gray, deflate", page_of(gray(8), 1), "deflate"},
        {"16-bit RGB, deflate", page_of(samples(PHOTOMETRIC_RGB, 16, 3), 2), "deflate"},
        {"8-bit RGB and alpha, packbits, tiles",
         page_of(tiled(samples(PHOTOMETRIC_RGB, 8, 4, {unassociated})), 3), "packbits"},
        {"16-bit gray and alpha, none",
         page_of(samples(PHOTOMETRIC_MINISBLACK, 16, 2, {unassociated}), 4), "none"},
    };
}

// Cuts each case's page into a TIFF by the tool; returns the file's path.
std::string tool_cut(const peer_case& c)
{
    // The source and the output have the same names for each case, so a caller has to read the
    // result before asking for the next. The window of 30 x 20 at 2, 1 is repeated in the crop of
    // both tests below and has to be changed in the three places together.
    const std::string source = write_tiff("peer-source.tif", c.page);
    const std::string out = scratch_root() + "/peer.tif";
    const run_result r = run_boxcarve({"-left", "2", "-top", "1", "-width", "30", "-height", "20",
                                       "-compress", c.compress, "-output", out, source});
    if (r.status != 0)
        throw std::runtime_error(c.name + ": "s + r.err);
    return out;
}

// Samples of 8 or 16 bits from raw bytes; 16-bit ones big-endian when
// big, else little-endian.
std::vector<std::uint32_t> raw_samples(const std::string& bytes, bool wide, bool big)
{
    std::vector<std::uint32_t> out;
    // For 16-bit samples the condition asks for a second byte, so an odd byte at the end is left
    // out and not read past. The shorter result then differs from the expected samples.
    for (std::size_t i = 0; i + (wide ? 1 : 0) < bytes.size(); i += wide ? 2 : 1) {
        // A plain char may be signed, and a byte such as 0x80 would turn into a huge unsigned
        // number without the cast.
        const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
        if (!wide) {
            out.push_back(a);
            continue;
        }
        const std::uint32_t b = static_cast<unsigned char>(bytes[i + 1]);
        // For the bytes 0x12 and 0x34 big-endian gives 0x1234 and little-endian 0x3412.
        out.push_back(big ? a << 8 | b : b << 8 | a);
    }
    return out;
}

TEST(TiffCli, VipsReadsTheTiffsItWrites)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs vips, a program of the host, which a Windows program cannot start";
#endif
    if (!have_program("vips"))
        GTEST_SKIP() << "needs vips (libvips-tools)";
    for (const peer_case& c : peer_cases()) {
        const std::string tif = tool_cut(c);
        const std::string raw = scratch_root() + "/peer.raw";
        const run_result saved = run_command({"vips", "rawsave", tif, raw});
        ASSERT_EQ(saved.status, 0) << c.name << ": " << saved.err;
        // vips writes 16-bit samples in the order of the machine it runs on.
        const std::string bytes = slurp(raw);
        const std::vector<std::uint32_t> want = crop(c.page, 2, 1, 30, 20);
        // The order is not known here, so either is accepted, but the whole image has to match in
        // one of them. For 8-bit pages the order has no effect and both readings are the same.
        EXPECT_TRUE(raw_samples(bytes, c.page.bits == 16, false) == want ||
                    raw_samples(bytes, c.page.bits == 16, true) == want)
            << c.name;
    }
}

// A Python that has tifffile, or empty.
std::string python_with_tifffile()
{
    // The Python found first on the path may be one without the module while the system's own has
    // it, so both are tried by really importing it.
    for (const char* python : {"python3", "/usr/bin/python3"})
        if (run_command({python, "-c", "import tifffile"}).status == 0)
            return python;
    return "";
}

TEST(TiffCli, TifffileReadsTheTiffsItWrites)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs tifffile, of Python on the host, which a Windows program cannot start";
#endif
    const std::string python = python_with_tifffile();
    if (python.empty())
        GTEST_SKIP() << "needs tifffile (python3 -c 'import tifffile'; python3-tifffile)";
    // Writes the samples as 16-bit big-endian numbers whatever the page's depth, so a single
    // reading by raw_samples suits each case; 8-bit values keep their value and are not scaled.
    // Separate planes would come as plane, row, column and are turned so that the samples of a
    // pixel stand together.
    const std::string script = "import sys, tifffile\n"
                               "with tifffile.TiffFile(sys.argv[1]) as f:\n"
                               "    page = f.pages[0]\n"
                               "    a = page.asarray()\n"
                               "    if page.planarconfig == 2 and a.ndim == 3:\n"
                               "        a = a.transpose(1, 2, 0)\n"
                               "    sys.stdout.buffer.write(a.astype('>u2').tobytes())\n";
    for (const peer_case& c : peer_cases()) {
        const std::string tif = tool_cut(c);
        const run_result r = run_command({python, "-c", script, tif});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        // Both flags are set because the script fixes the format, unlike the vips test, where the
        // depth and the machine decide it.
        EXPECT_EQ(raw_samples(r.out, true, true), crop(c.page, 2, 1, 30, 20)) << c.name;
    }
}

} // namespace
