// The TIFF codec's reading: known samples written by libtiff in every
// layout read back in both forms through rectangles, the refusals, pages,
// malformed files, padding, and the corpus against its manifest.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "pam_header.h"
#include "pnm_header.h"
#include "support/child_run.h"
#include "support/corpus_manifest.h"
#include "support/run_tool.h"
#include "tiff_codec.h"

namespace {

using namespace std::string_literals;

std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1103515245u + 12345u;
    return *seed >> 8;
}

// A page's layout as written.
struct layout {
    const char* name;
    int bits;
    int photometric;
    int extra; // 0 none, else the ExtraSamples value of the one alpha
    int planar;
    bool tiled;
    int compression;
    int predictor;
    const char* mode; // TIFFOpen's: byte order and BigTIFF
};

int colours(int photometric)
{
    return photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3
           : photometric == PHOTOMETRIC_SEPARATED                             ? 4
                                                                              : 1;
}

// Known samples: pixel (x, y)'s sample s at v[(y * cols + x) * spp + s].
struct known {
    int cols = 0, rows = 0, spp = 1;
    layout l{};
    std::vector<std::uint32_t> v;
    std::vector<std::uint16_t> colormap;

    std::uint32_t at(int x, int y, int s) const
    {
        return v[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) * std::size_t(spp) +
                 std::size_t(s)];
    }
};

known random_page(const layout& l, int cols, int rows, std::uint32_t seed)
{
    known k;
    k.cols = cols, k.rows = rows, k.l = l;
    k.spp = colours(l.photometric) + (l.extra ? 1 : 0);
    const std::uint32_t full = (1u << l.bits) - 1;
    for (std::size_t i = 0; i < std::size_t(cols) * std::size_t(rows) * std::size_t(k.spp); ++i)
        k.v.push_back(next_random(&seed) % (full + 1));
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        // Small palettes of bytes (maxval 255 in the PNM form), the 8-bit
        // one of full 16-bit entries (65535).
        for (std::size_t i = 0; i < 3 * (std::size_t(1) << l.bits); ++i)
            k.colormap.push_back(static_cast<std::uint16_t>(
                l.bits <= 4 ? 257 * (next_random(&seed) % 256) : next_random(&seed) % 65536));
    }
    return k;
}

// A row's samples packed as libtiff takes them: bytes at 8 bits, words in
// the machine's order at 16, else bits, the most significant first.
std::string pack(const std::vector<std::uint32_t>& values, int bits)
{
    std::string out;
    if (bits == 8) {
        for (std::uint32_t v : values)
            out += char(v);
        return out;
    }
    if (bits == 16) {
        for (std::uint32_t v : values) {
            const std::uint16_t w = static_cast<std::uint16_t>(v);
            out.append(reinterpret_cast<const char*>(&w), 2);
        }
        return out;
    }
    out.assign((values.size() * std::size_t(bits) + 7) / 8, '\0');
    std::size_t bit = 0;
    for (std::uint32_t v : values)
        for (int b = bits - 1; b >= 0; --b, ++bit)
            if ((v >> b) & 1)
                out[bit / 8] = char(out[bit / 8] | (0x80 >> (bit % 8)));
    return out;
}

// The packed row y of columns x0.. (width pixels, 0 past the image) of
// one plane (-1: every sample).
std::string row_bytes(const known& k, int y, int x0, int width, int plane)
{
    std::vector<std::uint32_t> values;
    for (int x = x0; x < x0 + width; ++x)
        for (int s = 0; s < k.spp; ++s)
            if (plane < 0 || s == plane)
                values.push_back(x < k.cols && y < k.rows ? k.at(x, y, s) : 0);
    return pack(values, k.l.bits);
}

constexpr int rows_per_strip = 5;
constexpr int tile_side = 16;

void set_fields(TIFF* t, const known& k)
{
    const layout& l = k.l;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(k.cols));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(k.rows));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.predictor != 1)
        TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    if (l.extra) {
        const std::uint16_t kind = static_cast<std::uint16_t>(l.extra);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile_side);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile_side);
    } else
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (!k.colormap.empty()) {
        const std::size_t n = std::size_t(1) << l.bits;
        TIFFSetField(t, TIFFTAG_COLORMAP, k.colormap.data(), k.colormap.data() + n,
                     k.colormap.data() + 2 * n);
    }
}

void write_samples(TIFF* t, const known& k)
{
    const int planes = k.l.planar == PLANARCONFIG_SEPARATE ? k.spp : 1;
    for (int p = 0; p < planes; ++p) {
        const int plane = planes == 1 ? -1 : p;
        if (!k.l.tiled) {
            for (int y0 = 0; y0 < k.rows; y0 += rows_per_strip) {
                std::string strip;
                for (int y = y0; y < std::min(k.rows, y0 + rows_per_strip); ++y)
                    strip += row_bytes(k, y, 0, k.cols, plane);
                if (TIFFWriteEncodedStrip(t,
                                          TIFFComputeStrip(t, std::uint32_t(y0), std::uint16_t(p)),
                                          strip.data(), tmsize_t(strip.size())) < 0)
                    throw std::runtime_error("cannot write a strip");
            }
            continue;
        }
        for (int y0 = 0; y0 < k.rows; y0 += tile_side)
            for (int x0 = 0; x0 < k.cols; x0 += tile_side) {
                std::string tile;
                for (int y = y0; y < y0 + tile_side; ++y)
                    tile += row_bytes(k, y, x0, tile_side, plane);
                const std::uint32_t index =
                    TIFFComputeTile(t, std::uint32_t(x0), std::uint32_t(y0), 0, std::uint16_t(p));
                if (TIFFWriteEncodedTile(t, index, tile.data(), tmsize_t(tile.size())) < 0)
                    throw std::runtime_error("cannot write a tile");
            }
    }
}

