// PNG through the tool: PNM and PAM into PNG and back, cuts of each colour
// type that keep it, the chunks a cut keeps, padding, conversions and the
// output name's extension, tiles, streams, other programs reading what it
// writes, and the failures a user sees.
//
// PNG fixtures are made here byte by byte with zlib, so that palettes,
// tRNS, interlacing and chunks are what the test says; the samples a PNG
// holds are read back through -format pam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// ---- PNG files by hand ----

std::string be32(std::uint32_t v)
{
    // Most significant byte first, the order PNG uses for its integers: 300, which is 0x12C,
    // becomes the bytes 00 00 01 2C. Each cast to char keeps the low eight bits of the shifted
    // value, so no masks are needed.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Builds one whole chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// runs over type and data, which is why those two are joined before it is taken. Empty data is
// fine and gives the 12 bytes that png_bytes ends a file with as IEND.
std::string chunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
}

// png_bytes writes these eight bytes, header_of demands them, and the tests compare the start of
// an output file with them. chunks_of skips them by count without looking at them.
const std::string signature = "\x89PNG\r\n\x1a\n"s;

// The parts of a PNG before they are put together. Tests take one from fixture() and then change
// plte, trns, interlaced or the extra chunks. Nothing checks that the parts still agree, so a test
// that shortens the palette must also bring the samples back into its range.
struct png_fixture {
    int cols = 0;
    int rows = 0;
    int colour_type = 0;
    int depth = 8;
    std::vector<std::uint32_t> samples; // the file's own: an index, or the channels
    std::string plte, trns;             // chunk data; empty: no chunk
    bool interlaced = false;
    std::string before, between, after; // whole chunks: before PLTE, before IDAT, after IDAT

    // Samples a pixel has in the file. A palette image has one, its index, even though the colour
    // it stands for has three components. A tRNS chunk adds no channel here either.
    int channels() const
    {
        return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    }
    std::uint32_t at(int x, int y, int c) const
    {
        // Samples lie row by row with the channels of a pixel together. In an RGB fixture 13 wide,
        // at(3, 2, 1) is element (2 * 13 + 3) * 3 + 1 = 88. There is no range check, so x, y and c
        // must lie inside the image.
        return samples[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) *
                           std::size_t(channels()) +
                       std::size_t(c)];
    }
};

// The packed bytes of row y for the columns listed in xs, without the filter byte, which png_bytes
// puts in front. Taking a list of columns lets a plain row and the spread-out columns of an
// interlace pass go through the same code.
std::string pixels(const png_fixture& f, int y, const std::vector<int>& xs)
{
    std::string out;
    if (f.depth >= 8) {
        for (int x : xs)
            for (int c = 0; c < f.channels(); ++c) {
                // 16-bit samples are stored high byte first. At depth 8 this step is skipped and
                // the sample is the single byte added below.
                if (f.depth == 16)
                    out += char(f.at(x, y, c) >> 8);
                out += char(f.at(x, y, c));
            }
        return out;
    }
    // Rounds up to whole bytes and starts from zeros, because the samples are merged in with OR.
    // Seven samples of 4 bits give (28 + 7) / 8 = 4 bytes, and the last four bits stay zero.
    out.assign((xs.size() * std::size_t(f.depth) + 7) / 8, '\0');
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const std::size_t bit = i * std::size_t(f.depth);
        // The leftmost sample goes into the highest bits. At depth 2 the sixth sample, i = 5, has
        // bit = 10, so it lands in byte 1, shifted left by 8 - 2 - 2 = 4. Reading channel 0 alone
        // is enough, since the depths below 8 are used here with gray and palette images, which
        // have one channel.
        out[bit / 8] = char(out[bit / 8] | f.at(xs[i], y, 0) << (8 - f.depth - int(bit % 8)));
    }
    return out;
}

// Turns a fixture into a complete file: filter and pack the rows, compress them into a single
// IDAT, then lay the chunks out in order. tRNS follows PLTE and both precede IDAT, as PNG
// requires; the fixture's extra chunks fill the gaps between them.
std::string png_bytes(const png_fixture& f)
{
    // Each pass's first column and row and its steps; a plain image is one pass.
    static const int adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // One pass that starts at column 0 and row 0 and steps by one, so that the loops below need no
    // separate case for images that are not interlaced.
    static const int whole[1][4] = {{0, 0, 1, 1}};
    std::string raw;
    for (int p = 0; p < (f.interlaced ? 7 : 1); ++p) {
        const int* pass = f.interlaced ? adam7[p] : whole[0];
        std::vector<int> xs;
        for (int x = pass[0]; x < f.cols; x += pass[2])
            xs.push_back(x);
        // A pass without columns must add nothing at all, not even filter bytes. In an image 4
        // wide the second pass starts at column 4, so xs is empty and its rows are left out. A
        // pass that starts below the last row drops out by the loop's own condition.
        for (int y = pass[1]; y < f.rows && !xs.empty(); y += pass[3])
            raw += '\0' + pixels(f, y, xs);
    }
    // compressBound gives the largest size the result can have. compress2 takes size as the room
    // available and sets it to the length it really wrote, and the resize after it cuts the buffer
    // to that.
    uLongf size = compressBound(uLong(raw.size()));
    std::string idat(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    idat.resize(size);
    return signature +
           chunk("IHDR", be32(std::uint32_t(f.cols)) + be32(std::uint32_t(f.rows)) + char(f.depth) +
                             char(f.colour_type) + '\0' + '\0' + char(f.interlaced)) +
           f.before + (f.plte.empty() ? "" : chunk("PLTE", f.plte)) +
           (f.trns.empty() ? "" : chunk("tRNS", f.trns)) + f.between + chunk("IDAT", idat) +
           f.after + chunk("IEND", "");
}

// A small generator whose whole state is the caller's seed, so that a fixture with a given seed is
// the same on every run. The low eight bits are dropped, which leaves 24, enough for 16-bit
// samples.
std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 8;
}

// A fixture of a colour type and depth with random samples; with trns, a
// palette's first entries less than opaque (entry 0 transparent), or the
// colour key of the middle pixel.
png_fixture fixture(int colour_type, int depth, bool trns, int cols, int rows, std::uint32_t seed)
{
    png_fixture f;
    f.cols = cols, f.rows = rows, f.colour_type = colour_type, f.depth = depth;
    std::uint32_t top = depth == 16 ? 65535 : (1u << depth) - 1;
    if (colour_type == 3) {
        // At depth 8 the palette has 100 entries and not 256, so the tests also see a palette
        // shorter than the depth allows. The depths below it get all their entries: 2, 4 or 16.
        const int entries = std::min(1 << depth, 100);
        for (int i = 0; i < 3 * entries; ++i)
            f.plte += char(next_random(&seed));
        // Covers entries 0 to entries / 2, so tRNS is usually shorter than the palette: 9 bytes
        // for 16 entries. Entries past its end are opaque. With two entries it covers both.
        for (int i = 0; trns && i <= entries / 2; ++i)
            f.trns += char(i == 0 ? 0 : next_random(&seed));
        // Samples of a palette image are indexes, so they must stay below the number of entries
        // and not just below what the depth can hold.
        top = std::uint32_t(entries - 1);
    }
    const std::size_t n = std::size_t(cols) * std::size_t(rows) * std::size_t(f.channels());
    for (std::size_t i = 0; i < n; ++i)
        f.samples.push_back(next_random(&seed) % (top + 1));
    if (trns && colour_type != 3)
        for (int c = 0; c < f.channels(); ++c) {
            // Taking the key from a pixel of the image makes sure that at least one pixel matches
            // it and is transparent. tRNS holds two bytes for each channel whatever the depth, so
            // gray gives 2 bytes and RGB gives 6.
            const std::uint32_t v = f.at(cols / 2, rows / 2, c);
            f.trns += {char(v >> 8), char(v)};
        }
    return f;
}

