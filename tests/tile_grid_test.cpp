// Tile grids: the sizes accepted and refused, where tiles start and end, the
// plan of a cut and the rows its loop walks, and the names the tiles get.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cut_grid.h"
#include "support/child_run.h"
#include "tile_grid.h"

namespace {

using starts = std::vector<std::int64_t>;

// Where every tile of the axis starts.
starts tile_starts(std::int64_t first, std::int64_t last, std::int64_t size, std::int64_t overlap)
{
    const tile_axis axis = tile_axis_over(first, last, size, overlap);
    starts all;
    for (std::int64_t k = 0; k < axis.count; ++k)
        all.push_back(tile_start(axis, k));
    return all;
}

// The tiles of the rectangle [first_col, last_col] x [first_row, last_row].
tile_grid make_tile_grid(std::int64_t first_col, std::int64_t last_col, std::int64_t first_row,
                         std::int64_t last_row, tile_size size, std::int64_t overlap, bool pad)
{
    return tile_grid{tile_axis_over(first_col, last_col, size.width, overlap),
                     tile_axis_over(first_row, last_row, size.height, overlap), pad};
}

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
    EXPECT_EQ(grid.cols.count, 3);
    EXPECT_EQ(grid.rows.count, 3);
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
         check_grid_fits(make_tile_grid(2147483000, 2147483647, 0, 9, tile_size{1000, 4}, 0, true));
     },
     "The padded tiles reach column 2147483999, beyond what a 32-bit image can hold."},
    {[] {
         check_grid_fits(make_tile_grid(0, 9, 5, 2147483647, tile_size{4, 2147483647}, 0, true));
     },
     "The padded tiles reach row 2147483651, beyond what a 32-bit image can hold."},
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

TEST(Plan, TilesAreBandsCrossedWithColumnPieces)
{
    // A 4 x 3 image cut from column -1 to 4 and row 1 to 3 with -pad, in 4 x 2
    // padded tiles: two pieces, two bands.
    const cut_rectangle r{-1, 4, 1, 3};
    const cut_grid g = plan_grid(r, 4, 3, true, tile_size{4, 2}, 0, true);
    EXPECT_EQ(g.tiles.cols.count, 2);
    EXPECT_EQ(g.tiles.rows.count, 2);
    const cut_columns left = column_piece(g, 0), right = column_piece(g, 1);
    EXPECT_EQ(left.ncols, 4);
    EXPECT_EQ(left.left_pad, 1);
    EXPECT_EQ(left.inside_first, 0);
    EXPECT_EQ(left.inside, 3);
    EXPECT_EQ(right.ncols, 4);
    EXPECT_EQ(right.inside_first, 3);
    EXPECT_EQ(right.inside, 1); // column 4 lies outside the image, 5 and 6 past the rectangle
    EXPECT_EQ(right.right_pad, 3);
    const cut_rows bottom = band_of(g, 1);
    EXPECT_EQ(bottom.first_row, 3);
    EXPECT_EQ(bottom.last_row, 4);
    EXPECT_EQ(bottom.image_first_row, 3);
    EXPECT_EQ(bottom.image_last_row, 2); // none: row 3 is padding, 4 past the rectangle
    EXPECT_TRUE(grid_pads(g));
    EXPECT_FALSE(grid_pads(plan_grid(cut_rectangle{0, 3, 0, 2}, 4, 3, true, tile_size{2, 2}, 0,
                                     false)));
}

TEST(Plan, CostsTheSameForBillionsOfTiles)
{
    // 1000 x 2000000000 tiles of one pixel over a 2 x 2 image.
    const cut_rectangle r{0, 999, 0, 1999999999};
    const cut_grid g = plan_grid(r, 2, 2, true, tile_size{1, 1}, 0, true);
    EXPECT_EQ(g.tiles.cols.count, 1000);
    EXPECT_EQ(g.tiles.rows.count, 2000000000);
    EXPECT_EQ(band_of(g, 1999999999).first_row, 1999999999);
    EXPECT_EQ(walk_row_count(g), 2000000000);
}