// Writes the pages to a new scratch file; extra() sets more fields.
std::string write_tiff(const std::string& name, const std::vector<known>& pages,
                       void (*extra)(TIFF*) = nullptr)
{
    const std::string path = scratch_file(name, "");
    TIFF* t = TIFFOpen(path.c_str(), pages[0].l.mode);
    if (!t)
        throw std::runtime_error("cannot open " + path);
    for (const known& k : pages) {
        set_fields(t, k);
        if (extra)
            extra(t);
        write_samples(t, k);
        if (!TIFFWriteDirectory(t))
            throw std::runtime_error("cannot write a directory");
    }
    TIFFClose(t);
    return path;
}

struct rect {
    int first_row = 0, last_row = -1, first_col = 0, last_col = -1; // -1: the image's last
};

pm_stream* open_as(const std::string& path, const std::string& name)
{
    pm_stream* s = pm_openr(path.c_str());
    s->name = "'" + name + "'";
    return s;
}

// The samples of the rows read (every step-th of the rectangle), each a
// number, a PBM pixel 1 for black.
std::vector<std::uint32_t> read_rect(tiff_reading* reading, const image_info& image, bool pnm_form,
                                     rect r, int step = 1)
{
    if (r.last_row < 0)
        r.last_row = image.rows - 1;
    if (r.last_col < 0)
        r.last_col = image.cols - 1;
    tiff_read_plan(reading, pnm_form, r.first_row, r.last_row, r.first_col, r.last_col);
    const std::size_t n = std::size_t(r.last_col - r.first_col + 1);
    const bool bits = pnm_form && image.format == RPBM_FORMAT;
    const std::size_t per_pixel =
        pnm_form ? std::size_t(image.depth) : std::size_t(tiff_form_depth(image.tiff));
    const bool wide = (pnm_form ? image.maxval : tiff_form_maxval(image.tiff)) > 255;
    std::vector<std::uint32_t> out;
    for (int y = r.first_row; y <= r.last_row; y += step) {
        std::int64_t offset = 0;
        const unsigned char* p = tiff_read_row(reading, y, &offset);
        if (bits) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t b = std::size_t(offset) + i;
                out.push_back((p[b / 8] >> (7 - b % 8)) & 1);
            }
            continue;
        }
        for (std::size_t i = 0; i < n * per_pixel; ++i)
            out.push_back(wide ? std::uint32_t(p[2 * i]) << 8 | p[2 * i + 1] : p[i]);
    }
    tiff_read_end(reading);
    return out;
}

struct decoded {
    image_info image;
    std::vector<std::uint32_t> samples;
};

decoded decode(const std::string& path, bool pnm_form, rect r = {}, int step = 1)
{
    pm_stream* s = open_as(path, path.substr(path.rfind('/') + 1));
    decoded d;
    tiff_reading* reading = tiff_read_start(s, &d.image, false);
    d.samples = read_rect(reading, d.image, pnm_form, r, step);
    tiff_read_close(s);
    pm_close(s);
    return d;
}

bool palette_of_bytes(const known& k)
{
    for (std::uint16_t v : k.colormap)
        if (v % 257 != 0)
            return false;
    return true;
}

// What the forms must hold, by the mapping.
std::vector<std::uint32_t> expected(const known& k, bool pnm_form, rect r, int step = 1)
{
    if (r.last_row < 0)
        r.last_row = k.rows - 1;
    if (r.last_col < 0)
        r.last_col = k.cols - 1;
    const layout& l = k.l;
    const std::uint32_t full = (1u << l.bits) - 1;
    std::vector<std::uint32_t> out;
    for (int y = r.first_row; y <= r.last_row; y += step)
        for (int x = r.first_col; x <= r.last_col; ++x) {
            if (!pnm_form) {
                for (int s = 0; s < k.spp; ++s)
                    out.push_back(k.at(x, y, s));
                continue;
            }
            const std::uint32_t v = k.at(x, y, 0);
            if (l.photometric == PHOTOMETRIC_PALETTE) {
                const std::size_t n = std::size_t(1) << l.bits;
                for (std::size_t j = 0; j < 3; ++j) {
                    const std::uint16_t e = k.colormap[j * n + v];
                    out.push_back(palette_of_bytes(k) ? e / 257u : e);
                }
                continue;
            }
            const bool gray =
                l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK;
            if (gray && l.bits == 1 && !l.extra) {
                out.push_back(l.photometric == PHOTOMETRIC_MINISWHITE ? v : 1 - v);
                continue;
            }
            out.push_back(l.photometric == PHOTOMETRIC_MINISWHITE ? full - v : v);
            for (int s = 1; s < k.spp; ++s)
                out.push_back(k.at(x, y, s));
        }
    return out;
}

constexpr int none = COMPRESSION_NONE, packbits = COMPRESSION_PACKBITS, lzw = COMPRESSION_LZW,
              deflate = COMPRESSION_ADOBE_DEFLATE, zstd = COMPRESSION_ZSTD, lzma = COMPRESSION_LZMA;
constexpr int white = PHOTOMETRIC_MINISWHITE, black = PHOTOMETRIC_MINISBLACK, rgb = PHOTOMETRIC_RGB,
              palette = PHOTOMETRIC_PALETTE, cmyk = PHOTOMETRIC_SEPARATED;