// ---- reading what the tool writes ----

struct png_header {
    // The fields of IHDR that the tests check, compared as a whole by the defaulted operator. Cuts
    // are expected with interlace 0 even when their input was interlaced.
    int depth, colour_type, interlace;
    bool operator==(const png_header&) const = default;
};

png_header header_of(const std::string& png)
{
    // 33 bytes are the signature (8) and a complete IHDR chunk (4 + 4 + 13 + 4). Anything shorter
    // or with another start gives -1 in all three fields, which no expected header has, so the
    // comparison fails and nothing is read past the end.
    if (png.size() < 33 || png.compare(0, 8, signature) != 0)
        return {-1, -1, -1};
    // IHDR's data starts at 16, after the signature, length and type. Width and height take 8
    // bytes, so depth is at 24 and colour type at 25; compression and filter method come next and
    // interlace is at 28.
    return {png[24], png[25], png[28]};
}

// The chunks of a PNG file, type and data, in order.
std::vector<std::pair<std::string, std::string>> chunks_of(const std::string& png)
{
    std::vector<std::pair<std::string, std::string>> chunks;
    // Starts after the signature and goes on while there is room for an empty chunk, 12 bytes.
    // CRCs are not checked. A length that runs past the end gives shortened data, as substr stops
    // at the end, and the step that follows then ends the loop.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::size_t length =
            std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
        at += 12 + length;
    }
    return chunks;
}

std::vector<std::string> chunk_types(const std::string& png)
{
    // Names alone, in file order and with repeats, so that a test can compare both which chunks
    // there are and where they stand.
    std::vector<std::string> types;
    for (const auto& c : chunks_of(png))
        types.push_back(c.first);
    return types;
}

// The data of the first chunk of a type, or "none".
std::string chunk_data(const std::string& png, const std::string& type)
{
    // The word \"none\" keeps a missing chunk apart from one that is present but empty, so the
    // tests can expect either with one comparison.
    for (const auto& c : chunks_of(png))
        if (c.first == type)
            return c.second;
    return "none";
}

// The PNG files of a stream of them.
std::vector<std::string> split_pngs(std::string stream)
{
    std::vector<std::string> files;
    while (!stream.empty()) {
        std::size_t size = 8;
        // chunks_of does not stop at IEND: it would read the signature of the next file as a chunk
        // with a huge length. The break at IEND keeps that out of the size. Each chunk counts 12
        // bytes besides its data.
        for (const auto& c : chunks_of(stream)) {
            size += 12 + c.second.size();
            if (c.first == "IEND")
                break;
        }
        files.push_back(stream.substr(0, size));
        stream.erase(0, size);
    }
    return files;
}

// The image as PAM, through the tool.
test_pam pam_of(const std::string& image)
{
    // Both sides of most comparisons of cuts come through here, the cut and the whole image it is
    // taken from, so those tests check that the two agree. The conversion to PAM itself is checked
    // against computed samples in APngConvertsToThePnmOrPamThatHoldsIt.
    const run_result r = run_with_input({"-format", "pam"}, image);
    if (r.status != 0)
        throw std::runtime_error("-format pam failed: " + r.err);
    return decode_pam(r.out);
}

// The expected result of a cut, computed on samples without the tool. Depth, maxval and tuple type
// carry over from p. The rectangle must lie inside the image, as nothing is clamped here.
test_pam crop(const test_pam& p, int left, int top, int width, int height)
{
    test_pam out = p;
    out.cols = width, out.rows = height;
    out.samples.clear();
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            for (int c = 0; c < p.depth; ++c)
                out.samples.push_back(p.at(x, y, c));
    return out;
}

// Uses EXPECT and not ASSERT, so one call reports each field that differs. A wrong size then shows
// next to the samples that differ because of it.
void expect_same(const test_pam& got, const test_pam& want, const std::string& what)
{
    EXPECT_EQ(got.tupltype, want.tupltype) << what;
    EXPECT_EQ(got.cols, want.cols) << what;
    EXPECT_EQ(got.rows, want.rows) << what;
    EXPECT_EQ(got.depth, want.depth) << what;
    EXPECT_EQ(got.maxval, want.maxval) << what;
    EXPECT_EQ(got.samples, want.samples) << what;
}