struct walk_case {
    cut_rectangle rect;
    int rows; // of the image, 128 columns wide
    std::vector<std::int64_t> expected;
};

// Every row the walk visits: the bands' and the image's, and none between.
std::vector<std::int64_t> walked(const cut_grid& g)
{
    std::vector<std::int64_t> rows;
    for (std::int64_t t = walk_first_row(g); t <= walk_last_row(g); t = walk_next_row(g, t))
        rows.push_back(t);
    return rows;
}

TEST(Walk, LeapsOverTheRowsBetweenTheImageAndTheCut)
{
    const walk_case cases[] = {
        // Far above the image: three rows, then the image's own.
        {{0, 3, -2147483647 - 1, -2147483646}, 2, {-2147483648LL, -2147483647, -2147483646, 0, 1}},
        // Far below it.
        {{0, 3, 2147483645, 2147483647}, 2, {0, 1, 2147483645, 2147483646, 2147483647}},
        // Overlapping it, and inside it: no leap.
        {{0, 3, -2, 1}, 3, {-2, -1, 0, 1, 2}},
        {{0, 3, 1, 1}, 3, {0, 1, 2}},
        // Just touching it.
        {{0, 3, 3, 4}, 3, {0, 1, 2, 3, 4}},
    };
    for (const walk_case& c : cases) {
        const cut_grid g = plan_grid(c.rect, 128, c.rows, false, tile_size{}, 0, true);
        EXPECT_EQ(walked(g), c.expected) << c.rect.first_row << " to " << c.rect.last_row;
        EXPECT_EQ(walk_row_count(g), std::int64_t(c.expected.size()));
    }
}

// ---- names ----

struct clash_case {
    const char* text;
    std::vector<tile_grid> earlier; // the grids of images 0, 1, ... before this one
    tile_grid grid;                 // this image's
    bool found;
    tile_id first, second;
    const char* name;
};

void PrintTo(const clash_case& c, std::ostream* os)
{
    *os << "'" << c.text << "' in image " << c.earlier.size();
}

// Square tiles of side size over [0, last] x [0, last].
tile_grid square(std::int64_t last, std::int64_t size)
{
    return make_tile_grid(0, last, 0, last, tile_size{size, size}, 0, false);
}

// One row of n tiles, one pixel each, from column first.
tile_grid row_of(std::int64_t n, std::int64_t first = 0)
{
    return make_tile_grid(first, first + n - 1, 0, 0, tile_size{1, 1}, 0, false);
}

std::vector<tile_grid> copies(int n, const tile_grid& g)
{
    return std::vector<tile_grid>(std::size_t(n), g);
}

