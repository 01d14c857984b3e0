// Tile grids: the sizes accepted and refused, where tiles start and end, and their names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "tile_grid.h"

namespace {

using starts = std::vector<std::int64_t>;

struct axis_case {
    std::int64_t first, last, size, overlap;
    starts expected;
};

const axis_case axis_cases[] = {
    // 1000 columns in 256-column tiles that share 32.
    {0, 999, 256, 32, {0, 224, 448, 672, 896}},
    // Sizes that divide the range, and ones that leave a narrower last tile.
    {0, 1023, 256, 0, {0, 256, 512, 768}},
    {0, 1000, 256, 0, {0, 256, 512, 768}},
    {0, 1024, 256, 0, {0, 256, 512, 768, 1024}},
    {0, 4, 1, 0, {0, 1, 2, 3, 4}},
    // One tile larger than the range, or just as large.
    {0, 99, 256, 0, {0}},
    {0, 255, 256, 0, {0}},
    {0, 0, 1, 0, {0}},
    // A tile that ends exactly on the edge is the last, overlap or not.
    {0, 479, 256, 32, {0, 224}},
    {0, 480, 256, 32, {0, 224, 448}},
    // The largest overlap: a new tile at every pixel until one reaches the edge.
    {0, 5, 3, 2, {0, 1, 2, 3}},
    // Ranges that do not start at 0, as with -left or -pad.
    {5, 14, 4, 0, {5, 9, 13}},
    {-10, 9, 8, 2, {-10, -4, 2}},
    {5, 4, 3, 0, {}},
    // The widest range of a 32-bit image in the widest tiles.
    {-2147483648LL, 2147483647, 2147483647, 0, {-2147483648LL, -1, 2147483646}},
};

void PrintTo(const axis_case& c, std::ostream* os)
{
    *os << "[" << c.first << ", " << c.last << "] size " << c.size << " overlap " << c.overlap;
}

class Starts : public testing::TestWithParam<axis_case> {};

TEST_P(Starts, CoverTheRangeAndStopAtItsEdge)
{
    const axis_case& c = GetParam();
    starts got = tile_starts(c.first, c.last, c.size, c.overlap);
    EXPECT_EQ(got, c.expected);
    // Whatever the case: every pixel covered, every tile inside the range.
    if (got.empty())
        return;
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(tile_end(got.back(), c.last, c.size, false), c.last);
    for (std::size_t k = 1; k < got.size(); ++k)
        EXPECT_EQ(got[k] - got[k - 1], c.size - c.overlap);
}

INSTANTIATE_TEST_SUITE_P(Table, Starts, testing::ValuesIn(axis_cases));

TEST(TileEnd, IsCutBackToTheEdgeUnlessPadded)
{
    EXPECT_EQ(tile_end(896, 999, 256, false), 999);
    EXPECT_EQ(tile_end(896, 999, 256, true), 1151);
    EXPECT_EQ(tile_end(0, 999, 256, false), 255);
    EXPECT_EQ(tile_end(-4, 9, 8, true), 3);
}

TEST(Grid, TilesRunInRowsFromTheTopEachFromTheLeft)
{
    // A 10 x 7 rectangle at (2, -1) in 4 x 3 tiles sharing 1: 3 across, 3 down.
    tile_grid grid = make_tile_grid(2, 11, -1, 5, tile_size{4, 3}, 1, false);
    EXPECT_EQ(grid.col_starts, (starts{2, 5, 8}));
    EXPECT_EQ(grid.row_starts, (starts{-1, 1, 3}));
    struct {
        std::int64_t row, col;
        tile_rect rect;
        std::int64_t n;
    } tiles[] = {
        {0, 0, {2, 5, -1, 1}, 0},
        {0, 2, {8, 11, -1, 1}, 2},
        {1, 0, {2, 5, 1, 3}, 3},
        {2, 2, {8, 11, 3, 5}, 8},
    };
    for (const auto& t : tiles) {
        tile_rect r = tile_at(grid, t.row, t.col);
        EXPECT_EQ(r.first_col, t.rect.first_col) << t.row << "," << t.col;
        EXPECT_EQ(r.last_col, t.rect.last_col) << t.row << "," << t.col;
        EXPECT_EQ(r.first_row, t.rect.first_row) << t.row << "," << t.col;
        EXPECT_EQ(r.last_row, t.rect.last_row) << t.row << "," << t.col;
        tile_place p = place_of(grid, t.row, t.col, 4);
        EXPECT_EQ(p.row, t.row);
        EXPECT_EQ(p.col, t.col);
        EXPECT_EQ(p.x, t.rect.first_col);
        EXPECT_EQ(p.y, t.rect.first_row);
        EXPECT_EQ(p.n, t.n);
        EXPECT_EQ(p.image, 4);
    }
}

TEST(Grid, PaddedTilesKeepTheirSizeAtTheFarEdges)
{
    tile_grid grid = make_tile_grid(0, 9, 0, 4, tile_size{4, 4}, 0, true);
    tile_rect corner = tile_at(grid, 1, 2);
    EXPECT_EQ(corner.first_col, 8);
    EXPECT_EQ(corner.last_col, 11);
    EXPECT_EQ(corner.first_row, 4);
    EXPECT_EQ(corner.last_row, 7);
    tile_grid cut = make_tile_grid(0, 9, 0, 4, tile_size{4, 4}, 0, false);
    EXPECT_EQ(tile_at(cut, 1, 2).last_col, 9);
    EXPECT_EQ(tile_at(cut, 1, 2).last_row, 4);
}

struct open_case {
    std::int64_t last_col, last_row, size,
        overlap; // square tiles over [0, last_col] x [0, last_row]
    std::int64_t expected;
};

const open_case open_cases[] = {
    {0, 999, 256, 0, 1},     {0, 999, 256, 32, 2},  {0, 5, 3, 2, 3}, {0, 1, 3, 2, 1},
    {0, 9999, 256, 200, 5},  {0, 299, 256, 200, 2}, {0, 0, 1, 0, 1}, {8, 8, 3, 0, 3},
    {999, 999, 256, 32, 10}, {8, 5, 3, 2, 21},
};

TEST(Grid, CountsTheFilesOpenAtOnce)
{
    for (const open_case& c : open_cases) {
        EXPECT_EQ(
            tiles_open_at_once(0, c.last_col, 0, c.last_row, tile_size{c.size, c.size}, c.overlap),
            c.expected)
            << "[0, " << c.last_col << "] x [0, " << c.last_row << "] in tiles of " << c.size
            << " sharing " << c.overlap;
    }
}

TEST(Grid, DistinctNamesPass)
{
    SKIP_WITHOUT_FORK();
    tile_grid grid = make_tile_grid(0, 99, 0, 99, tile_size{10, 10}, 0, false);
    for (const char* text : {"{row}_{col}", "{n}", "{x}x{y}", "{row:02}{col:02}", "{y}-{col}"}) {
        child_result r =
            run_in_child([&] { check_distinct_names(parse_output_template(text), grid, 0); });
        EXPECT_EQ(r.status, 0) << text << ": " << r.err;
    }
}

TEST(TileSize, RefusesAnythingButWxHOrNInWholeNumbers)
{
    SKIP_WITHOUT_FORK();
    for (const char* text :
         {"0", "-3", "abc", "", "12x", "x5", "3x4x5", "4x0", "4X4", "+4", " 4", "4x-4", "2.5"}) {
        child_result r = run_in_child([&] { parse_tile_size(text); });
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, std::string("boxcarve: -tile requires a size WxH or N of positive whole "
                                     "numbers, got '") +
                             text + "'.\n");
    }
}