bool have_program(const char* name)
{
    // Asks the shell, whose exit status is 0 when it finds the program. The name goes into the
    // command as it is, so it must be a single plain word.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- PNM and PAM into PNG and back ----

struct pnm_variant {
    const char* name;
    char magic; // '1' to '6', or '7' for PAM
    std::uint32_t maxval;
    int depth;                 // planes
    const char* tupltype;      // PAM only
    png_header png;            // what the PNG is
    const char* back;          // the -format that brings it back
    const char* back_tupltype; // its type in PAM's terms ("" for PNM)
};

// Gray of maxval 1, 3, 15, 255 and 65535 gives depths 1, 2, 4, 8 and 16, and alpha or colour gives
// 8 or 16. PGM maxval 1 comes back with pgm, because pnm would turn a 1-bit gray image into a PBM.
// BLACKANDWHITE appears twice, to come back once as PAM and once as PBM.
const pnm_variant pnm_variants[] = {
    {"PBM", '4', 1, 1, "", {1, 0, 0}, "pnm", ""},
    {"plain PBM", '1', 1, 1, "", {1, 0, 0}, "pbm", ""},
    {"PGM maxval 1", '5', 1, 1, "", {1, 0, 0}, "pgm", ""},
    {"PGM maxval 3", '5', 3, 1, "", {2, 0, 0}, "pnm", ""},
    {"PGM maxval 15", '5', 15, 1, "", {4, 0, 0}, "pnm", ""},
    {"plain PGM maxval 15", '2', 15, 1, "", {4, 0, 0}, "pgm", ""},
    {"PGM maxval 255", '5', 255, 1, "", {8, 0, 0}, "pnm", ""},
    {"PGM maxval 65535", '5', 65535, 1, "", {16, 0, 0}, "pnm", ""},
    {"PPM maxval 255", '6', 255, 3, "", {8, 2, 0}, "pnm", ""},
    {"plain PPM maxval 65535", '3', 65535, 3, "", {16, 2, 0}, "ppm", ""},
    {"PPM maxval 65535", '6', 65535, 3, "", {16, 2, 0}, "pnm", ""},
    {"BLACKANDWHITE", '7', 1, 1, "BLACKANDWHITE", {1, 0, 0}, "pam", "BLACKANDWHITE"},
    {"BLACKANDWHITE as PBM", '7', 1, 1, "BLACKANDWHITE", {1, 0, 0}, "pnm", ""},
    {"GRAYSCALE maxval 3", '7', 3, 1, "GRAYSCALE", {2, 0, 0}, "pam", "GRAYSCALE"},
    {"GRAYSCALE maxval 65535", '7', 65535, 1, "GRAYSCALE", {16, 0, 0}, "pam", "GRAYSCALE"},
    {"RGB maxval 255", '7', 255, 3, "RGB", {8, 2, 0}, "pam", "RGB"},
    {"RGB maxval 65535", '7', 65535, 3, "RGB", {16, 2, 0}, "pam", "RGB"},
    {"GRAYSCALE_ALPHA 255", '7', 255, 2, "GRAYSCALE_ALPHA", {8, 4, 0}, "pnm", "GRAYSCALE_ALPHA"},
    {"GRAYSCALE_ALPHA 65535",
     '7',
     65535,
     2,
     "GRAYSCALE_ALPHA",
     {16, 4, 0},
     "pam",
     "GRAYSCALE_ALPHA"},
    {"RGB_ALPHA maxval 255", '7', 255, 4, "RGB_ALPHA", {8, 6, 0}, "pam", "RGB_ALPHA"},
    {"RGB_ALPHA maxval 65535", '7', 65535, 4, "RGB_ALPHA", {16, 6, 0}, "pnm", "RGB_ALPHA"},
};

// The input of a variant, and its samples as the way back gives them.
std::pair<std::string, test_pam> pnm_input(const pnm_variant& v, int cols, int rows,
                                           std::uint32_t seed)
{
    // A PAM input may come back as another type, so the expected samples are a copy with the type
    // changed. For the PNM kinds the samples of the image itself are what should return, since a
    // plain and a raw file hold the same ones.
    if (v.magic == '7') {
        const test_pam p = pattern_pam(cols, rows, v.depth, v.maxval, v.tupltype, seed);
        test_pam back = p;
        back.tupltype = v.back_tupltype;
        if (std::string(v.tupltype) == "BLACKANDWHITE" && back.tupltype.empty())
            for (std::uint32_t& s : back.samples) // as a PBM, whose 1 is black
                s = 1 - s;
        return {encode_pam(p), back};
    }
    const test_image img = pattern_image(v.magic, cols, rows, v.maxval, seed);
    return {encode(img), test_pam{.cols = cols,
                                  .rows = rows,
                                  .depth = img.channels(),
                                  .maxval = v.maxval,
                                  .tupltype = "",
                                  .samples = img.samples}};
}

TEST(PngCli, EveryPnmVariantComesBackFromPngWithItsSamples)
{
    std::uint32_t seed = 1;
    for (const pnm_variant& v : pnm_variants) {
        // Depths below 8 pack several pixels into a byte, so widths 1 to 17 go through every way a
        // row can end inside a byte, at 1 bit up to one pixel in a third byte. Whole-byte depths
        // need just widths 1 and 3.
        const int last = v.png.depth < 8 ? 17 : 3;
        for (int cols = 1; cols <= last; cols += v.png.depth < 8 ? 1 : 2) {
            const std::string what = std::string(v.name) + ", " + std::to_string(cols) + " wide";
            const auto [input, want] = pnm_input(v, cols, 3, seed++);
            const run_result png = run_with_input({"-format", "png"}, input);
            ASSERT_EQ(png.status, 0) << what << ": " << png.err;
            EXPECT_EQ(header_of(png.out), v.png) << what;
            const run_result back = run_with_input({"-format", v.back}, png.out);
            ASSERT_EQ(back.status, 0) << what << ": " << back.err;
            // Output starting with P7 is PAM and is compared with its tuple type. It comes with
            // -format pam and also with pnm when the image has alpha, so the bytes decide here and
            // not the requested format.
            if (back.out.rfind("P7", 0) == 0) {
                expect_same(decode_pam(back.out), want, what);
                continue;
            }
            const test_image img = decode(back.out);
            // The way back gives raw formats even when the input was plain, as a PNG does not
            // record which it was. So '1' is expected back as '4', '2' as '5' and '3' as '6'.
            EXPECT_EQ(img.magic, v.png.depth == 1 && std::string(v.back) != "pgm" ? '4'
                                 : v.png.colour_type == 2                         ? '6'
                                                                                  : '5')
                << what;
            EXPECT_EQ(img.maxval, want.maxval) << what;
            EXPECT_EQ(img.samples, want.samples) << what;
        }
    }
}

TEST(PngCli, WhatPngCannotHoldIsRefusedBeforeAnyFile)
{
    const std::string maxval_words = "which PNG cannot hold: PNG holds gray at maxval 1, 3, 15, "
                                     "255 or 65535, and colour or alpha at 255 or 65535.";
    const std::pair<std::string, std::string> refusals[] = {
        {encode(pattern_image('5', 2, 2, 7, 1)), "has maxval 7, " + maxval_words},
        {encode(pattern_image('2', 2, 2, 256, 2)), "has maxval 256, " + maxval_words},
        {encode(pattern_image('6', 2, 2, 15, 3)), "has maxval 15, " + maxval_words},
        {encode(pattern_image('6', 2, 2, 1, 3)), "has maxval 1, " + maxval_words},
        {encode_pam(pattern_pam(2, 2, 4, 3, "RGB_ALPHA", 4)), "has maxval 3, " + maxval_words},
        {encode_pam(pattern_pam(2, 2, 2, 15, "GRAYSCALE_ALPHA", 5)),
         "has maxval 15, " + maxval_words},
        {encode_pam(pattern_pam(2, 2, 2, 1, "BLACKANDWHITE_ALPHA", 6)),
         "has planes of tuple type 'BLACKANDWHITE_ALPHA', which PNG cannot hold: PNG holds gray "
         "and RGB, each with or without alpha."},
        {encode_pam(pattern_pam(2, 2, 4, 255, "CMYK", 7)),
         "has planes of tuple type 'CMYK', which PNG cannot hold: PNG holds gray and RGB, "
         "each with or without alpha."},
        {encode_pam(pattern_pam(2, 2, 2, 255, "", 8)),
         "has 2 planes of no tuple type, which a PNG image cannot hold; write it as PAM."},
    };
    // One directory serves all the cases and is checked after each, so an output or temporary file
    // left by any refusal makes the test fail.
    const std::string dir = fresh_scratch_dir("refused");
    for (const auto& [image, message] : refusals) {
        const std::string in = scratch_file("refused.pnm", image);
        const run_result r = run_tool({.argv = tool_argv({"-output", dir + "/out.png", in})});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: '" + in + "' " + message + "\n");
        EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << message;
    }
}

// ---- cuts of a PNG into a PNG ----

struct png_variant {
    int colour_type, depth;
    bool trns;
};

// tRNS is combined with types 0, 2 and 3 only: types 4 and 6 have an alpha channel already and PNG
// allows no tRNS there. Palette depths stop at 8, as PNG has no 16-bit indexes.
const png_variant png_variants[] = {
    {0, 1, false}, {0, 2, false},  {0, 4, false}, {0, 8, false},  {0, 16, false}, {0, 1, true},
    {0, 4, true},  {0, 16, true},  {2, 8, false}, {2, 16, false}, {2, 8, true},   {2, 16, true},
    {4, 8, false}, {4, 16, false}, {6, 8, false}, {6, 16, false}, {3, 1, false},  {3, 2, false},
    {3, 4, false}, {3, 8, false},  {3, 1, true},  {3, 2, true},   {3, 4, true},   {3, 8, true},
};

std::string variant_name(const png_variant& v, bool interlaced)
{
    return "colour type " + std::to_string(v.colour_type) + ", " + std::to_string(v.depth) +
           " bits" + (v.trns ? ", tRNS" : "") + (interlaced ? ", interlaced" : "");
}

TEST(PngCli, ACutKeepsTheColourTypeDepthAndPaletteAndIsTheCutOfTheWhole)
{
    std::uint32_t seed = 100;
    for (const png_variant& v : png_variants)
        for (bool interlaced : {false, true}) {
            const std::string what = variant_name(v, interlaced);
            png_fixture f = fixture(v.colour_type, v.depth, v.trns, 13, 11, seed++);
            f.interlaced = interlaced;
            const std::string png = png_bytes(f);
            // The left edge, 3, falls inside a byte at each depth below 8: after 3, 6 or 12 bits.
            // Copying whole bytes would therefore give wrong pixels, so the cut has to shift them.
            const run_result cut =
                run_with_input({"-left", "3", "-top", "2", "-width", "7", "-height", "6"}, png);
            ASSERT_EQ(cut.status, 0) << what << ": " << cut.err;
            EXPECT_EQ(header_of(cut.out), (png_header{v.depth, v.colour_type, 0})) << what;
            // The palette is expected byte for byte, including entries that no pixel of the cut
            // uses. Reducing or reordering it would change what the indexes mean.
            EXPECT_EQ(chunk_data(cut.out, "PLTE"), f.plte.empty() ? "none" : f.plte) << what;
            EXPECT_EQ(chunk_data(cut.out, "tRNS"), f.trns.empty() ? "none" : f.trns) << what;
            expect_same(pam_of(cut.out), crop(pam_of(png), 3, 2, 7, 6), what);
        }
}

// ImageMagick's palette images, plain and interlaced, as another writer's
// files to cut.
TEST(PngCli, ImageMagicksPaletteImagesCutAsTheirWhole)
{
    if (!have_program("convert"))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::string ppm =
        scratch_file("for-palette.ppm", encode(pattern_image('6', 21, 9, 255, 3)));
    for (const char* interlace : {"None", "PNG"}) {
        const std::string png = scratch_file("magick-palette.png", "");
        const run_result made =
            run_command({"convert", ppm, "-colors", "16", "-interlace", interlace, "PNG8:" + png});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string bytes = slurp(png);
        // These two checks are about the input: they make sure that convert really wrote a palette
        // image, interlaced or not as asked. Without them the rest could pass on a file of another
        // kind. The s suffix makes the comparison one of text and not of pointers.
        ASSERT_EQ(header_of(bytes).colour_type, 3);
        ASSERT_EQ(header_of(bytes).interlace, interlace == "PNG"s ? 1 : 0);
        const run_result cut =
            run_boxcarve({"-left", "5", "-top", "1", "-width", "11", "-height", "7", png});
        ASSERT_EQ(cut.status, 0) << cut.err;
        // The depth is taken from the input file, since ImageMagick chooses it and the test asks
        // only for at most 16 colours.
        EXPECT_EQ(header_of(cut.out), (png_header{header_of(bytes).depth, 3, 0})) << interlace;
        EXPECT_EQ(chunk_data(cut.out, "PLTE"), chunk_data(bytes, "PLTE")) << interlace;
        expect_same(pam_of(cut.out), crop(pam_of(bytes), 5, 1, 11, 7), interlace);
    }
}

// ---- chunks ----

const std::string time_chunk = chunk("tIME", "\x07\xea\x0c\x12\x17\x00\x00"s);

// A palette image with kept and dropped chunks in every place; prVt is safe
// to copy (the fourth letter lower case), prVT is not.
png_fixture chunky(std::uint32_t seed)
{
    png_fixture f = fixture(3, 4, false, 9, 7, seed);
    f.before =
        chunk("gAMA", be32(45455)) + time_chunk + chunk("prVt", "before") + chunk("prVT", "before");
    // The s suffix is needed because of the zero byte that ends a tEXt keyword: as a plain C
    // string the data would stop at it. The escape is just \\0, as the letter after it is not an
    // octal digit.
    f.between = chunk("tEXt", "Title\0a cut"s);
    f.after = chunk("tEXt", "Note\0after the image"s) + time_chunk + chunk("prVt", "after") +
              chunk("prVT", "after");
    return f;
}

TEST(PngCli, ACutKeepsTheChunksThatDescribeThePixelsInTheirPlacesFromAFileOrAPipe)
{
    const png_fixture f = chunky(1);
    const std::string png = png_bytes(f);
    // Against chunky()'s input, both tIME and both prVT chunks are gone and the others stay on the
    // same side of PLTE and IDAT. gAMA also has a capital fourth letter but is kept, so the letter
    // alone does not decide.
    const std::vector<std::string> kept = {"IHDR", "gAMA", "prVt", "PLTE", "tEXt",
                                           "IDAT", "tEXt", "prVt", "IEND"};
    const std::vector<std::string> args = {"-left", "2", "-top", "3", "-width", "4"};
    for (bool piped : {false, true}) {
        const run_result r = piped ? run_through_pipe(args, png) : run_with_input(args, png);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chunk_types(r.out), kept) << (piped ? "pipe" : "file");
        // Looks for whole chunks, with length and CRC, so a chunk whose data was changed on the
        // way is not found. The order was compared above by type alone.
        for (const std::string& c : {chunk("gAMA", be32(45455)), chunk("prVt", "after"),
                                     chunk("tEXt", "Note\0after the image"s)})
            EXPECT_NE(r.out.find(c), std::string::npos) << c.substr(4, 4);
    }
}

