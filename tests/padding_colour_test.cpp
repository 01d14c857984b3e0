// Padding colours and PAM images through the whole tool: the colour each
// format and maxval gets, the planes of PAM tuple types, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

// The samples of the one pixel that a cut of the column just left of the
// image gives: padding only.
std::vector<std::uint32_t> padding_of(const std::string& image, int cols,
                                      const std::vector<std::string>& colour)
{
    std::vector<std::string> args = {"-pad",    "-left", std::to_string(-cols - 1), "-width", "1",
                                     "-height", "1"};
    args.insert(args.end(), colour.begin(), colour.end());
    run_result r = run_with_input(args, image);
    EXPECT_EQ(r.status, 0) << command_line(args) << ": " << r.err;
    if (r.status != 0)
        return {};
    if (r.out.rfind("P7", 0) == 0)
        return decode_pam(r.out).samples;
    return decode(r.out).samples;
}

struct colour_case {
    char magic; // '1' to '6'
    std::uint32_t maxval;
    const char* colour;
    std::vector<std::uint32_t> samples; // as the reference decoder gives them: bitmap 1 is black
};

// Worked out by hand: a channel v of k bits becomes round(v * maxval / (2^k - 1)),
// a gray image takes round(0.299 R + 0.587 G + 0.114 B) of those, a bitmap
// is white where that luma of the channels as written is at least half of
// full scale.
const colour_case colour_cases[] = {
    {'6', 255, "white", {255, 255, 255}},
    {'6', 255, "#123", {0x11, 0x22, 0x33}},
    {'6', 7, "gray", {4, 4, 4}}, // 128 * 7 / 255 = 3.51
    {'6', 1000, "#808080", {502, 502, 502}},
    {'6', 65535, "orangered2" /* not a name */, {}},
    {'3', 65535, "#ff8000", {65535, 32896, 0}},
    {'6', 65535, "#0000ffff8000", {0, 65535, 32768}},
    {'6', 1, "magenta", {1, 0, 1}},
    {'5', 255, "red", {76}}, // 0.299 * 255 = 76.2
    {'5', 7, "red", {2}},    // 0.299 * 7 = 2.09
    {'2', 1000, "blue", {114}},
    {'5', 65535, "yellow", {58064}}, // (0.299 + 0.587) * 65535 = 58064.0
    {'5', 1, "lime", {1}},           // 0.587 rounds to 1
    {'5', 1, "green", {1}},          // #008000: its green rounds to 1 first, and 0.587 to 1
    {'5', 1, "red", {0}},
    {'4', 1, "white", {0}},
    {'1', 1, "lime", {0}},    // luma 0.587 of full scale: white
    {'1', 1, "green", {1}},   // #008000, luma 0.295: black
    {'4', 1, "#ff7f7f", {0}}, // luma 0.648: white, though green and blue round to 0
    {'4', 1, "#04c26d", {0}}, // luma exactly one half: white
    {'4', 1, "#04c26c", {1}}, // one step of blue less: black
    {'6', 255, "rebeccapurple", {0x66, 0x33, 0x99}},
    {'6', 255, "DarkSlateGrey", {0x2f, 0x4f, 0x4f}},
    {'4', 1, "red", {1}}, // luma 0.299: black
    {'4', 1, "gray", {0}},
    {'4', 1, "black", {1}},
};

TEST(PaddingColour, EachFormatAndMaxvalTakesTheColour)
{
    for (const colour_case& c : colour_cases) {
        test_image img = pattern_image(c.magic, 3, 2, c.maxval, 5);
        SCOPED_TRACE(std::string("P") + c.magic + " maxval " + std::to_string(c.maxval) + " " +
                     c.colour);
        if (c.samples.empty()) {
            run_result r = run_with_input({"-pad", "-padcolor", c.colour}, encode(img));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      std::string("boxcarve: -padcolor cannot read the colour '") + c.colour +
                          "'; give one of the CSS colour names that boxcarve(1) lists, such as "
                          "white or darkslategray, transparent, or #rgb, #rrggbb or "
                          "#rrrrggggbbbb.\n");
            continue;
        }
        EXPECT_EQ(padding_of(encode(img), img.cols, {"-padcolor", c.colour}), c.samples);
    }
}