struct refusal {
    std::function<void()> run;
    const char* message; // without "boxcarve: " and the newline
};

void PrintTo(const refusal& c, std::ostream* os)
{
    *os << c.message;
}

tile_grid grid_12_by_12()
{
    return make_tile_grid(0, 11, 0, 11, tile_size{1, 1}, 0, false);
}

const refusal refusals[] = {
    {[] { parse_tile_size("2147483648"); },
     "-tile allows sides of at most 2147483647 pixels, got '2147483648'."},
    {[] { parse_tile_size("5x99999999999999999999"); },
     "-tile allows sides of at most 2147483647 pixels, got '5x99999999999999999999'."},
    {[] {
         check_overlap(-1, tile_size{256, 256});
     },
     "-overlap must be from 0 to 255, one less than the shorter side of the 256x256 tiles, got "
     "-1."},
    {[] {
         check_overlap(128, tile_size{256, 128});
     },
     "-overlap must be from 0 to 127, one less than the shorter side of the 256x128 tiles, got "
     "128."},
    {[] {
         check_overlap(1, tile_size{1, 5});
     },
     "-overlap must be from 0 to 0, one less than the shorter side of the 1x5 tiles, got 1."},
    {[] {
         make_tile_grid(0, 9, 0, 9, tile_size{4, 4}, 4, false);
     },
     "-overlap must be from 0 to 3, one less than the shorter side of the 4x4 tiles, got 4."},
    {[] {
         make_tile_grid(2147483000, 2147483647, 0, 9, tile_size{1000, 4}, 0, true);
     },
     "The padded tiles reach column 2147483999, beyond what a 32-bit image can hold."},
    {[] {
         make_tile_grid(0, 9, 5, 2147483647, tile_size{4, 2147483647}, 0, true);
     },
     "The padded tiles reach row 2147483651, beyond what a 32-bit image can hold."},
    {[] { check_distinct_names(parse_output_template("t.ppm"), grid_12_by_12(), 0); },
     "The output template 't.ppm' gives the tiles in row 0, column 0 and in row 0, column 1 the "
     "same name 't.ppm'."},
    {[] { check_distinct_names(parse_output_template("t{row}{col}"), grid_12_by_12(), 0); },
     "The output template 't{row}{col}' gives the tiles in row 1, column 10 and in row 11, column "
     "0 the same name 't110'."},
    {[] { check_distinct_names(parse_output_template("{row}/{image}"), grid_12_by_12(), 3); },
     "The output template '{row}/{image}' gives the tiles in row 0, column 0 and in row 0, column "
     "1 the same name '0/3'."},
};

class Refuse : public testing::TestWithParam<refusal> {};

TEST_P(Refuse, EndsTheRunWithItsMessage)
{
    SKIP_WITHOUT_FORK();
    const refusal& c = GetParam();
    child_result r = run_in_child(c.run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("boxcarve: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Refuse, testing::ValuesIn(refusals));

TEST(TileSize, AcceptsBothForms)
{
    struct {
        const char* text;
        std::int64_t width, height;
    } cases[] = {{"256x128", 256, 128},
                 {"256", 256, 256},
                 {"1x1", 1, 1},
                 {"007x08", 7, 8},
                 {"2147483647x1", 2147483647, 1}};
    for (const auto& c : cases) {
        tile_size s = parse_tile_size(c.text);
        EXPECT_EQ(s.width, c.width) << c.text;
        EXPECT_EQ(s.height, c.height) << c.text;
    }
}

} // namespace