// The rows of tiles before the last are finished while a pipe's reader is
// still in the image data: only the last row gets the chunks after it.
TEST(PngCli, TheChunksAfterTheDataReachEveryTileFromAFileAndTheLastRowFromAPipe)
{
    const std::string png = png_bytes(chunky(2));
    for (bool piped : {false, true}) {
        const std::string dir = fresh_scratch_dir("chunk-tiles");
        // The image is 9 by 7, so tiles of 5 by 3 make two columns and three rows, the last row
        // one pixel high. That is where the loop bounds below come from.
        const run_result r =
            run_tool({.argv = tool_argv({"-tile", "5x3", "-output", dir + "/{row}_{col}.png"}),
                      .in = piped ? input_from::bytes : input_from::file,
                      .stdin_path = scratch_file("chunk-tiles.png", png),
                      .input = png});
        ASSERT_EQ(r.status, 0) << r.err;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 2; ++col) {
                const std::string name = std::to_string(row) + "_" + std::to_string(col) + ".png";
                const std::vector<std::string> types = chunk_types(slurp(dir + "/" + name));
                // chunky() has one tEXt and one prVt before the image data and one of each after
                // it. A tile therefore holds two of each when the later ones reached it and one
                // when they did not.
                const bool after = !piped || row == 2;
                EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), after ? 2 : 1)
                    << name << (piped ? " from a pipe" : " from a file");
                EXPECT_EQ(std::count(types.begin(), types.end(), "prVt"), after ? 2 : 1) << name;
            }
    }
}

// ---- padding ----

// Runs a cut of a fixture named pad.png one column and row wider than it,
// its bottom-right pixel padding.
run_result padded(const png_fixture& f, const std::vector<std::string>& more = {})
{
    std::vector<std::string> args = {"-pad", "-width", std::to_string(f.cols + 1), "-height",
                                     std::to_string(f.rows + 1)};
    args.insert(args.end(), more.begin(), more.end());
    // The name is the same on each call, so a call replaces the file of the one before. Tests also
    // open pad.png by name after calling this, and then get the fixture of the last call.
    args.push_back(scratch_file("pad.png", png_bytes(f)));
    return run_boxcarve(args);
}