constexpr int contig = PLANARCONFIG_CONTIG, separate = PLANARCONFIG_SEPARATE;

const layout layouts[] = {
    {"bitmap black strips", 1, black, 0, contig, false, none, 1, "w"},
    {"bitmap white strips packbits", 1, white, 0, contig, false, packbits, 1, "wb"},
    {"bitmap white tiles lzw", 1, white, 0, contig, true, lzw, 1, "wl"},
    {"bitmap with alpha", 1, black, 2, contig, false, deflate, 1, "w"},
    {"gray 2 bits", 2, black, 0, contig, false, lzw, 1, "wb"},
    {"gray 4 bits white tiles", 4, white, 0, contig, true, deflate, 1, "w8"},
    {"gray 8 none", 8, black, 0, contig, false, none, 1, "wl"},
    {"gray 8 white", 8, white, 0, contig, false, none, 1, "wb"},
    {"gray 8 tiles none", 8, black, 0, contig, true, none, 1, "wb8"},
    {"gray 12 lzw", 12, black, 0, contig, false, lzw, 1, "wb"},
    {"gray 12 white tiles", 12, white, 1, contig, true, zstd, 1, "wl"},
    {"gray 16 none little", 16, black, 0, contig, false, none, 1, "wl"},
    {"gray 16 none big tiles", 16, black, 0, contig, true, none, 1, "wb"},
    {"gray 16 deflate predictor", 16, black, 0, contig, false, deflate, 2, "wb"},
    {"gray alpha separate", 8, black, 1, separate, false, packbits, 1, "w"},
    {"rgb 8 none", 8, rgb, 0, contig, false, none, 1, "w"},
    {"rgb 8 lzw predictor", 8, rgb, 0, contig, false, lzw, 2, "wb"},
    {"rgb 8 zstd predictor tiles", 8, rgb, 0, contig, true, zstd, 2, "w8"},
    {"rgb 8 lzma", 8, rgb, 0, contig, false, lzma, 1, "wl"},
    {"rgb 8 lzma predictor tiles", 8, rgb, 0, contig, true, lzma, 2, "wb"},
    {"rgb 8 separate tiles", 8, rgb, 0, separate, true, deflate, 1, "w"},
    {"rgb 16 separate big", 16, rgb, 0, separate, false, none, 1, "wb"},
    {"rgb 16 alpha tiles predictor", 16, rgb, 2, contig, true, deflate, 2, "wl8"},
    {"rgb 4 bits alpha separate", 4, rgb, 2, separate, false, lzw, 1, "w"},
    {"rgba 8 none", 8, rgb, 1, contig, false, none, 1, "wb"},
    {"palette 1", 1, palette, 0, contig, false, none, 1, "w"},
    {"palette 4 tiles", 4, palette, 0, contig, true, packbits, 1, "wb"},
    {"palette 8 lzw", 8, palette, 0, contig, false, lzw, 1, "w"},
    {"cmyk 8", 8, cmyk, 0, contig, false, none, 1, "w"},
    {"cmyk 16 alpha separate tiles", 16, cmyk, 2, separate, true, lzw, 1, "wb8"},
};

const rect rects[] = {
    {},               // the whole page
    {2, 9, 3, 12},    // starting inside a byte of 1-bit rows
    {0, 28, 36, 36},  // the last column
    {28, 28, 0, 36},  // the last row
    {13, 13, 17, 17}, // a pixel
    {4, 20, 15, 33},  // across tiles and strips
};

TEST(TiffRead, EveryLayoutInBothFormsThroughRectangles)
{
    std::uint32_t seed = 11;
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        if (!TIFFIsCODECConfigured(std::uint16_t(l.compression))) {
            ADD_FAILURE() << "libtiff lacks compression " << l.compression;
            continue;
        }
        const known k = random_page(l, 37, 29, seed++);
        const std::string path = write_tiff("page.tif", {k});
        for (const rect& r : rects)
            for (bool pnm_form : {true, false}) {
                SCOPED_TRACE(std::to_string(r.first_row) + ".." + std::to_string(r.last_row) +
                             " x " + std::to_string(r.first_col) + ".." +
                             std::to_string(r.last_col) + (pnm_form ? " PNM" : " TIFF"));
                EXPECT_EQ(decode(path, pnm_form, r).samples, expected(k, pnm_form, r));
            }
        // Rows skipped inside the plan: every third.
        EXPECT_EQ(decode(path, true, {1, 27, 5, 30}, 3).samples,
                  expected(k, true, {1, 27, 5, 30}, 3));
    }
}