TEST(PaddingColour, NeedsPadAndIsReadBeforeTheInput)
{
    run_result r = run_boxcarve({"-padcolor", "white", "/no/such/file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: -padcolor needs -pad: without it nothing is padded.\n");
    r = run_boxcarve({"-pad", "-padcolor", "#12", "/no/such/file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the colour '#12'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

struct pam_case {
    int depth;
    const char* tupltype;
    std::uint32_t maxval;
    std::vector<std::uint32_t> black;  // the default padding
    std::vector<std::uint32_t> orange; // with -padcolor #ff8000, or empty: refused
};

const pam_case pam_cases[] = {
    {1,
     "BLACKANDWHITE",
     1,
     {0},
     {1}}, // channels 1, 1, 0 at maxval 1: luma 0.886, white, which is 1
    {2, "BLACKANDWHITE_ALPHA", 1, {0, 0}, {1, 1}},
    {1, "GRAYSCALE", 255, {0}, {151}}, // 0.299 * 255 + 0.587 * 128 = 151.4
    {2, "GRAYSCALE_ALPHA", 65535, {0, 0}, {38905, 65535}},
    {3, "RGB", 255, {0, 0, 0}, {255, 128, 0}},
    {4, "RGB_ALPHA", 1000, {0, 0, 0, 0}, {1000, 502, 0, 1000}},
    {5, "", 255, {0, 0, 0, 0, 0}, {}},
    {4, "CMYK", 255, {0, 0, 0, 0}, {}},
};

// In a BLACKANDWHITE PAM, where 1 is white, the same threshold as in a PBM.
TEST(Pam, BlackAndWhiteTakesTheLumaOfTheColourAsWritten)
{
    const struct {
        const char* colour;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {"#04c26d", {1, 1}},
        {"#04c26c", {0, 1}},
        {"green", {0, 1}},
        {"#ff7f7f", {1, 1}},
    };
    const std::string image = encode_pam(pattern_pam(3, 2, 2, 1, "BLACKANDWHITE_ALPHA", 7));
    for (const auto& c : cases)
        EXPECT_EQ(padding_of(image, 3, {"-padcolor", c.colour}), c.samples) << c.colour;
}

TEST(PaddingColour, TransparentIsZeroInEveryPlaneOfAnImageWithAlpha)
{
    const struct {
        int depth;
        const char* tupltype;
        std::uint32_t maxval;
    } with_alpha[] = {
        {2, "GRAYSCALE_ALPHA", 255},
        {4, "RGB_ALPHA", 65535},
        {2, "BLACKANDWHITE_ALPHA", 1},
        {5, "CMYK_ALPHA", 1000},
    };
    for (const auto& c : with_alpha) {
        const std::string image = encode_pam(pattern_pam(3, 2, c.depth, c.maxval, c.tupltype, 2));
        EXPECT_EQ(padding_of(image, 3, {"-padcolor", "transparent"}),
                  std::vector<std::uint32_t>(std::size_t(c.depth), 0))
            << c.tupltype;
    }
    const std::string without_alpha[] = {
        encode(pattern_image('6', 3, 2, 255, 1)),
        encode(pattern_image('2', 3, 2, 7, 1)),
        encode(pattern_image('4', 3, 2, 1, 1)),
        encode_pam(pattern_pam(3, 2, 3, 255, "RGB", 1)),
        encode_pam(pattern_pam(3, 2, 4, 255, "CMYK", 1)),
    };
    for (const std::string& image : without_alpha) {
        run_result r = run_with_input({"-pad", "-left", "-1", "-padcolor", "transparent"}, image);
        EXPECT_EQ(r.status, 1) << image.substr(0, 2);
        EXPECT_EQ(r.err, "boxcarve: -padcolor cannot make the padding of standard input "
                         "transparent: it has no alpha plane (a PAM image whose tuple type ends "
                         "in _ALPHA has one).\n");
        EXPECT_EQ(r.out, "");
    }
}

test_pam pam_crop(const test_pam& img, int first_col, int last_col, int first_row, int last_row,
                  const std::vector<std::uint32_t>& padding)
{
    test_pam out = img;
    out.cols = last_col - first_col + 1;
    out.rows = last_row - first_row + 1;
    out.samples.clear();
    for (int y = first_row; y <= last_row; ++y)
        for (int x = first_col; x <= last_col; ++x)
            for (int p = 0; p < img.depth; ++p) {
                bool inside = x >= 0 && x < img.cols && y >= 0 && y < img.rows;
                out.samples.push_back(inside ? img.at(x, y, p) : padding[std::size_t(p)]);
            }
    return out;
}

TEST(Pam, TupleTypesKeepTheirPlanesAndPadAsTheyShould)
{
    std::uint32_t seed = 1;
    for (const pam_case& c : pam_cases) {
        SCOPED_TRACE(std::string("depth ") + std::to_string(c.depth) + " " + c.tupltype);
        const test_pam img = pattern_pam(5, 4, c.depth, c.maxval, c.tupltype, seed++);
        const std::string input = encode_pam(img);
        // Columns -2 to 6 and rows -1 to 4 of a 5 x 4 image: padding on every side.
        const std::vector<std::string> args = {"-pad", "-left", "-7",      "-width", "9",
                                               "-top", "-5",    "-height", "6"};
        run_result r = run_with_input(args, input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, encode_pam(pam_crop(img, -2, 6, -1, 4, c.black)));
        // From a pipe the same.
        EXPECT_EQ(run_through_pipe(args, input).out, r.out);

        std::vector<std::string> coloured = args;
        coloured.insert(coloured.end(), {"-padcolor", "#ff8000"});
        r = run_with_input(coloured, input);
        if (c.orange.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("-padcolor cannot colour the padding of standard input"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, encode_pam(pam_crop(img, -2, 6, -1, 4, c.orange)));
    }
}

TEST(Pam, ASampleAboveTheMaxvalAndAShortRasterFail)
{
    test_pam img = pattern_pam(3, 2, 2, 100, "GRAYSCALE_ALPHA", 3);
    img.samples[9] = 101; // row 1, column 1, alpha
    run_result r = run_with_input({}, encode_pam(img));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Sample value 101 in row 1, column 1 of standard input is above "
                     "the maxval 100.\n");
    std::string whole = encode_pam(pattern_pam(3, 2, 4, 65535, "RGB_ALPHA", 4));
    r = run_with_input({}, whole.substr(0, whole.size() - 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Unexpected end of file in row 1 of standard input.\n");
    EXPECT_EQ(r.out, ""); // read by position: known before any output
}

// ImageMagick reads what boxcarve writes: its view of the cut's pixels is
// the same as ours.
TEST(Pam, ImageMagickReadsTheOutput)
{
#ifdef _WIN32
    GTEST_SKIP() << "ImageMagick is a program of the host, which a Windows program cannot start";
#endif
    const char* convert = "/usr/bin/convert";
    if (std::FILE* probe = std::fopen(convert, "r"))
        std::fclose(probe);
    else
        GTEST_SKIP() << "ImageMagick is not installed (apt-get install --no-install-recommends "
                        "imagemagick)";
    const test_pam img = pattern_pam(6, 5, 4, 255, "RGB_ALPHA", 9);
    const std::string cut = scratch_file("im-cut.pam", "");
    run_result r = run_boxcarve({"-pad", "-left", "-7", "-width", "4", "-height", "3",
                                 scratch_file("im-in.pam", encode_pam(img))},
                                "", cut);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rgba = scratch_file("im-out.rgba", "");
    const run_result converted = run_command({convert, cut, "-depth", "8", "rgba:" + rgba});
    ASSERT_EQ(converted.status, 0) << converted.err;
    std::FILE* f = std::fopen(rgba.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint32_t> seen;
    for (int c; (c = std::fgetc(f)) != EOF;)
        seen.push_back(std::uint32_t(c));
    std::fclose(f);
    EXPECT_EQ(seen, pam_crop(img, -1, 2, 0, 2, {0, 0, 0, 0}).samples);
}

} // namespace