TEST(PngCli, PaddingIsBlackTransparentOrThePadcolourAtTheImagesDepth)
{
    struct padding {
        png_fixture f;
        std::vector<std::string> args;
        std::vector<std::uint32_t> pixel; // the padding, as -format pnm gives it
    };
    // Without -padcolor the padding is black, and fully transparent where the image has alpha. An
    // opaque colour on an image with alpha gets full alpha, so #00f at 16 bits is 0, 0, 65535,
    // 65535. White on 4-bit gray is 15, the top of its range.
    const padding table[] = {
        {fixture(2, 8, false, 3, 2, 1), {}, {0, 0, 0}},
        {fixture(2, 16, false, 3, 2, 2), {"-padcolor", "red"}, {65535, 0, 0}},
        {fixture(6, 8, false, 3, 2, 3), {}, {0, 0, 0, 0}},
        {fixture(6, 16, false, 3, 2, 4), {"-padcolor", "#00f"}, {0, 0, 65535, 65535}},
        {fixture(4, 8, false, 3, 2, 5), {"-padcolor", "transparent"}, {0, 0}},
        {fixture(0, 4, false, 3, 2, 6), {"-padcolor", "white"}, {15}},
        {fixture(0, 1, false, 3, 2, 7), {}, {1}}, // PBM's 1 is black
    };
    for (const padding& p : table) {
        const std::string what = std::to_string(p.f.colour_type) + "/" + std::to_string(p.f.depth) +
                                 " " + command_line(p.args);
        const run_result r = padded(p.f, p.args);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(header_of(r.out), (png_header{p.f.depth, p.f.colour_type, 0})) << what;
        const run_result back = run_with_input({"-format", "pnm"}, r.out);
        ASSERT_EQ(back.status, 0) << back.err;
        std::vector<std::uint32_t> pixel;
        // Images with alpha come back from -format pnm as PAM and the others as PBM, PGM or PPM,
        // so the corner pixel is read with the matching decoder. It lies in the added column and
        // row and is padding in each case.
        if (back.out.rfind("P7", 0) == 0) {
            const test_pam t = decode_pam(back.out);
            for (int c = 0; c < t.depth; ++c)
                pixel.push_back(t.at(t.cols - 1, t.rows - 1, c));
        } else {
            const test_image t = decode(back.out);
            for (int c = 0; c < t.channels(); ++c)
                pixel.push_back(t.at(t.cols - 1, t.rows - 1, c));
        }
        EXPECT_EQ(pixel, p.pixel) << what;
    }
}

TEST(PngCli, AKeyedGrayImageIsPaddedWithItsKey)
{
    png_fixture f = fixture(0, 8, true, 3, 2, 9);
    // Replaces the key fixture() took from a pixel with a fixed one, 0x4d, which is 77. The
    // padding is then expected as gray 77 with alpha 0: with a key, that gray value is the way to
    // write a transparent pixel.
    f.trns = "\x00\x4d"s;
    const run_result r = padded(f);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chunk_data(r.out, "tRNS"), f.trns);
    const test_pam corner = pam_of(r.out);
    EXPECT_EQ(corner.at(3, 2, 0), 0x4du);
    EXPECT_EQ(corner.at(3, 2, 1), 0u);
}