TEST(TiffRead, TheViewAndTheFactsFollowTheLayout)
{
    struct view_case {
        layout l;
        int format, depth;
        std::uint32_t maxval;
        const char* tupltype;
    };
    const view_case table[] = {
        {layouts[0], RPBM_FORMAT, 1, 1, ""},
        {layouts[3], PAM_FORMAT, 2, 1, "GRAYSCALE_ALPHA"},
        {layouts[9], RPGM_FORMAT, 1, 4095, ""},
        {layouts[15], RPPM_FORMAT, 3, 255, ""},
        {layouts[22], PAM_FORMAT, 4, 65535, "RGB_ALPHA"},
        {layouts[26], RPPM_FORMAT, 3, 255, ""},
        {layouts[27], RPPM_FORMAT, 3, 65535, ""},
        {layouts[28], PAM_FORMAT, 4, 255, "CMYK"},
        {layouts[29], PAM_FORMAT, 5, 65535, "CMYK_ALPHA"},
    };
    for (const view_case& c : table) {
        SCOPED_TRACE(c.l.name);
        const known k = random_page(c.l, 20, 18, 5);
        const decoded d = decode(write_tiff("view.tif", {k}), true, {0, 0, 0, 0});
        EXPECT_EQ(d.image.format, c.format);
        EXPECT_EQ(d.image.depth, c.depth);
        EXPECT_EQ(d.image.maxval, c.maxval);
        EXPECT_EQ(d.image.tupltype, c.tupltype);
        EXPECT_EQ(d.image.file, TIFF_FORMAT);
        const tiff_facts& f = d.image.tiff;
        EXPECT_EQ(f.bits, c.l.bits);
        EXPECT_EQ(f.samples, k.spp);
        EXPECT_EQ(f.extra, c.l.extra ? 1 : 0);
        EXPECT_EQ(f.associated, c.l.extra == 1);
        EXPECT_EQ(f.planar, c.l.planar);
        EXPECT_EQ(f.tiled, c.l.tiled);
        EXPECT_EQ(f.compression, c.l.compression);
        EXPECT_EQ(f.predictor, c.l.predictor);
        // libtiff writes the machine's byte order unless told.
        const std::string mode = c.l.mode;
        const bool big = mode.find('b') != std::string::npos ||
                         (mode.find('l') == std::string::npos &&
                          std::endian::native == std::endian::big);
        EXPECT_EQ(f.big_endian, big);
        EXPECT_EQ(f.big_tiff, std::string(c.l.mode).find('8') != std::string::npos);
        EXPECT_EQ(f.colormap, k.colormap);
    }
}

void describe_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "a test page");
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    static const unsigned char icc[5] = {1, 2, 3, 4, 5};
    TIFFSetField(t, TIFFTAG_ICCPROFILE, 5u, icc);
    static const TIFFFieldInfo geo[] = {
        {33550, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("ModelPixelScale")},
        {34737, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_ASCII, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("GeoAsciiParams")},
        {50000, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("Private")},
    };
    TIFFMergeFieldInfo(t, geo, 3);
    static const double scale[3] = {0.5, 0.25, 0};
    TIFFSetField(t, 33550, 3u, scale);
    TIFFSetField(t, 34737, 7u, "WGS84|");
    static const std::uint32_t secret[2] = {7, 8};
    TIFFSetField(t, 50000, 2u, secret);
}

TEST(TiffRead, TagsToCopyAndPrivateTagsDropped)
{
    const known k = random_page(layouts[16], 8, 6, 3);
    const decoded d = decode(write_tiff("tags.tif", {k}, describe_fields), true);
    const tiff_facts& f = d.image.tiff;
    std::vector<std::uint32_t> tags;
    for (const tiff_tag& t : f.tags)
        tags.push_back(t.tag);
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{270, 282, 283, 296, 33550, 34675, 34737}));
    EXPECT_EQ(std::string(f.tags[0].data.begin(), f.tags[0].data.end()), "a test page"s + '\0');
    EXPECT_EQ(f.tags[0].type, TIFF_ASCII);
    float x = 0;
    std::memcpy(&x, f.tags[1].data.data(), 4);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(f.tags[1].type, TIFF_RATIONAL);
    double scale[3] = {};
    ASSERT_EQ(f.tags[4].data.size(), sizeof scale);
    std::memcpy(scale, f.tags[4].data.data(), sizeof scale);
    EXPECT_EQ(scale[0], 0.5);
    EXPECT_EQ(scale[1], 0.25);
    EXPECT_EQ(f.tags[4].count, 3u);
    EXPECT_EQ(f.tags[4].type, TIFF_DOUBLE);
    EXPECT_EQ(f.tags[5].data, (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    EXPECT_EQ(std::string(f.tags[6].data.begin(), f.tags[6].data.end()), "WGS84|"s + '\0');
    EXPECT_EQ(f.dropped, (std::vector<std::uint32_t>{50000}));
    EXPECT_EQ(tiff_dropped_tags(f), "50000");
    EXPECT_EQ(tiff_describe(f),
              "strips of 5 rows, LZW with horizontal differencing, RGB, 8 bits a sample, "
              "contiguous, big-endian");
}

TEST(TiffRead, DescribeSaysTilesPlanesAndBigTiff)
{
    const known k = random_page(layouts[29], 20, 18, 5);
    const decoded d = decode(write_tiff("describe.tif", {k}), false, {0, 0, 0, 0});
    EXPECT_EQ(tiff_describe(d.image.tiff),
              "tiles of 16 x 16, LZW, CMYK with alpha, 16 bits a sample, separate planes, "
              "big-endian BigTIFF");
    tiff_facts f;
    f.dropped = {42112, 50000};
    EXPECT_EQ(tiff_dropped_tags(f), "GDAL_METADATA (42112), 50000");
}

TEST(TiffRead, JpegYCbCrComesAsRgbOfEightBits)
{
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG))
        GTEST_SKIP() << "needs libtiff's JPEG codec";
    layout l{"ycbcr", 8, rgb, 0, contig, false, COMPRESSION_JPEG, 1, "w"};
    for (bool tiled : {false, true}) {
        l.tiled = tiled;
        known k = random_page(l, 40, 35, 1);
        for (int y = 0; y < k.rows; ++y) // smooth, which JPEG keeps closely
            for (int x = 0; x < k.cols; ++x)
                for (int s = 0; s < 3; ++s)
                    k.v[(std::size_t(y) * 40 + std::size_t(x)) * 3 + std::size_t(s)] =
                        std::uint32_t(20 + 2 * x + 2 * y + 20 * s);
        const std::string path = scratch_file("ycbcr.tif", "");
        TIFF* t = TIFFOpen(path.c_str(), "w");
        set_fields(t, k);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
        if (tiled) {
            write_samples(t, k);
        } else {
            for (int y = 0; y < k.rows; ++y) {
                std::string row = row_bytes(k, y, 0, k.cols, -1);
                ASSERT_GE(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 0);
            }
        }
        TIFFClose(t);
        for (bool pnm_form : {true, false}) {
            const rect r{3, 30, 5, 38};
            const decoded d = decode(path, pnm_form, r);
            EXPECT_EQ(d.image.format, RPPM_FORMAT);
            EXPECT_EQ(d.image.maxval, 255u);
            const std::vector<std::uint32_t> want = expected(k, false, r);
            ASSERT_EQ(d.samples.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_LE(std::abs(int(d.samples[i]) - int(want[i])), 12) << "sample " << i;
        }
    }
}

