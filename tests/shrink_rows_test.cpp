// Halving rows: every level that shrink_row makes, row pair by row pair,
// against a plain model that averages each 2 x 2 block of a whole image.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../imagelib/raw_rows.h"
#include "../imagelib/shrink_rows.h"
#include "support/pyramid_model.h"

namespace {

using pyramid_model::model_shrink;
using pyramid_model::plain_image;

// The image's row y in the raw layout f.
std::vector<unsigned char> raw_row(const plain_image& im, const raw_layout& f, std::int64_t y)
{
    std::vector<unsigned char> row(pnm_raw_row_bytes(f, im.cols), 0);
    for (std::int64_t x = 0; x < im.cols; ++x)
        for (int s = 0; s < im.samples; ++s) {
            const std::uint64_t v = im.at(x, y, s);
            if (f.bits) {
                if (v == 0)
                    row[std::size_t(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
            } else if (f.sample_bytes == 2) {
                row[std::size_t(2 * (x * im.samples + s))] = static_cast<unsigned char>(v >> 8);
                row[std::size_t(2 * (x * im.samples + s) + 1)] = static_cast<unsigned char>(v);
            } else {
                row[std::size_t(x * im.samples + s)] = static_cast<unsigned char>(v);
            }
        }
    return row;
}

raw_layout layout_of(const plain_image& im)
{
    return im.bitmap ? pnm_raw_layout(1, RPBM_FORMAT) : pnm_raw_tuple_layout(im.maxval, im.samples);
}

plain_image random_image(std::int64_t cols, std::int64_t rows, int samples, std::uint32_t maxval,
                         bool alpha, bool bitmap, std::mt19937* random)
{
    plain_image im{.cols = cols,
                   .rows = rows,
                   .samples = samples,
                   .maxval = maxval,
                   .alpha = alpha,
                   .bitmap = bitmap,
                   .v = {}};
    // Extremes often, so that blocks of all-transparent, all-opaque and
    // full-scale samples occur.
    std::uniform_int_distribution<std::uint32_t> any(0, maxval);
    std::uniform_int_distribution<int> pick(0, 3);
    for (std::int64_t i = 0; i < cols * rows * samples; ++i) {
        const int p = pick(*random);
        im.v.push_back(p == 0 ? 0 : p == 1 ? maxval : any(*random));
    }
    return im;
}

struct shrink_case {
    const char* what;
    int samples;
    std::uint32_t maxval;
    bool alpha;
    bool bitmap;
};

const shrink_case shrink_cases[] = {
    {"bitmap", 1, 1, false, true},
    {"gray 8-bit", 1, 255, false, false},
    {"gray maxval 100", 1, 100, false, false},
    {"gray 16-bit", 1, 65535, false, false},
    {"RGB 8-bit", 3, 255, false, false},
    {"RGB maxval 1000", 3, 1000, false, false},
    {"RGB 16-bit", 3, 65535, false, false},
    {"gray and alpha 8-bit", 2, 255, true, false},
    {"gray and alpha 16-bit", 2, 65535, true, false},
    {"RGBA 8-bit", 4, 255, true, false},
    {"RGBA 16-bit", 4, 65535, true, false},
    {"RGBA maxval 3", 4, 3, true, false},
    {"CMYK 8-bit, no alpha", 4, 255, false, false},
};

// Every level down to one pixel, each made from the rows of the one
// above as shrink_row makes them, equals the model's, and keeps the
// maxval (a bitmap's turning gray of 255).
TEST(ShrinkRows, EveryLevelIsTheModels)
{
    std::mt19937 random(18);
    const std::pair<std::int64_t, std::int64_t> sizes[] = {
        {1, 1}, {2, 2}, {1, 9}, {9, 1}, {16, 16}, {17, 5}, {5, 17}, {33, 31}, {64, 3},
    };
    for (const shrink_case& c : shrink_cases)
        for (auto [cols, rows] : sizes) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(cols) + "x" +
                         std::to_string(rows));
            plain_image level =
                random_image(cols, rows, c.samples, c.maxval, c.alpha, c.bitmap, &random);
            shrink_form f = shrink_form_of(layout_of(level), c.samples, c.alpha);
            while (level.cols > 1 || level.rows > 1) {
                const plain_image below = model_shrink(level);
                ASSERT_EQ(f.to.maxval, below.maxval);
                ASSERT_FALSE(f.to.bits);
                for (std::int64_t y = 0; y < below.rows; ++y) {
                    const std::vector<unsigned char> upper = raw_row(level, f.from, 2 * y);
                    const std::vector<unsigned char> lower =
                        raw_row(level, f.from, std::min(2 * y + 1, level.rows - 1));
                    std::vector<unsigned char> got(pnm_raw_row_bytes(f.to, below.cols), 0xA5);
                    shrink_row(f, upper.data(), lower.data(), level.cols, got.data());
                    ASSERT_EQ(got, raw_row(below, f.to, y))
                        << "row " << y << " of the " << below.cols << "x" << below.rows << " level";
                }
                level = below;
                f = shrink_form_of(f.to, c.samples, c.alpha);
            }
        }
}

// The rounding at its edges, by hand: halves round up, alpha weights the
// colour, a transparent block is black, a bitmap's block is its share of
// white.
TEST(ShrinkRows, RoundingByHand)
{
    const struct {
        const char* what;
        int samples;
        bool alpha;
        std::vector<unsigned char> upper, lower, want;
    } cases[] = {
        {"mean 1.5 rounds up", 1, false, {1, 2}, {1, 2}, {2}},
        {"mean 1.25 rounds down", 1, false, {1, 1}, {1, 2}, {1}},
        {"mean 254.75", 1, false, {255, 255}, {255, 254}, {255}},
        {"odd column replicated", 1, false, {10, 20, 7}, {30, 40, 8}, {25, 8}},
        // Colour 200 at alpha 255 and colour 0 at alpha 1: (2·51000 + 256) / 512.
        {"alpha weights the colour", 2, true, {200, 255, 0, 1}, {200, 0, 0, 0}, {199, 64}},
        {"transparent block is black", 2, true, {200, 0, 100, 0}, {50, 0, 9, 0}, {0, 0}},
        {"alpha 1 of 4 keeps its colour", 2, true, {77, 1, 0, 0}, {0, 0, 0, 0}, {77, 0}},
    };
    for (const auto& c : cases) {
        const shrink_form f =
            shrink_form_of(pnm_raw_tuple_layout(255, c.samples), c.samples, c.alpha);
        std::vector<unsigned char> got(c.want.size());
        shrink_row(f, c.upper.data(), c.lower.data(), std::int64_t(c.upper.size()) / c.samples,
                   got.data());
        EXPECT_EQ(got, c.want) << c.what;
    }
    // A bitmap: one white pixel in four is 63.75, so 64; two are 127.5, so
    // 128; three are 191.25, so 191. Bits of 1 are black.
    const shrink_form bits = shrink_form_of(pnm_raw_layout(1, RPBM_FORMAT), 1, false);
    const unsigned char upper[] = {0b01'10'00'11}, lower[] = {0b11'00'11'10};
    unsigned char got[4] = {};
    shrink_row(bits, upper, lower, 8, got);
    EXPECT_EQ(std::vector<unsigned char>(got, got + 4),
              (std::vector<unsigned char>{64, 191, 128, 64}));
}

} // namespace