TEST(PngCli, APalettePadsWithItsEntryOrANewOneOrRefusesNamingTheColour)
{
    // At depth 2 a palette can have four entries. Cutting it to three leaves room for exactly one
    // new colour, and the samples are reduced modulo 3 so that none points at the entry taken
    // away.
    png_fixture f = fixture(3, 2, false, 3, 2, 10);
    f.plte = "\x00\x00\x00\xff\x00\x00\x10\x20\x30"s; // black, red, a third colour
    for (std::uint32_t& s : f.samples)
        s %= 3;
    struct padding {
        std::vector<std::string> args;
        std::string plte; // the output's
        std::vector<std::uint32_t> rgb;
    };
    // Black and red are in the palette already, so it must come out unchanged. Green is not, and
    // is expected as a fourth entry at the end, where it moves no existing index.
    const padding table[] = {
        {{}, f.plte, {0, 0, 0}},
        {{"-padcolor", "#ff0000"}, f.plte, {255, 0, 0}},
        {{"-padcolor", "#00ff00"}, f.plte + "\x00\xff\x00"s, {0, 255, 0}},
    };
    for (const padding& p : table) {
        const run_result r = padded(f, p.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chunk_data(r.out, "PLTE"), p.plte) << command_line(p.args);
        const test_pam out = pam_of(r.out);
        EXPECT_EQ(std::vector<std::uint32_t>({out.at(3, 2, 0), out.at(3, 2, 1), out.at(3, 2, 2)}),
                  p.rgb)
            << command_line(p.args);
        // The original pixels must look as before: adding an entry may not disturb the image
        // beside the padding.
        expect_same(crop(out, 0, 0, 3, 2), pam_of(png_bytes(f)), command_line(p.args));
    }

    // Depth 1 holds two entries and both are taken, so neither black nor blue can be added. The
    // two messages differ because in the first case the user named no colour.
    png_fixture full = fixture(3, 1, false, 3, 3, 11);
    full.plte = "\x10\x20\x30\xff\x00\x00"s; // no black, no room
    const std::string name = "'" + scratch_root() + "/pad.png'";
    const run_result black = padded(full);
    EXPECT_EQ(black.status, 1);
    EXPECT_EQ(black.err, "boxcarve: Cannot pad " + name +
                             " with black, the padding without -padcolor: its palette of 2 "
                             "colours has no such entry and no room for one.\n");
    EXPECT_EQ(black.out, "");
    const run_result blue = padded(full, {"-padcolor", "#0000ff"});
    EXPECT_EQ(blue.status, 1);
    EXPECT_EQ(blue.err, "boxcarve: -padcolor cannot pad " + name +
                            " with #0000ff: its palette of 2 colours has no such entry and no "
                            "room for one.\n");
    // Padding only where the cut leaves the image: inside it, none is needed.
    const run_result inside = run_boxcarve({"-pad", "-width", "2", scratch_root() + "/pad.png"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    // A grid that pads only in its last row of tiles is refused before its
    // first file.
    const std::string dir = fresh_scratch_dir("padded-tiles");
    // The image is 3 by 3, so tiles of 3 by 2 make a first row that fits and a second that needs
    // one row of padding. The same message and an empty directory show that the refusal comes
    // before the first tile is kept.
    const run_result tiles = run_boxcarve(
        {"-pad", "-tile", "3x2", "-output", dir + "/{row}.png", scratch_root() + "/pad.png"});
    EXPECT_EQ(tiles.status, 1);
    EXPECT_EQ(tiles.err, black.err);
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{});
}

// ---- conversions from PNG ----

TEST(PngCli, APngConvertsToThePnmOrPamThatHoldsIt)
{
    png_fixture palette = fixture(3, 4, false, 5, 3, 1);
    png_fixture alpha_palette = fixture(3, 8, true, 5, 3, 2);
    png_fixture bitmap = fixture(0, 1, false, 11, 3, 3);
    png_fixture keyed = fixture(0, 4, true, 5, 3, 4);
    png_fixture keyed_bitmap = fixture(0, 1, true, 9, 2, 5);
    png_fixture rgb16 = fixture(2, 16, false, 4, 2, 6);
    // One component of a palette entry: the colour from PLTE for c below 3, otherwise alpha from
    // tRNS, where entries past its end are opaque, 255. The casts to unsigned char stop bytes
    // above 127 from turning negative.
    auto entry = [](const png_fixture& f, std::uint32_t i, int c) {
        return c < 3 ? std::uint32_t(static_cast<unsigned char>(f.plte[3 * i + unsigned(c)]))
               : i < f.trns.size() ? std::uint32_t(static_cast<unsigned char>(f.trns[i]))
                                   : 255u;
    };
    // The samples a PNM or PAM holds, by the mapping the manual gives.
    auto expected = [&](const png_fixture& f, int depth, std::uint32_t maxval,
                        const std::string& tupltype) {
        test_pam p{.cols = f.cols,
                   .rows = f.rows,
                   .depth = depth,
                   .maxval = maxval,
                   .tupltype = tupltype,
                   .samples = {}};
        // Only the low byte of the key is read, which is enough for the gray fixtures of 1 and 4
        // bits used here. Without a key the value is ~0u, which no sample reaches, so no pixel
        // counts as transparent.
        const std::uint32_t key = f.colour_type == 0 && !f.trns.empty()
                                      ? std::uint32_t(static_cast<unsigned char>(f.trns[1]))
                                      : ~0u;
        for (int y = 0; y < f.rows; ++y)
            for (int x = 0; x < f.cols; ++x)
                for (int c = 0; c < depth; ++c) {
                    const std::uint32_t s = f.at(x, y, 0);
                    // Palette samples go through entry() and RGB is copied. For gray, component 1
                    // is alpha: 0 where the sample equals the key, else maxval. A 1-bit gray image
                    // is inverted for PBM, but not for BLACKANDWHITE, which is told apart by its
                    // tuple type.
                    p.samples.push_back(f.colour_type == 3   ? entry(f, s, c)
                                        : f.colour_type == 2 ? f.at(x, y, c)
                                        : c == 1             ? (s == key ? 0 : maxval)
                                        : tupltype.empty() && depth == 1 && maxval == 1
                                            ? 1 - s // a PBM's 1 is black
                                            : s);
                }
        return p;
    };
    struct conversion {
        const char* what;
        const png_fixture& f;
        const char* format;
        test_pam want;
    };
    const conversion table[] = {
        {"palette as PPM", palette, "ppm", expected(palette, 3, 255, "")},
        {"palette as the PNM that holds it", palette, "pnm", expected(palette, 3, 255, "")},
        {"palette with alpha", alpha_palette, "pnm", expected(alpha_palette, 4, 255, "RGB_ALPHA")},
        {"1-bit gray as PBM", bitmap, "pnm", expected(bitmap, 1, 1, "")},
        {"1-bit gray as BLACKANDWHITE", bitmap, "pam", expected(bitmap, 1, 1, "BLACKANDWHITE")},
        {"4-bit gray with a key", keyed, "pnm", expected(keyed, 2, 15, "GRAYSCALE_ALPHA")},
        {"1-bit gray with a key", keyed_bitmap, "pam",
         expected(keyed_bitmap, 2, 1, "GRAYSCALE_ALPHA")},
        {"16-bit RGB as PPM", rgb16, "ppm", expected(rgb16, 3, 65535, "")},
    };
    for (const conversion& c : table) {
        const run_result r = run_with_input({"-format", c.format}, png_bytes(c.f));
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        if (r.out.rfind("P7", 0) == 0) {
            expect_same(decode_pam(r.out), c.want, c.what);
            continue;
        }
        const test_image img = decode(r.out);
        EXPECT_EQ(img.magic, c.want.maxval == 1 ? '4' : c.want.depth == 3 ? '6' : '5') << c.what;
        EXPECT_EQ(img.maxval, c.want.maxval) << c.what;
        EXPECT_EQ(img.samples, c.want.samples) << c.what;
    }

    // A palette of grays is still colour: the type decides, not the pixels.
    png_fixture gray_palette = palette;
    // Gives the three bytes of an entry the value of its first: bytes 3, 4 and 5 all take byte 3.
    // Going upwards works, because the first byte of an entry is only ever set to itself.
    for (std::size_t i = 0; i < gray_palette.plte.size(); ++i)
        gray_palette.plte[i] = gray_palette.plte[i - i % 3];
    const std::string drops = "has an alpha plane, which a PPM image would drop; write it as "
                              "PAM or PNG.";
    struct refusal {
        png_fixture f;
        const char* format;
        std::string message;
    };
    // Three kinds of transparency lead to the same message: a real alpha channel, a palette with
    // tRNS and a gray key. In the last case 2-bit gray is named by its maxval, 3.
    const refusal refusals[] = {
        {fixture(6, 8, false, 2, 2, 7), "ppm", drops},
        {alpha_palette, "ppm", drops},
        {fixture(0, 8, true, 2, 2, 8), "ppm", drops},
        {gray_palette, "pgm",
         "is in colour, which a PGM image cannot hold; write it as PPM, PAM or PNG."},
        {fixture(0, 2, false, 2, 2, 9), "pbm",
         "has gray levels (maxval 3), which a PBM image cannot hold."},
    };
    for (const refusal& c : refusals) {
        const run_result r = run_with_input({"-format", c.format}, png_bytes(c.f));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: standard input " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(PngCli, TheOutputNamesExtensionAndFormatDecide)
{
    const std::string png = scratch_file("ext.png", png_bytes(fixture(2, 8, false, 3, 2, 1)));
    const std::string pgm = scratch_file("ext.pgm", encode(pattern_image('5', 3, 2, 255, 2)));
    struct naming {
        std::string input;
        std::vector<std::string> args;
        const char* name;
        std::string starts; // the file's first bytes
    };
    // Without -format the extension decides, in either case of letters, and one that names no
    // image format leaves the input's own. With -format the extension has no say, even when the
    // two disagree.
    const naming table[] = {
        {png, {}, "x.ppm", "P6"},
        {png, {}, "x.PAM", "P7"},
        {png, {}, "x.txt", signature},
        {png, {"-format", "ppm"}, "x.png", "P6"},
        {pgm, {}, "x.png", signature},
        {pgm, {}, "x.ppm", "P5"},
        {pgm, {"-format", "pam"}, "x.png", "P7"},
        {pgm, {"-format", "PNG"}, "x.pgm", signature},
    };
    for (const naming& n : table) {
        const std::string dir = fresh_scratch_dir("ext");
        std::vector<std::string> args = n.args;
        args.insert(args.end(), {"-output", dir + "/" + n.name, n.input});
        const run_result r = run_boxcarve(args);
        ASSERT_EQ(r.status, 0) << command_line(args) << ": " << r.err;
        // Compares as many bytes as the case gives: two for a PNM or PAM magic, eight for the PNG
        // signature.
        EXPECT_EQ(slurp(dir + "/" + n.name).substr(0, n.starts.size()), n.starts)
            << command_line(args);
    }
    const std::string dir = fresh_scratch_dir("ext");
    const run_result gray = run_boxcarve({"-output", dir + "/x.pgm", png});
    EXPECT_EQ(gray.status, 1);
    EXPECT_EQ(gray.err, "boxcarve: '" + png +
                            "' is in colour, which a PGM image cannot hold; write it as PPM, PAM "
                            "or PNG.\n");
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{});
}

// ---- tiles and streams ----

TEST(PngCli, EveryTileIsAPngOfItsPiece)
{
    // The last row of tiles is one row high.
    png_fixture interlaced = fixture(3, 2, true, 10, 7, 1);
    interlaced.interlaced = true;
    const std::string inputs[] = {png_bytes(interlaced),
                                  encode(pattern_image('6', 10, 7, 65535, 2))};
    for (const std::string& input : inputs) {
        const std::string dir = fresh_scratch_dir("tiles");
        // From a pipe the tool cannot go back. In an interlaced image the odd rows come in the
        // last pass, so no tile can be complete before that pass.
        const run_result r =
            run_through_pipe({"-tile", "4x3", "-output", dir + "/{row}_{col}.png"}, input);
        ASSERT_EQ(r.status, 0) << r.err;
        const test_pam whole = pam_of(input);
        // A PNM starts with the letter P and a PNG with the byte 0x89, so the first byte tells the
        // two inputs apart. The tiles are expected at the depth and colour type of the input, and
        // not interlaced.
        const png_header type = input[0] == 'P' ? png_header{16, 2, 0} : png_header{2, 3, 0};
        EXPECT_EQ(directory_names(dir).size(), 9u);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) {
                const std::string name = std::to_string(row) + "_" + std::to_string(col) + ".png";
                const std::string tile = slurp(dir + "/" + name);
                EXPECT_EQ(header_of(tile), type) << name;
                // Tiles start at multiples of 4 and 3. In an image 10 by 7 this leaves 10 - 8 = 2
                // columns for the last column of tiles and 7 - 6 = 1 row for the last row.
                expect_same(pam_of(tile),
                            crop(whole, 4 * col, 3 * row, col == 2 ? 2 : 4, row == 2 ? 1 : 3),
                            name);
            }
    }
}

TEST(PngCli, AllCutsEveryPngOfAStreamFromAFileOrAPipe)
{
    const std::vector<std::string> images = {
        png_bytes(fixture(2, 8, false, 6, 5, 1)),
        [] {
            png_fixture f = fixture(3, 4, true, 9, 4, 2);
            f.interlaced = true;
            return png_bytes(f);
        }(),
        png_bytes(fixture(0, 16, true, 4, 3, 3)),
    };
    std::string stream;
    for (const std::string& png : images)
        stream += png;
    // A right edge of -2 is the last column but one, counted for each image by itself. With the
    // left edge at 1 this gives cols - 2 columns: 4, 7 and 2 for the three images.
    const std::vector<std::string> args = {"-all", "-left", "1", "-top", "1", "-right", "-2"};
    for (bool piped : {false, true}) {
        const run_result r = piped ? run_through_pipe(args, stream) : run_with_input(args, stream);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> cuts = split_pngs(r.out);
        ASSERT_EQ(cuts.size(), images.size());
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const test_pam whole = pam_of(images[i]);
            expect_same(pam_of(cuts[i]), crop(whole, 1, 1, whole.cols - 2, whole.rows - 1),
                        "image " + std::to_string(i) + (piped ? " from a pipe" : ""));
        }
    }
}