TEST(TiffRead, PagesOneAfterAnother)
{
    std::vector<known> pages = {random_page(layouts[6], 9, 7, 1), random_page(layouts[6], 5, 12, 2),
                                random_page(layouts[6], 3, 3, 3)};
    pages[1].l = layouts[7];
    pages[2].l = layouts[9];
    const std::string path = write_tiff("pages.tif", pages);
    pm_stream* s = open_as(path, "pages.tif");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        image_info image;
        tiff_reading* r = tiff_read_start(s, &image, false);
        EXPECT_TRUE(tiff_is_open(s));
        EXPECT_EQ(image.cols, pages[i].cols);
        EXPECT_EQ(read_rect(r, image, true, {}), expected(pages[i], true, {}));
        EXPECT_EQ(tiff_next_page(s), i + 1 < pages.size());
    }
    tiff_read_close(s);
    EXPECT_FALSE(tiff_is_open(s));
    pm_close(s);
}

TEST(TiffRead, ATiffAfterOtherBytesCountsItsOffsetsFromItsStart)
{
    const known k = random_page(layouts[11], 9, 7, 4);
    const known c = random_page(layouts[17], 20, 18, 5);
    for (const known* page : {&k, &c}) {
        const std::string tiff = slurp(write_tiff("inner.tif", {*page}));
        const std::string path = scratch_file("outer.tif", "PREFIX" + tiff);
        pm_stream* s = open_as(path, "outer.tif");
        for (int i = 0; i < 6; ++i)
            pm_getc(s);
        image_info image;
        tiff_reading* r = tiff_read_start(s, &image, false);
        EXPECT_EQ(read_rect(r, image, false, {1, 5, 2, 7}), expected(*page, false, {1, 5, 2, 7}));
        tiff_read_close(s);
        pm_close(s);
    }
}

TEST(TiffRead, AStripTooBigToHoldWholeIsReadAScanlineAtATime)
{
    // 18 MB in one deflate strip, which the reading never holds at once.
    const int cols = 6000, rows = 3000;
    auto sample = [](int x, int y) { return std::uint32_t(x * 7 + y * 13) % 251; };
    const std::string path = scratch_file("big.tif", "");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    known k;
    k.cols = cols, k.rows = rows;
    k.l = layouts[6];
    k.l.compression = deflate;
    set_fields(t, k);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::string row(cols, '\0');
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x)
            row[std::size_t(x)] = char(sample(x, y));
        ASSERT_GE(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 0);
    }
    TIFFClose(t);
    const rect r{1500, 2990, 5990, 5999};
    const decoded d = decode(path, true, r, 7);
    std::vector<std::uint32_t> want;
    for (int y = r.first_row; y <= r.last_row; y += 7)
        for (int x = r.first_col; x <= r.last_col; ++x)
            want.push_back(sample(x, y));
    EXPECT_EQ(d.samples, want);
}

// ---- refusals and malformed files ----

// Reads every row of the file as bad.tif in a child (from a pipe when
// piped), every page; returns the child's end.
child_result read_bad(const std::string& bytes, bool piped = false)
{
    const std::string path = scratch_file("bad.tif", bytes);
    return run_in_child([&] {
        pm_stream* s = nullptr;
        if (piped) {
            int fds[2];
            if (pipe(fds) != 0)
                std::exit(3);
            if (fork() == 0) {
                close(fds[0]);
                if (write(fds[1], bytes.data(), bytes.size()) < 0)
                    _exit(4);
                _exit(0);
            }
            close(fds[1]);
            s = open_as("/dev/fd/" + std::to_string(fds[0]), "bad.tif");
        } else
            s = open_as(path, "bad.tif");
        do {
            image_info image;
            tiff_reading* r = tiff_read_start(s, &image, false);
            read_rect(r, image, true, {});
        } while (tiff_next_page(s));
        tiff_read_close(s);
    });
}

void float_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
}
void signed_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
}
void logluv_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
}
void orientation_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);
}
void two_extra_fields(TIFF* t)
{
    static const std::uint16_t kinds[2] = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 2, kinds);
}
void unspecified_extra_fields(TIFF* t)
{
    static const std::uint16_t kind = EXTRASAMPLE_UNSPECIFIED;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
}
void inks_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK);
}
void deep_fields(TIFF* t)
{
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 24);
}