const clash_case clash_cases[] = {
    // Distinct, from the placeholders alone or after reading every name back.
    {"{row}_{col}", {}, square(99, 10), false, {}, {}, ""},
    {"{n}", {}, square(99, 10), false, {}, {}, ""},
    {"{x}x{y}", {}, square(99, 10), false, {}, {}, ""},
    {"{row:02}{col:02}", {}, square(99, 10), false, {}, {}, ""},
    {"{row}{col:03}", {}, square(999, 10), false, {}, {}, ""},
    {"{y}-{col}", {}, square(99, 10), false, {}, {}, ""},
    {"t.ppm", {}, square(0, 1), false, {}, {}, ""},
    {"{col}.ppm", {}, row_of(12), false, {}, {}, ""},
    // Negative numbers run together, told apart by their signs.
    {"{x}{y}", {}, make_tile_grid(-20, -1, -20, -1, tile_size{1, 1}, 0, true), false, {}, {}, ""},
    // Run together, but too few tiles for two names to meet.
    {"{row}{col}", {}, make_tile_grid(0, 1, 0, 10, tile_size{1, 1}, 0, false), false, {}, {}, ""},
    // A place left out of the template: the first two tiles of a row, or
    // of a column, meet.
    {"t.ppm", {}, square(11, 1), true, {0, 0, 0}, {0, 0, 1}, "t.ppm"},
    {"{row}/{image}", {}, square(11, 1), true, {0, 0, 0}, {0, 0, 1}, "0/0"},
    {"{col}", {}, make_tile_grid(0, 2, 0, 1, tile_size{1, 1}, 0, false), true, {0, 0, 0},
     {0, 1, 0}, "0"},
    // Numbers that run together.
    {"t{row}{col}", {}, square(11, 1), true, {0, 1, 10}, {0, 11, 0}, "t110"},
    {"{x}{y}", {}, square(19, 1), true, {0, 0, 11}, {0, 10, 1}, "110"},
    {"{row}1{col}", {}, square(11, 1), true, {0, 1, 10}, {0, 11, 0}, "1110"},
    // Across the images of a stream: {image} told apart, or run into {n}.
    {"{image}_{n}", copies(11, row_of(12)), row_of(12), false, {}, {}, ""},
    {"{image}{n}", copies(10, row_of(12)), row_of(12), false, {}, {}, ""},
    {"{image}{n}", copies(11, row_of(12)), row_of(12), true, {1, 0, 10}, {11, 0, 0}, "110"},
    {"{image:02}{n}", copies(11, row_of(12)), row_of(12), false, {}, {}, ""},
    // Only tiles that an earlier image had count: image 1 had no tile 10.
    {"{image}{n}", {row_of(12), row_of(10), row_of(1), row_of(1), row_of(1), row_of(1),
                    row_of(1), row_of(1), row_of(1), row_of(1), row_of(1)},
     row_of(12), false, {}, {}, ""},
};

class Clash : public testing::TestWithParam<clash_case> {};

TEST_P(Clash, IsFoundWithBothTilesAndTheName)
{
    const clash_case& c = GetParam();
    named_grids earlier;
    for (std::size_t k = 0; k < c.earlier.size(); ++k)
        note_named_grid(&earlier, std::int64_t(k), c.earlier[k]);
    const name_clash got = find_name_clash(parse_output_template(c.text), c.grid,
                                           std::int64_t(c.earlier.size()), earlier);
    ASSERT_EQ(got.found, c.found);
    if (!c.found)
        return;
    EXPECT_EQ(got.first.image, c.first.image);
    EXPECT_EQ(got.first.row, c.first.row);
    EXPECT_EQ(got.first.col, c.first.col);
    EXPECT_EQ(got.second.image, c.second.image);
    EXPECT_EQ(got.second.row, c.second.row);
    EXPECT_EQ(got.second.col, c.second.col);
    EXPECT_EQ(got.name, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, Clash, testing::ValuesIn(clash_cases));

TEST(Clash, SingleCutsOfDifferentImagesMeetWhereTheirNumbersRunTogether)
{
    // Image k's rectangle starts at column k (as -left counted from a far
    // edge gives for images of different widths).
    named_grids earlier;
    for (std::int64_t k = 0; k < 11; ++k)
        note_named_grid(&earlier, k, make_tile_grid(12 - k, 20, 0, 9, tile_size{9 + k, 10}, 0, false));
    const output_template t = parse_output_template("{image}{x}");
    // Image 11 at column 1 gives "111", as image 1 at column 11 did.
    const name_clash got =
        find_name_clash(t, make_tile_grid(1, 20, 0, 9, tile_size{20, 10}, 0, false), 11, earlier);
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.first.image, 1);
    EXPECT_EQ(got.second.image, 11);
    EXPECT_EQ(got.name, "111");
    // Image 11 at column 2 gives "112", which no image before gave.
    EXPECT_FALSE(
        find_name_clash(t, make_tile_grid(2, 20, 0, 9, tile_size{19, 10}, 0, false), 11, earlier)
            .found);
}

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