TEST(PngCli, AllCutsAPipeMixingPngAndPnm)
{
    const std::vector<std::string> images = {
        encode(pattern_image('6', 7, 4, 255, 1)),
        png_bytes(fixture(3, 1, false, 12, 3, 2)),
        encode_pam(pattern_pam(5, 5, 2, 65535, "GRAYSCALE_ALPHA", 3)),
        png_bytes(fixture(6, 16, false, 3, 6, 4)),
        encode(pattern_image('1', 9, 2, 1, 5)),
    };
    std::string stream;
    for (const std::string& image : images)
        stream += image;
    // Columns 1 and 2 exist in all five images, the narrowest being 3 wide, so one cut fits them
    // all.
    const run_result r =
        run_through_pipe({"-all", "-format", "pam", "-left", "1", "-width", "2"}, stream);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_LT(at, r.out.size()) << "image " << i;
        const test_pam cut = decode_pam(r.out.substr(at));
        // The length of an image in the stream is taken by encoding the decoded one again. This
        // works as long as encode_pam writes the same bytes as the tool, header included;
        // otherwise the next decode starts at the wrong place. The check after the loop shows that
        // no bytes are left over.
        at += encode_pam(cut).size();
        const test_pam whole = pam_of(images[i]);
        expect_same(cut, crop(whole, 1, 0, 2, whole.rows), "image " + std::to_string(i));
    }
    EXPECT_EQ(at, r.out.size());
}

// What a command, words separated by blanks, prints; false when it failed
// or is not installed.
bool capture(const std::string& command, std::string* out)
{
    // Splits at blanks and knows no quotes, so an argument with a blank in it cannot be passed.
    // The output is stored even when the command fails, and the caller must look at the result
    // first.
    std::istringstream split(command);
    std::vector<std::string> words;
    for (std::string w; split >> w;)
        words.push_back(w);
    const run_result r = run_command(words);
    *out = r.out;
    return r.status == 0;
}

TEST(PngCli, FfmpegsPngFramesCutAsFfmpegCropsThem)
{
#ifdef _WIN32
    GTEST_SKIP() << "ffmpeg is a program of the host, which a Windows program cannot start";
#endif
    std::string version;
    if (!capture("ffmpeg -version", &version))
        GTEST_SKIP() << "ffmpeg is not installed (apt-get install --no-install-recommends ffmpeg)";
    // testsrc is a generated picture, so two runs give the same five frames. One run writes them
    // whole as PNG and the other cropped by ffmpeg as PPM.
    const std::string source = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 5";
    std::string frames, cropped;
    ASSERT_TRUE(capture(source + " -f image2pipe -c:v png -", &frames));
    ASSERT_TRUE(capture(source + " -vf crop=30:20:7:5 -f image2pipe -c:v ppm -", &cropped));
    // The order of the four numbers differs: the tool takes left, top, width, height, and ffmpeg's
    // crop takes width, height, left, top. Both cut 30 by 20 at column 7, row 5.
    const run_result cut = run_through_pipe({"-all", "7", "5", "30", "20"}, frames);
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(split_pngs(cut.out).size(), 5u);
    const run_result ppm = run_through_pipe({"-all", "-format", "ppm"}, cut.out);
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    // Compares whole streams, PPM headers included, so the tool and ffmpeg must agree on those
    // bytes as well as on the pixels.
    EXPECT_EQ(ppm.out, cropped);
}

// ---- other programs read what the tool writes ----

// Each variant's PNG as RGBA, 16 bits a sample, from the PNM input's samples.
std::vector<std::uint32_t> as_rgba16(const test_pam& p)
{
    std::vector<std::uint32_t> out;
    // Scales to 16 bits with rounding: at maxval 3 a 1 becomes (65535 + 1) / 3 = 21845. The
    // largest case, 65535 * 65535 + 32767, still fits in 32 bits; a larger maxval would not.
    auto scale = [&](std::uint32_t v) { return (v * 65535 + p.maxval / 2) / p.maxval; };
    for (std::size_t i = 0; i < p.samples.size(); i += std::size_t(p.depth)) {
        const bool gray = p.depth <= 2, alpha = p.depth == 2 || p.depth == 4;
        for (std::size_t c = 0; c < 3; ++c) {
            // Gray is repeated for red, green and blue. Alpha is the last plane, and images
            // without one are opaque, as the other program's RGBA output has them.
            const std::uint32_t s = p.samples[i + (gray ? 0 : c)];
            out.push_back(scale(s));
        }
        out.push_back(alpha ? scale(p.samples[i + std::size_t(p.depth) - 1]) : 65535);
    }
    return out;
}