TEST(TiffRefusal, SamplesThatCannotBeReadExactlyNameTheTagAndValue)
{
    SKIP_WITHOUT_FORK();
    struct refusal {
        layout l;
        void (*fields)(TIFF*);
        std::string message;
    };
    const refusal table[] = {
        {layouts[6], float_fields,
         "'bad.tif' has SampleFormat 3 (IEEE floating point), which boxcarve does not read: it "
         "reads unsigned integer samples."},
        {layouts[6], signed_fields,
         "'bad.tif' has SampleFormat 2 (signed integer), which boxcarve does not read: it reads "
         "unsigned integer samples."},
        {layouts[11], logluv_fields,
         "'bad.tif' has PhotometricInterpretation 32845 (CIE LogLuv), which boxcarve does not "
         "read: it reads MinIsWhite (0), MinIsBlack (1), RGB (2), palette (3), separated (5) and "
         "YCbCr (6) images."},
        {layouts[6], orientation_fields,
         "'bad.tif' has Orientation 3 (bottom-right), which boxcarve does not turn: it reads "
         "top-left (1) images only."},
        {layouts[3], two_extra_fields,
         "'bad.tif' has 2 extra samples (ExtraSamples), which boxcarve does not read: it reads "
         "at most one, an alpha."},
        {layouts[14], unspecified_extra_fields,
         "'bad.tif' has ExtraSamples 0 (unspecified), which boxcarve does not read: its one "
         "extra sample must be an alpha, associated (1) or unassociated (2)."},
        {layouts[28], inks_fields,
         "'bad.tif' has InkSet 2, which boxcarve does not read: it reads separated images of "
         "CMYK inks (1)."},
        {layouts[6], deep_fields,
         "'bad.tif' has BitsPerSample 24, which boxcarve does not read: it reads 1 to 16 bits a "
         "sample."},
    };
    for (const refusal& c : table) {
        SCOPED_TRACE(c.message);
        const known k = random_page(c.l, 4, 3, 1);
        const std::string path = scratch_file("refused.tif", "");
        TIFF* t = TIFFOpen(path.c_str(), "w");
        set_fields(t, k);
        c.fields(t);
        const std::string strip(4096, '\0');
        TIFFWriteRawStrip(t, 0, const_cast<char*>(strip.data()), tmsize_t(strip.size()));
        TIFFClose(t);
        child_result r = read_bad(slurp(path));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    }
}

TEST(TiffRefusal, APipeIsRefusedSayingToGiveAFile)
{
    SKIP_WITHOUT_FORK();
    const known k = random_page(layouts[6], 4, 3, 1);
    child_result r = read_bad(slurp(write_tiff("piped.tif", {k})), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: 'bad.tif' holds a TIFF image, which is read by position: give it "
                     "as a file, not through a pipe.\n");
}

TEST(TiffRefusal, ABandTooLargeForMemoryNamesItsBytes)
{
    SKIP_WITHOUT_FORK();
    layout l = layouts[21];
    l.compression = lzw;
    known k = random_page(l, 1, 1, 1);
    k.cols = 100000, k.rows = 100000;
    const std::string path = scratch_file("huge.tif", "");
    TIFF* t = TIFFOpen(path.c_str(), "w8");
    set_fields(t, k);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 100000);
    const std::string strip(16, '\0');
    for (std::uint32_t i = 0; i < 3; ++i)
        TIFFWriteRawStrip(t, i, const_cast<char*>(strip.data()), tmsize_t(strip.size()));
    TIFFClose(t);
    child_result r = read_bad(slurp(path));
    EXPECT_EQ(r.status, 1);
    // A 32-bit libtiff cannot count the strip's bytes at all, and says so
    // while it reads the directory.
    if (sizeof(tmsize_t) < 8)
        EXPECT_EQ(r.err, "boxcarve: 'bad.tif' is not a valid TIFF image: integer overflow "
                         "(reading the directory of the first page).\n");
    else
        EXPECT_EQ(r.err, "boxcarve: 'bad.tif' needs 60000000000 bytes for a strip of rows 0 to "
                         "99999, more than can be had.\n");
}

