// Padding colours: names and hexadecimal forms, scaled to maxvals, and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "colour.h"
#include "support/death_style.h"
#include "support/exact_message.h"
#include "support/run_tool.h"

namespace {

struct colour_case {
    const char* text;
    std::uint32_t maxval;
    std::uint32_t r, g, b, gray;
    bool bitmap_white;
};

// Expected values worked out with exact fractions: each channel
// round(v * maxval / (2^k - 1)), gray round(0.299 r + 0.587 g + 0.114 b)
// of those; a bitmap is white where 0.299 R + 0.587 G + 0.114 B of the
// channels as written is at least half of 2^k - 1.
const colour_case colour_cases[] = {
    {"black", 255, 0, 0, 0, 0, false},
    {"white", 255, 255, 255, 255, 255, true},
    {"gray", 255, 128, 128, 128, 128, true},
    {"grey", 255, 128, 128, 128, 128, true},
    {"red", 255, 255, 0, 0, 76, false},
    {"green", 255, 0, 128, 0, 75, false},
    {"lime", 255, 0, 255, 0, 150, true},
    {"blue", 255, 0, 0, 255, 29, false},
    {"cyan", 255, 0, 255, 255, 179, true},
    {"magenta", 255, 255, 0, 255, 105, false},
    {"yellow", 255, 255, 255, 0, 226, true},
    {"WHITE", 255, 255, 255, 255, 255, true},
    {"Grey", 255, 128, 128, 128, 128, true},
    {"rebeccapurple", 255, 102, 51, 153, 78, false},
    {"RebeccaPurple", 65535, 26214, 13107, 39321, 20014, false},
    {"lightgoldenrodyellow", 1000, 980, 980, 824, 962, true},
    {"navy", 1, 0, 0, 1, 0, false},
    {"gold", 1, 1, 1, 0, 1, true},
    {"gray", 1, 1, 1, 1, 1, true},
    {"gray", 7, 4, 4, 4, 4, true},
    {"gray", 1000, 502, 502, 502, 502, true},
    {"gray", 65535, 32896, 32896, 32896, 32896, true},
    {"red", 1, 1, 0, 0, 0, false},
    {"red", 7, 7, 0, 0, 2, false},
    {"red", 1000, 1000, 0, 0, 299, false},
    {"red", 65535, 65535, 0, 0, 19595, false},
    {"yellow", 7, 7, 7, 0, 6, true},
    {"cyan", 1000, 0, 1000, 1000, 701, true},
    {"magenta", 1, 1, 0, 1, 0, false},
    // The gray sample is the luma of the rounded channels, the bitmap's
    // shade that of the channels as written: half a green is not white.
    {"green", 1, 0, 1, 0, 1, false},
    {"black", 65535, 0, 0, 0, 0, false},
    {"white", 1, 1, 1, 1, 1, true},
    // Half the maxval is where white begins: 127 of 255 is not, 128 is.
    {"#7F7F7F", 255, 127, 127, 127, 127, false},
    {"#808080", 1, 1, 1, 1, 1, true},
    {"#7F7F7F", 1, 0, 0, 0, 0, false},
    // The bitmap's shade is taken before any rounding: rounded to 0 or 1
    // first, this orange and light pink would come out black, dark green white.
    {"#ff7f00", 255, 255, 127, 0, 151, true},
    {"#ff7f00", 1, 1, 0, 0, 0, true},
    {"#ff7f7f", 1, 1, 0, 0, 0, true},
    {"#008000", 1, 0, 1, 0, 1, false},
    // Luma exactly half of full scale is white; one step of blue less is not,
    // at every maxval.
    {"#04c26d", 1, 0, 1, 0, 1, true},
    {"#04c26c", 1, 0, 1, 0, 1, false},
    {"#04c26d", 65535, 1028, 49858, 28013, 32768, true},
    {"#04c26c", 65535, 1028, 49858, 27756, 32738, false},
    {"#800080008000", 1, 1, 1, 1, 1, true},
    {"#7fff7fff7fff", 1, 0, 0, 0, 0, false},
    {"#888", 1, 1, 1, 1, 1, true},
    {"#777", 1, 0, 0, 0, 0, false},
    {"#fff", 7, 7, 7, 7, 7, true},
    {"#fff", 65535, 65535, 65535, 65535, 65535, true},
    {"#8aF", 255, 136, 170, 255, 170, true},
    {"#8aF", 1000, 533, 667, 1000, 665, true},
    {"#8af", 1, 1, 1, 1, 1, true},
    {"#FFFF00008000", 1, 1, 0, 1, 0, false},
    {"#FFFF00008000", 255, 255, 0, 128, 91, false},
    {"#ffff00008000", 65535, 65535, 0, 32768, 23331, false},
    {"#123456789abc", 1000, 71, 338, 604, 288, false},
};

class ColourAt : public testing::TestWithParam<colour_case> {};

void PrintTo(const colour_case& c, std::ostream* os)
{
    *os << c.text << " at maxval " << c.maxval;
}

TEST_P(ColourAt, GivesTheScaledSamplesLumaAndBitmapShade)
{
    const colour_case& c = GetParam();
    pm_colour_samples s = pm_colour_at(pm_parse_colour(c.text, "-padcolor"), c.maxval);
    EXPECT_EQ(s.r, c.r);
    EXPECT_EQ(s.g, c.g);
    EXPECT_EQ(s.b, c.b);
    EXPECT_EQ(s.gray, c.gray);
    EXPECT_EQ(s.bitmap_white, c.bitmap_white);
}

INSTANTIATE_TEST_SUITE_P(Colour, ColourAt, testing::ValuesIn(colour_cases));

TEST(Colour, KeepsTheBitWidthItWasWrittenIn)
{
    const struct {
        const char* text;
        std::uint32_t r, g, b;
        int bits;
    } cases[] = {
        {"#0aF", 0x0, 0xa, 0xf, 4},
        {"#00aaFF", 0x00, 0xaa, 0xff, 8},
        {"#0000aaaaFFFF", 0x0000, 0xaaaa, 0xffff, 16},
        {"yellow", 0xff, 0xff, 0x00, 8},
    };
    for (const auto& c : cases) {
        pm_colour got = pm_parse_colour(c.text, "-padcolor");
        EXPECT_EQ(got.r, c.r) << c.text;
        EXPECT_EQ(got.g, c.g) << c.text;
        EXPECT_EQ(got.b, c.b) << c.text;
        EXPECT_EQ(got.bits, c.bits) << c.text;
        EXPECT_FALSE(got.transparent) << c.text;
    }
    for (const char* text : {"transparent", "Transparent", "TRANSPARENT"})
        EXPECT_TRUE(pm_parse_colour(text, "-padcolor").transparent) << text;
}

// The manual's table of colour names, as name and #rrggbb pairs, is what
// the reader takes: every name it lists has its value, and it lists all 148.
TEST(Colour, EveryNameOfTheManualHasItsValue)
{
    const std::string manual = slurp(BOXCARVE_SOURCE_DIR "/docs/boxcarve.1");
    const std::size_t start = manual.find("\n.SH COLOURS\n");
    ASSERT_NE(start, std::string::npos);
    const std::size_t table = manual.find("\n.TS\n", start);
    const std::size_t end = manual.find("\n.TE\n", start);
    ASSERT_LT(table, end);
    std::istringstream rows(manual.substr(table, end - table));
    std::string line;
    std::getline(rows, line); // the empty line before .TS
    std::getline(rows, line); // .TS
    std::getline(rows, line); // the column formats
    int names = 0;
    std::string name, value;
    while (rows >> name >> value) {
        SCOPED_TRACE(name);
        ASSERT_EQ(value.size(), 7u);
        pm_colour c = pm_parse_colour(name.c_str(), "-padcolor");
        pm_colour written = pm_parse_colour(value.c_str(), "-padcolor");
        EXPECT_EQ(c.r, written.r);
        EXPECT_EQ(c.g, written.g);
        EXPECT_EQ(c.b, written.b);
        EXPECT_EQ(c.bits, 8);
        ++names;
    }
    EXPECT_EQ(names, 148);
}

// Nearest integer, checked without dividing: q is the rounding of
// v * maxval / top exactly when |q * top - v * maxval| <= top / 2; top odd
// makes the bound strict and the answer unique.
TEST(Colour, ScalingRoundsEveryChannelValueToTheNearestSample)
{
    for (int bits : {4, 8, 16}) {
        std::int64_t top = (std::int64_t(1) << bits) - 1;
        for (std::uint32_t maxval : {1u, 7u, 255u, 1000u, 65535u}) {
            for (std::int64_t v = 0; v <= top; ++v) {
                std::int64_t q = pm_scale_channel(std::uint32_t(v), bits, maxval);
                std::int64_t error = std::llabs(q * top - v * std::int64_t(maxval));
                ASSERT_LT(2 * error, top) << "v " << v << " of " << bits << " bits to " << maxval;
            }
            EXPECT_EQ(pm_scale_channel(std::uint32_t(top), bits, maxval), maxval);
        }
    }
}

TEST(Colour, ScalingToItsOwnWidthChangesNothing)
{
    for (int bits : {4, 8, 16}) {
        std::uint32_t top = (1u << bits) - 1;
        for (std::uint32_t v = 0; v <= top; ++v)
            ASSERT_EQ(pm_scale_channel(v, bits, top), v) << bits << " bits";
    }
}

const char* const unreadable_colours[] = {
    "",      "#12",     "#12345",        "#ggg",           "bleu",         "#1234567",
    "#",     "red ",    " red",          "#0000000080008", "#12345678901", "##fff",
    "#fff0", "#12g456", "#00000000000g", "dark green",     "darkgreen2",   "transparentt",
    "none",
};

class Unreadable : public testing::TestWithParam<const char*> {};

TEST_P(Unreadable, IsRefusedNamingWhatWasGivenAndWhatIsAccepted)
{
    use_death_test_style();
    std::string text = GetParam();
    EXPECT_EXIT(pm_parse_colour(text.c_str(), "-padcolor"), testing::ExitedWithCode(1),
                exact_message("-padcolor cannot read the colour '" + text +
                              "'; give one of the CSS colour names that boxcarve(1) lists, such "
                              "as white or darkslategray, transparent, or #rgb, #rrggbb or "
                              "#rrrrggggbbbb."));
}

INSTANTIATE_TEST_SUITE_P(Colour, Unreadable, testing::ValuesIn(unreadable_colours));

} // namespace