// The input's samples in PAM's terms, whatever way back the variant takes.
test_pam pam_samples(const pnm_variant& v, const test_pam& back)
{
    test_pam p = back;
    // Undoes the inversion where the expected samples are a PBM's, whose 1 is black: PBM input,
    // and BLACKANDWHITE that comes back as PBM. PGM maxval 1 and BLACKANDWHITE that comes back as
    // PAM already have 1 for white and are left alone.
    if ((v.magic == '1' || v.magic == '4' || std::string(v.back) == "pnm") && v.png.depth == 1)
        for (std::uint32_t& s : p.samples)
            s = 1 - s;
    return p;
}

TEST(PngCli, ImageMagickAndVipsReadThePngsItWrites)
{
    const bool magick = have_program("convert");
    const bool vips = have_program("vips") && have_program("vipsheader");
    if (!magick && !vips)
        GTEST_SKIP() << "neither ImageMagick's convert nor vips (libvips-tools) is installed";
    if (!magick)
        std::printf("ImageMagick's convert is not installed: only vips reads the files.\n");
    if (!vips)
        std::printf("vips (libvips-tools) is not installed: only ImageMagick reads the files.\n");
    std::uint32_t seed = 50;
    for (const pnm_variant& v : pnm_variants) {
        const auto [input, back] = pnm_input(v, 13, 3, seed++);
        const test_pam p = pam_samples(v, back);
        const run_result r = run_with_input({"-format", "png"}, input);
        ASSERT_EQ(r.status, 0) << v.name << ": " << r.err;
        const std::string png = scratch_file("peer.png", r.out);
        if (magick) {
            const run_result m =
                run_command({"convert", png, "-depth", "16", "-endian", "MSB", "rgba:-"});
            ASSERT_EQ(m.status, 0) << m.err;
            std::vector<std::uint32_t> got;
            // MSB in the command puts the high byte of each sample first whatever machine convert
            // runs on, so here, unlike with vips below, one order is enough.
            for (std::size_t i = 0; i + 1 < m.out.size(); i += 2)
                got.push_back(std::uint32_t(static_cast<unsigned char>(m.out[i])) << 8 |
                              static_cast<unsigned char>(m.out[i + 1]));
            EXPECT_EQ(got, as_rgba16(p)) << v.name << " through ImageMagick";
        }
        if (vips) {
            const std::string raw = scratch_file("peer.raw", "");
            const run_result saved = run_command({"vips", "rawsave", png, raw});
            ASSERT_EQ(saved.status, 0) << saved.err;
            const run_result bands = run_command({"vipsheader", "-f", "bands", png});
            EXPECT_EQ(bands.out, std::to_string(p.depth) + "\n") << v.name;
            // vips widens depths below 8 to 8 bits.
            const bool wide = v.png.depth == 16;
            const std::string bytes = slurp(raw);
            // 16-bit samples come in the order of the machine that vips runs on,
            // which under an emulator is not the tests' own: either order will do.
            std::vector<std::uint32_t> got, swapped;
            // Both readings of each pair of bytes are built in one pass. For 8-bit samples the two
            // lists are the same, so accepting either of them loosens nothing there.
            for (std::size_t i = 0; i < bytes.size(); i += wide ? 2 : 1) {
                const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
                const std::uint32_t b = wide ? static_cast<unsigned char>(bytes[i + 1]) : 0;
                got.push_back(wide ? a << 8 | b : a);
                swapped.push_back(wide ? b << 8 | a : a);
            }
            std::vector<std::uint32_t> want;
            const std::uint32_t full = wide ? 65535 : 255;
            for (std::uint32_t s : p.samples)
                want.push_back((s * full + p.maxval / 2) / p.maxval);
            EXPECT_TRUE(got == want || swapped == want) << v.name << " through vips";
        }
    }
}

// ---- failures ----

TEST(PngCli, ATruncatedPngFromAPipeFailsNamingTheRowAndLeavesNoFile)
{
    const test_image img = pattern_image('5', 64, 400, 255, 1);
    // Level 0 stores the rows without compressing them, so a place in the file translates directly
    // into a row number. That is what makes the bounds at the end of the test possible.
    const run_result png = run_with_input({"-format", "png", "-level", "0"}, encode(img));
    ASSERT_EQ(png.status, 0) << png.err;
    const std::size_t kept = png.out.size() / 2;
    const std::string dir = fresh_scratch_dir("truncated");
    const run_result r = run_through_pipe({"-output", dir + "/f.png"}, png.out.substr(0, kept));
    EXPECT_EQ(r.status, 1);
    // The match refers to positions in r.err and holds no copy, so r has to stay alive and
    // unchanged until the row number is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.err, m,
        std::regex("boxcarve: standard input is not a valid PNG image: the file ends inside its "
                   "IDAT chunk \\(reading row ([0-9]+)\\)\\.\n"
                   "boxcarve: 0 output files were complete and are kept; 1 unfinished was "
                   "removed\\.\n")))
        << r.err;
    // Stored deflate blocks: a row is 65 bytes, and libpng reads ahead by
    // at most 8 KiB, so the row is near the one the cut falls in.
    const int row = std::stoi(m[1]);
    // The upper bound holds because headers before the cut only take room away from rows. The
    // lower one allows for the 8 KiB read ahead, 8192 / 65 = 126 rows, and two more. With the cut
    // near row 200 the message may name a row from about 72 on.
    EXPECT_LE(row, int(kept / 65));
    EXPECT_GE(row, int(kept / 65) - 8192 / 65 - 2);
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{});
}

TEST(PngCli, VerboseDescribesThePng)
{
    png_fixture f = fixture(3, 4, false, 4, 3, 1);
    // Three entries, of which the third is 0xff and so opaque. The message must say 2, the number
    // of entries below 255, and not 3, the length of tRNS.
    f.trns = "\x00\x80\xff"s;
    f.interlaced = true;
    const run_result r = run_with_input({"-verbose", "-width", "2"}, png_bytes(f));
    ASSERT_EQ(r.status, 0) << r.err;
    // Takes the first line with its newline, as -verbose may say more after it. If there were no
    // newline, find gives npos, adding 1 makes 0, and the empty string fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "boxcarve: The image is a PNG: palette of 16 colours, 4 bits a pixel, 2 of them less "
              "than opaque, interlaced.\n");
}

// A PNG one row high, of each colour type and depth, from a PNG and from a
// PGM.
TEST(PngCli, AOneRowPngIsWritten)
{
    for (const png_variant& v : png_variants) {
        const std::string png = png_bytes(fixture(v.colour_type, v.depth, v.trns, 5, 3, 1));
        const run_result r = run_with_input({"-height", "1"}, png);
        EXPECT_EQ(r.status, 0) << variant_name(v, false) << ": " << r.err;
        // EXPECT goes on after a failure, and pam_of throws on output it cannot convert. The check
        // keeps one failing variant from ending the loop before the others have run.
        if (r.status == 0)
            expect_same(pam_of(r.out), crop(pam_of(png), 0, 0, 5, 1), variant_name(v, false));
    }
    // The image is a single row already, without any cut: the three letters are its three gray
    // samples.
    const run_result r = run_with_input({"-format", "png"}, "P5\n3 1\n255\nabc");
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