// A fault must end the reading through pm_error, with one line naming the file.
void expect_clean_failure(const child_result& r)
{
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("boxcarve: 'bad.tif' ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(TiffMalformed, TruncatedAnywhereFailsCleanly)
{
    SKIP_WITHOUT_FORK();
    for (const layout& l : {layouts[15], layouts[17], layouts[1]}) {
        SCOPED_TRACE(l.name);
        const std::string whole = slurp(write_tiff("whole.tif", {random_page(l, 37, 29, 9)}));
        int failed = 0, cuts = 0;
        for (std::size_t cut = 0; cut < whole.size(); cut += 1 + cut / 13, ++cuts) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
            child_result r = read_bad(whole.substr(0, cut));
            // A cut through the last directory's pointer to the next one, or
            // past the end of the last compressed stream's data, may leave
            // all the page.
            if (r.status == 0)
                continue;
            ++failed;
            expect_clean_failure(r);
        }
        EXPECT_GT(failed, cuts * 9 / 10);
    }
}

// The classic little-endian directory entry of tag in bytes: its value's
// offset in bytes, for a count of one.
std::size_t entry_value(const std::string& bytes, std::uint16_t tag, std::size_t directory = 0)
{
    auto u16 = [&](std::size_t at) {
        return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::size_t at = u32(4);
    for (std::size_t d = 0; d < directory; ++d)
        at = u32(at + 2 + 12 * u16(at));
    for (std::size_t i = 0, n = u16(at); i < n; ++i)
        if (u16(at + 2 + 12 * i) == tag)
            return at + 2 + 12 * i + 8;
    throw std::runtime_error("no such tag");
}

std::size_t get32(const std::string& bytes, std::size_t at)
{
    std::size_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

std::string put32(std::string bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = char(v >> (8 * i));
    return bytes;
}

TEST(TiffMalformed, BadStripsAndTilesFailCleanly)
{
    SKIP_WITHOUT_FORK();
    layout one_strip = layouts[15];
    one_strip.mode = "wl";
    known k = random_page(one_strip, 6, 4, 2); // one strip of 5 rows
    const std::string plain = slurp(write_tiff("plain.tif", {k}));
    one_strip.compression = lzw;
    k.l = one_strip;
    const std::string packed = slurp(write_tiff("packed.tif", {k}));
    layout tiles = layouts[17];
    tiles.mode = "wl";
    const std::string tiled = slurp(write_tiff("tiled.tif", {random_page(tiles, 6, 4, 2)}));
    const std::uint32_t past = std::uint32_t(plain.size() + 100);
    struct bad {
        const char* name;
        std::string bytes;
    };
    const bad table[] = {
        {"offset past the end", put32(plain, entry_value(plain, 273), past)},
        {"compressed offset past the end", put32(packed, entry_value(packed, 273), past)},
        {"byte count huge", put32(packed, entry_value(packed, 279), 0xfffffff0u)},
        {"tile byte count 0", put32(tiled, entry_value(tiled, 325), 0)},
        {"tile byte count short", put32(tiled, entry_value(tiled, 325), 10)},
        {"tile byte count huge", put32(tiled, entry_value(tiled, 325), 0xfffffff0u)},
        {"tile offset past the end", put32(tiled, entry_value(tiled, 324), past)},
        {"tile width 0", put32(tiled, entry_value(tiled, 322), 0)},
        {"tile length 0", put32(tiled, entry_value(tiled, 323), 0)},
        {"not a TIFF", "II*\0"s + std::string(100, '\xff')},
    };
    for (const bad& c : table) {
        SCOPED_TRACE(c.name);
        expect_clean_failure(read_bad(c.bytes));
    }
    // libtiff mends the byte count of a page's one strip that is 0, or too
    // short for an uncompressed one, from the page's size.
    for (const std::string& mended :
         {put32(packed, entry_value(packed, 279), 0), put32(plain, entry_value(plain, 279), 10)}) {
        const std::string path = scratch_file("mended.tif", mended);
        EXPECT_EQ(decode(path, false).samples, expected(k, false, {}));
    }
}

TEST(TiffMalformed, OnlyTheStripsAndTilesOfThePlanAreRead)
{
    SKIP_WITHOUT_FORK();
    struct only {
        layout l;
        std::uint16_t offsets_tag;
        rect untouched, touched;
    };
    layout strips = layouts[16], tiles = layouts[17], plain = layouts[15];
    strips.mode = tiles.mode = plain.mode = "wl";
    const only table[] = {
        {strips, 273, {5, 28, 0, 36}, {4, 4, 0, 0}},
        {plain, 273, {5, 28, 0, 36}, {4, 4, 0, 0}},
        {tiles, 324, {0, 28, 16, 36}, {15, 15, 15, 15}},
    };
    for (const only& c : table) {
        SCOPED_TRACE(c.l.name);
        const known k = random_page(c.l, 37, 29, 8);
        std::string bytes = slurp(write_tiff("only.tif", {k}));
        // The first strip's or tile's offset, in the array the tag points to.
        const std::size_t array = get32(bytes, entry_value(bytes, c.offsets_tag));
        bytes = put32(bytes, array, std::uint32_t(bytes.size() + 1000));
        const std::string path = scratch_file("only.tif", bytes);
        EXPECT_EQ(decode(path, true, c.untouched).samples, expected(k, true, c.untouched));
        expect_clean_failure(read_bad(bytes));
        child_result r = run_in_child([&] { decode(path, false, c.touched); });
        EXPECT_EQ(r.status, 1) << r.err;
    }
}

TEST(TiffMalformed, ALoopOfDirectoriesEndsThePages)
{
    SKIP_WITHOUT_FORK();
    layout l = layouts[6];
    l.mode = "wl";
    const std::string two =
        slurp(write_tiff("two.tif", {random_page(l, 3, 2, 1), random_page(l, 4, 2, 2)}));
    auto next_pointer = [](const std::string& bytes, std::size_t directory) {
        std::size_t at = entry_value(bytes, 256, directory) - 8 - 2; // the first entry
        std::size_t entries_at = at;
        while (entries_at > 0) { // back to the count before the entries
            const std::size_t n = std::size_t(std::uint8_t(bytes[entries_at])) |
                                  std::size_t(std::uint8_t(bytes[entries_at + 1])) << 8;
            if (n > 0 && n < 40)
                break;
            --entries_at;
        }
        const std::size_t n = std::size_t(std::uint8_t(bytes[entries_at])) |
                              std::size_t(std::uint8_t(bytes[entries_at + 1])) << 8;
        return std::pair<std::size_t, std::size_t>{entries_at, entries_at + 2 + 12 * n};
    };
    const auto [first, first_next] = next_pointer(two, 0);
    const auto [second, second_next] = next_pointer(two, 1);
    struct loop {
        const char* name;
        std::string bytes;
        int pages;
    };
    const loop table[] = {
        {"back to the first", put32(two, second_next, std::uint32_t(first)), 2},
        {"to itself", put32(two, first_next, std::uint32_t(first)), 1},
    };
    for (const loop& c : table) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch_file("loop.tif", c.bytes);
        child_result r = run_in_child([&] {
            pm_stream* s = open_as(path, "loop.tif");
            int pages = 0;
            do {
                image_info image;
                tiff_reading* reading = tiff_read_start(s, &image, false);
                read_rect(reading, image, true, {});
                ++pages;
            } while (tiff_next_page(s));
            std::exit(pages == c.pages ? 0 : 10 + pages);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    (void)second;
}

// ---- padding ----

TEST(TiffPadding, ZeroOrTheColourInThePagesPhotometric)
{
    const pm_colour red{255, 0, 0, 8, false};
    const pm_colour gray{0x80, 0x80, 0x80, 8, false};
    const pm_colour clear{0, 0, 0, 8, true};
    struct padding_case {
        layout l;
        const pm_colour* colour;
        std::vector<std::uint32_t> samples;
    };
    const padding_case table[] = {
        {layouts[6], nullptr, {0}},
        {layouts[7], &gray, {255 - 128}},
        {layouts[0], &gray, {1}}, // white, as the PBM view decides
        {layouts[1], &gray, {0}}, // MinIsWhite: white is 0
        {layouts[15], &red, {255, 0, 0}},
        {layouts[22], &red, {65535, 0, 0, 65535}},
        {layouts[22], &clear, {0, 0, 0, 0}},
        {layouts[28], nullptr, {0, 0, 0, 0}},
        {layouts[14], &gray, {128, 255}},
    };
    for (const padding_case& c : table) {
        SCOPED_TRACE(c.l.name);
        tiff_facts f;
        f.photometric = c.l.photometric;
        f.bits = c.l.bits;
        f.extra = c.l.extra ? 1 : 0;
        f.samples = colours(c.l.photometric) + f.extra;
        EXPECT_EQ(tiff_padding_samples(f, c.colour, "'x.tif'"), c.samples);
    }
    tiff_facts p;
    p.photometric = PHOTOMETRIC_PALETTE;
    p.bits = 2;
    p.colormap = {0, 257 * 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tiff_padding_samples(p, &red, "'x.tif'"), std::vector<std::uint32_t>{1});
}

TEST(TiffPadding, RefusalsNameTheColourAndWhere)
{
    SKIP_WITHOUT_FORK();
    const pm_colour red{255, 0, 0, 8, false};
    const pm_colour clear{0, 0, 0, 8, true};
    tiff_facts gray;
    tiff_facts p;
    p.photometric = PHOTOMETRIC_PALETTE;
    p.bits = 1;
    p.colormap = {0, 0, 0, 0, 0, 0};
    tiff_facts c;
    c.photometric = PHOTOMETRIC_SEPARATED;
    c.samples = 4;
    struct refusal {
        tiff_facts f;
        const pm_colour* colour;
        std::string message;
    };
    const refusal table[] = {
        {gray, &clear,
         "-padcolor cannot make the padding of 'x.tif' transparent: it has no alpha (an extra "
         "sample with ExtraSamples 1 or 2)."},
        {p, &red,
         "-padcolor cannot pad 'x.tif' with #ff0000: its palette of 2 colours has no such "
         "entry."},
        {c, &red,
         "-padcolor cannot colour the padding of 'x.tif': it is a CMYK image, whose inks have no "
         "exact colours; without -padcolor it is padded with no ink (white)."},
    };
    for (const refusal& t : table) {
        child_result r = run_in_child([&] { tiff_padding_samples(t.f, t.colour, "'x.tif'"); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + t.message + "\n");
    }
}

TEST(TiffSignature, ClassicAndBigTiffOfEitherOrder)
{
    const char* yes[] = {"II*\0", "MM\0*", "II+\0", "MM\0+"};
    const char* no[] = {"II\0*", "MM*\0", "IM*\0", "P6\n3"};
    for (const char* s : yes)
        EXPECT_TRUE(tiff_signature_at(reinterpret_cast<const unsigned char*>(s)));
    for (const char* s : no)
        EXPECT_FALSE(tiff_signature_at(reinterpret_cast<const unsigned char*>(s)));
}

// ---- the corpus ----

std::string corpus_dir()
{
    const char* dir = std::getenv("BOXCARVE_CORPUS_TIFF");
    return dir ? dir : "";
}

TEST(TiffCorpus, EveryValidFileDecodesToTheManifest)
{
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_TIFF is not set";
    const std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        if (m.expect != "valid")
            continue;
        SCOPED_TRACE(m.file);
        decoded d = decode(dir + "/" + m.file, true);
        EXPECT_EQ(std::to_string(d.image.cols), m.width);
        EXPECT_EQ(std::to_string(d.image.rows), m.height);
        // A palette of bytes comes at 255, which the manifest gives at 65535.
        if (d.image.maxval == 255 && m.maxval == "65535") {
            for (std::uint32_t& v : d.samples)
                v *= 257;
        } else {
            EXPECT_EQ(std::to_string(d.image.maxval), m.maxval);
        }
        if (m.digest != "-") {
            EXPECT_EQ(samples_digest(d.samples), m.digest);
        }
        const decoded form = decode(dir + "/" + m.file, false);
        EXPECT_EQ(form.samples.size(), std::size_t(d.image.cols) * std::size_t(d.image.rows) *
                                           std::size_t(tiff_form_depth(d.image.tiff)));
    }
}

TEST(TiffCorpus, EveryUnsupportedFileFailsNamingIt)
{
    SKIP_WITHOUT_FORK();
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_TIFF is not set";
    const std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    for (const manifest_row& m : rows) {
        if (m.expect == "valid")
            continue;
        SCOPED_TRACE(m.file);
        child_result r = run_in_child([&] { decode(dir + "/" + m.file, true); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("boxcarve: '" + m.file + "' has ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

} // namespace
