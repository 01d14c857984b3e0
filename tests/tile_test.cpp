// End-to-end runs of boxcarve with -tile and -output: grids, file names, refusals, failures and
// signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

// ---- a fresh directory for each run's files ----

struct out_dir {
    std::string path = fresh_scratch_dir("tiles");
    out_dir() = default;
    ~out_dir()
    {
        std::error_code ignored;
        fs::remove_all(utf8_path(path), ignored);
    }
    out_dir(const out_dir&) = delete;
    out_dir& operator=(const out_dir&) = delete;
    std::string operator/(const std::string& name) const
    {
        return path + "/" + name;
    }
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- running the tool in a directory of its own, under limits ----

// Windows has no limits of this kind to set: the cases that need them skip.
#ifdef _WIN32
#define SKIP_WITHOUT_LIMITS()                                                                      \
    GTEST_SKIP() << "Windows has no limits on the size of files or the number of open files to "   \
                    "set for the tool"
#define SKIP_WITHOUT_FORK()                                                                        \
    GTEST_SKIP() << "the case feeds the tool's input piece by piece and signals it, written with " \
                    "fork, pipes and kill, which Windows does not have"
#else
#define SKIP_WITHOUT_LIMITS() static_cast<void>(0)
#define SKIP_WITHOUT_FORK() static_cast<void>(0)
#endif

// Runs boxcarve in dir with standard input from the null device.
run_result run_in(const out_dir& dir, const std::vector<std::string>& args,
                  const tool_limits& limits = {})
{
    return run_tool({.argv = tool_argv(args), .dir = dir.path, .limits = limits});
}

// Runs boxcarve in dir with input fed to its standard input through a pipe.
run_result run_piped_in(const out_dir& dir, const std::vector<std::string>& args,
                        const std::string& input, const tool_limits& limits = {})
{
    return run_tool({.argv = tool_argv(args),
                     .dir = dir.path,
                     .in = input_from::bytes,
                     .input = input,
                     .limits = limits});
}

#ifndef _WIN32
// Starts boxcarve in dir with standard input from the pipe p, which the
// test feeds.
started_tool start_in(const out_dir& dir, const std::vector<std::string>& args, test_pipe& p)
{
    started_tool t = start_tool({.argv = tool_argv(args),
                                 .dir = dir.path,
                                 .in = input_from::descriptor,
                                 .stdin_fd = p.read_fd});
    p.close_read();
    return t;
}

// Waits until the names in dir satisfy done, or the tool has ended, or a
// minute has passed (a hung run fails the test rather than the suite).
template <typename Done> bool wait_for_files(const out_dir& dir, started_tool& t, Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        if (done(directory_names(dir.path)))
            return true;
        if (tool_has_ended(t)) {
            ADD_FAILURE() << "boxcarve ended before the files were there, status "
                          << t.wait_status;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(t.pid, SIGKILL);
    ADD_FAILURE() << "boxcarve did not write the files in a minute";
    return false;
}
#endif

[[maybe_unused]] long count_hidden(const std::vector<std::string>& names)
{
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n[0] == '.'; });
}

// ---- the images ----

// One kind of image: a PNM format and maxval, or a PAM tuple type.
struct variant {
    const char* name;
    char magic; // '1'..'6', or '7' for PAM
    std::uint32_t maxval;
    int depth = 1;             // PAM only
    const char* tupltype = ""; // PAM only
    const char* ext = "pnm";
};

const variant variants[] = {
    {"p1", '1', 1, 1, "", "pbm"},
    {"p2", '2', 100, 1, "", "pgm"},
    {"p3", '3', 255, 1, "", "ppm"},
    {"p4", '4', 1, 1, "", "pbm"},
    {"p5", '5', 255, 1, "", "pgm"},
    {"p6", '6', 255, 1, "", "ppm"},
    {"p6_maxval_1000", '6', 1000, 1, "", "ppm"},
    {"pam_rgb_alpha", '7', 255, 4, "RGB_ALPHA", "pam"},
    {"pam_gray_16bit", '7', 65535, 1, "GRAYSCALE", "pam"},
};

bool is_pam(const variant& v)
{
    return v.magic == '7';
}

// Raw rows whose samples need no check are read by position from a file,
// whose size is checked before the first row.
bool sized_before_first_row(const variant& v)
{
    return v.magic >= '4' && (v.magic == '4' || v.maxval == 255 || v.maxval == 65535);
}

test_image pnm_of(const variant& v, int cols, int rows)
{
    return pattern_image(v.magic, cols, rows, v.maxval, 11);
}

test_pam pam_of(const variant& v, int cols, int rows)
{
    return pattern_pam(cols, rows, v.depth, v.maxval, v.tupltype, 11);
}

std::string image_bytes(const variant& v, int cols, int rows)
{
    return is_pam(v) ? encode_pam(pam_of(v, cols, rows)) : encode(pnm_of(v, cols, rows));
}

// The PAM rectangle, 0 in every plane outside the image.
test_pam crop_pam(const test_pam& img, long long first_col, long long last_col, long long first_row,
                  long long last_row)
{
    test_pam out = img;
    out.cols = int(last_col - first_col + 1);
    out.rows = int(last_row - first_row + 1);
    out.samples.clear();
    for (long long y = first_row; y <= last_row; ++y)
        for (long long x = first_col; x <= last_col; ++x)
            for (int p = 0; p < img.depth; ++p) {
                bool inside = x >= 0 && x < img.cols && y >= 0 && y < img.rows;
                out.samples.push_back(inside ? img.at(int(x), int(y), p) : 0);
            }
    return out;
}

// The image every grid case cuts: 12 columns, 10 rows.
constexpr int grid_cols = 12;
constexpr int grid_rows = 10;

struct rect {
    long long first_col, last_col, first_row, last_row;
};

// The part of the rectangle area at tile (in the area's coordinates) as
// the reference codecs cut it: black (PAM: 0) outside the image and outside
// the area.
std::string reference_tile(const variant& v, const rect& area, const rect& tile)
{
    if (is_pam(v)) {
        const test_pam a = crop_pam(pam_of(v, grid_cols, grid_rows), area.first_col, area.last_col,
                                    area.first_row, area.last_row);
        return encode_pam(
            crop_pam(a, tile.first_col, tile.last_col, tile.first_row, tile.last_row));
    }
    const test_image a = crop_reference(pnm_of(v, grid_cols, grid_rows), area.first_col,
                                        area.last_col, area.first_row, area.last_row);
    return encode(crop_reference(a, tile.first_col, tile.last_col, tile.first_row, tile.last_row));
}

// The length of an image's header, as the reference codecs write it.
std::size_t header_size(const variant& v, int cols, int rows)
{
    if (is_pam(v))
        return std::string("P7\nWIDTH " + std::to_string(cols) + "\nHEIGHT " +
                           std::to_string(rows) + "\nDEPTH " + std::to_string(v.depth) +
                           "\nMAXVAL " + std::to_string(v.maxval) + "\nTUPLTYPE " + v.tupltype +
                           "\nENDHDR\n")
            .size();
    std::string head = std::string("P") + v.magic + "\n" + std::to_string(cols) + " " +
                       std::to_string(rows) + "\n";
    if (v.magic != '1' && v.magic != '4')
        head += std::to_string(v.maxval) + "\n";
    return head.size();
}

// The bytes of an image's rows, without the header.
std::size_t raster_size(const variant& v, int cols, int rows)
{
    return image_bytes(v, cols, rows).size() - header_size(v, cols, rows);
}

// The image of all_rows rows cut short at the start of row `rows`: its
// header and the rows before. Rows are laid out alike whatever the height.
std::string first_rows(const variant& v, int cols, int all_rows, int rows)
{
    const std::string whole = image_bytes(v, cols, all_rows);
    const std::size_t header = header_size(v, cols, all_rows);
    return whole.substr(0, header + raster_size(v, cols, rows));
}

std::string str(long long n)
{
    return std::to_string(n);
}

// The single cut of r by boxcarve, to standard output. The edges are given
// as far edge and extent, which also name rectangles that start left of or
// above the image.
std::string single_cut(const std::string& image_path, const rect& r,
                       const std::vector<std::string>& padding)
{
    if (r.last_col < 0 || r.last_row < 0) {
        ADD_FAILURE() << "a single cut cannot name a rectangle wholly left of or above the image";
        return "";
    }
    std::vector<std::string> args{
        "-right",  str(r.last_col), "-width",  str(r.last_col - r.first_col + 1),
        "-bottom", str(r.last_row), "-height", str(r.last_row - r.first_row + 1)};
    args = joined(joined(args, padding), {image_path});
    run_result c = run_boxcarve(args);
    EXPECT_EQ(c.status, 0) << command_line(args) << "\n" << c.err;
    return c.out;
}

// ---- every tile of a grid is the single cut of its rectangle ----

struct grid_case {
    const char* name;
    std::vector<std::string> rectangle; // the rectangle options
    std::vector<std::string> tiling;    // -tile and -overlap
    std::vector<std::string> padding;   // -pad and -padcolor, shared with the single cuts
    rect area;                          // the rectangle they name
    // Where the tiles lie, as they must come out: the first and last column
    // of each tile in a row of tiles, the first and last row of each row.
    std::vector<long long> col_firsts, col_lasts, row_firsts, row_lasts;
};

const rect whole_image{0, grid_cols - 1, 0, grid_rows - 1};

const grid_case grid_cases[] = {
    {"sides_divide", {}, {"-tile", "4x5"}, {}, whole_image, {0, 4, 8}, {3, 7, 11}, {0, 5}, {4, 9}},
    {"sides_do_not_divide",
     {},
     {"-tile", "5x4"},
     {},
     whole_image,
     {0, 5, 10},
     {4, 9, 11},
     {0, 4, 8},
     {3, 7, 9}},
    {"overlap",
     {},
     {"-tile", "5", "-overlap", "2"},
     {},
     whole_image,
     {0, 3, 6, 9},
     {4, 7, 10, 11},
     {0, 3, 6},
     {4, 7, 9}},
    // Rows of tiles start on every row, so three bands are open at once.
    {"largest_overlap",
     {"-width", "6", "-height", "4"},
     {"-tile", "4x3", "-overlap", "2"},
     {},
     {0, 5, 0, 3},
     {0, 2},
     {3, 5},
     {0, 1},
     {2, 3}},
    {"padded",
     {},
     {"-tile", "5x4"},
     {"-pad"},
     whole_image,
     {0, 5, 10},
     {4, 9, 14},
     {0, 4, 8},
     {3, 7, 11}},
    {"padded_in_a_colour",
     {},
     {"-tile", "5x4"},
     {"-pad", "-padcolor", "#ff8000"},
     whole_image,
     {0, 5, 10},
     {4, 9, 14},
     {0, 4, 8},
     {3, 7, 11}},
    {"rectangle_inside",
     {"-left", "1", "-top", "2", "-width", "9", "-height", "7"},
     {"-tile", "4x3"},
     {},
     {1, 9, 2, 8},
     {1, 5, 9},
     {4, 8, 9},
     {2, 5, 8},
     {4, 7, 8}},
    // The padded tiles reach past the rectangle into the image: what lies
    // past the rectangle is padding all the same.
    {"rectangle_inside_padded_with_overlap",
     {"-left", "3", "-top", "1", "-right", "10", "-bottom", "8"},
     {"-tile", "4", "-overlap", "1"},
     {"-pad"},
     {3, 10, 1, 8},
     {3, 6, 9},
     {6, 9, 12},
     {1, 4, 7},
     {4, 7, 10}},
    {"rectangle_leaving_the_image",
     {"-right", "6", "-bottom", "5", "-width", "10", "-height", "8"},
     {"-tile", "4"},
     {"-pad"},
     {-3, 6, -2, 5},
     {-3, 1, 5},
     {0, 4, 8},
     {-2, 2},
     {1, 5}},
    {"rectangle_leaving_the_image_in_a_colour",
     {"-right", "6", "-bottom", "5", "-width", "10", "-height", "8"},
     {"-tile", "4"},
     {"-pad", "-padcolor", "white"},
     {-3, 6, -2, 5},
     {-3, 1, 5},
     {0, 4, 8},
     {-2, 2},
     {1, 5}},
    {"single_pixels",
     {"-left", "4", "-width", "2", "-top", "3", "-height", "3"},
     {"-tile", "1"},
     {},
     {4, 5, 3, 5},
     {4, 5},
     {4, 5},
     {3, 4, 5},
     {3, 4, 5}},
    // One tile: the whole image, as a single cut would copy it.
    {"tile_larger_than_the_image", {}, {"-tile", "20x30"}, {}, whole_image, {0}, {11}, {0}, {9}},
};

void PrintTo(const variant& v, std::ostream* os)
{
    *os << v.name;
}

void PrintTo(const grid_case& c, std::ostream* os)
{
    *os << c.name;
}

// Test names from the cases' own names.
template <typename Case> std::string by_name(const testing::TestParamInfo<Case>& case_info)
{
    return case_info.param.name;
}

using grid_param = std::tuple<variant, grid_case>;

std::string grid_param_name(const testing::TestParamInfo<grid_param>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class TileGrid : public testing::TestWithParam<grid_param> {};

// A tile is the rectangle's part at its place, padded to the full size
// when it is padded: the single cut of that part out of the rectangle's own
// single cut, with the same padding options.
TEST_P(TileGrid, EveryTileIsTheSingleCutOfItsRectangle)
{
    const auto& [v, c] = GetParam();
    const std::string image = image_bytes(v, grid_cols, grid_rows);
    const std::string path = scratch_file(std::string("grid-") + v.name + "." + v.ext, image);
    const std::vector<std::string> area_args = joined(joined(c.rectangle, c.padding), {path});
    const run_result area = run_boxcarve(area_args);
    ASSERT_EQ(area.status, 0) << command_line(area_args) << "\n" << area.err;
    const std::string area_path =
        scratch_file(std::string("grid-area-") + v.name + "." + v.ext, area.out);

    // The tiles as they must come out, and the names "row_col.ext".
    std::vector<std::string> names;
    std::vector<std::string> cuts;
    const bool black_padding =
        std::find(c.padding.begin(), c.padding.end(), "-padcolor") == c.padding.end();
    for (std::size_t row = 0; row < c.row_firsts.size(); ++row)
        for (std::size_t col = 0; col < c.col_firsts.size(); ++col) {
            const rect in_area{
                c.col_firsts[col] - c.area.first_col, c.col_lasts[col] - c.area.first_col,
                c.row_firsts[row] - c.area.first_row, c.row_lasts[row] - c.area.first_row};
            names.push_back(std::to_string(row) + "_" + std::to_string(col) + "." + v.ext);
            cuts.push_back(single_cut(area_path, in_area, c.padding));
            if (black_padding) {
                EXPECT_EQ(cuts.back(), reference_tile(v, c.area, in_area))
                    << "the single cut of tile " << names.back();
            }
        }
    std::vector<std::string> sorted_names = names;
    std::sort(sorted_names.begin(), sorted_names.end());

    const std::vector<std::string> args = joined(joined(joined(c.rectangle, c.tiling), c.padding),
                                                 {"-output", std::string("{row}_{col}.") + v.ext});
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "input through a pipe" : "input from a file");
        out_dir dir;
        run_result r =
            from_pipe ? run_piped_in(dir, args, image) : run_in(dir, joined(args, {path}));
        ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "") << "tiles go to files only";
        EXPECT_EQ(directory_names(dir.path), sorted_names);
        for (std::size_t k = 0; k < names.size(); ++k)
            EXPECT_EQ(slurp(dir / names[k]), cuts[k]) << "tile " << names[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, TileGrid,
                         testing::Combine(testing::ValuesIn(variants),
                                          testing::ValuesIn(grid_cases)),
                         grid_param_name);

// ---- file names ----

struct naming_case {
    const char* name;
    std::vector<std::string> args; // the rectangle and the tiling
    const char* output;
    std::vector<std::string> files; // the names the run must make
};

const naming_case naming_cases[] = {
    {"row_and_col",
     {"-tile", "6x5"},
     "{row}-{col}.pgm",
     {"0-0.pgm", "0-1.pgm", "1-0.pgm", "1-1.pgm"}},
    {"n_in_the_order_of_cutting",
     {"-tile", "4x5"},
     "{n}.pgm",
     {"0.pgm", "1.pgm", "2.pgm", "3.pgm", "4.pgm", "5.pgm"}},
    {"n_past_one_digit",
     {"-tile", "3x5"},
     "{n}_{row}{col}.pgm",
     {"0_00.pgm", "1_01.pgm", "2_02.pgm", "3_03.pgm", "4_10.pgm", "5_11.pgm", "6_12.pgm",
      "7_13.pgm"}},
    {"x_and_y_of_a_rectangle_inside",
     {"-left", "2", "-top", "3", "-width", "8", "-height", "5", "-tile", "4x3"},
     "{x}_{y}.pgm",
     {"2_3.pgm", "6_3.pgm", "2_6.pgm", "6_6.pgm"}},
    {"x_and_y_with_overlap",
     {"-top", "5", "-tile", "5", "-overlap", "2"},
     "{x}_{y}.pgm",
     {"0_5.pgm", "3_5.pgm", "6_5.pgm", "9_5.pgm"}},
    {"widths",
     {"-tile", "6x5"},
     "{row:03}_{col:1}_{x:04}_{n:020}.pgm",
     {"000_0_0000_00000000000000000000.pgm", "000_1_0006_00000000000000000001.pgm",
      "001_0_0000_00000000000000000002.pgm", "001_1_0006_00000000000000000003.pgm"}},
    {"negative_x_with_padding",
     {"-pad", "-right", "4", "-width", "8", "-height", "4", "-tile", "4"},
     "{x}_{x:04}_{y:3}.pgm",
     {"-3_-003_000.pgm", "1_0001_000.pgm"}},
    {"literal_braces",
     {"-tile", "6x10"},
     "{{tile}}{n}}}{{.pgm",
     {"{tile}0}{.pgm", "{tile}1}{.pgm"}},
    {"image_number", {"-tile", "6x10"}, "i{image}_{n}.pgm", {"i0_0.pgm", "i0_1.pgm"}},
    // Without -tile the one cut is tile 0 at the rectangle's corner.
    {"single_cut",
     {"-left", "3", "-top", "2", "-width", "4", "-height", "4"},
     "c{x}_{y}_{row}{col}{n}{image}.pgm",
     {"c3_2_0000.pgm"}},
};

void PrintTo(const naming_case& c, std::ostream* os)
{
    *os << c.name;
}

class FileNames : public testing::TestWithParam<naming_case> {};

TEST_P(FileNames, FollowTheTemplate)
{
    const naming_case& c = GetParam();
    const std::string path = scratch_file("names.pgm", encode(pattern_image('5', 12, 10, 255, 3)));
    out_dir dir;
    const std::vector<std::string> args = joined(c.args, {"-output", c.output, path});
    run_result r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directory_names(dir.path), expected) << command_line(args);
}

INSTANTIATE_TEST_SUITE_P(Templates, FileNames, testing::ValuesIn(naming_cases),
                         by_name<naming_case>);

TEST(FileNames, WithoutTileTheFileHoldsWhatStandardOutputWould)
{
    const std::string path = scratch_file("one.ppm", encode(pattern_image('6', 12, 10, 255, 5)));
    const std::vector<std::string> rectangle{"-pad", "-left", "-2", "-width", "5", "-top", "7"};
    out_dir dir;
    run_result r = run_in(dir, joined(rectangle, {"-output", "cut.ppm", path}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"cut.ppm"});
    EXPECT_EQ(slurp(dir / "cut.ppm"), run_boxcarve(joined(rectangle, {path})).out);
}

TEST(FileNames, TilesGoToTheDirectoriesTheirNamesGive)
{
    const std::string path = scratch_file("dirs.pgm", encode(pattern_image('5', 12, 10, 255, 3)));
    out_dir dir;
    fs::create_directory(dir / "0");
    fs::create_directory(dir / "1");
    run_result r = run_in(dir, {"-tile", "6x5", "-output", "{row}/{col}.pgm", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directory_names(dir / "0"), (std::vector<std::string>{"0.pgm", "1.pgm"}));
    EXPECT_EQ(directory_names(dir / "1"), (std::vector<std::string>{"0.pgm", "1.pgm"}));
}

TEST(FileNames, EveryDirectoryIsCheckedBeforeTheFirstFile)
{
    const std::string path = scratch_file("dirs.pgm", encode(pattern_image('5', 12, 10, 255, 3)));
    out_dir dir;
    fs::create_directory(dir / "0");
    run_result r = run_in(dir, {"-tile", "6x5", "-output", "{row}/{col}.pgm", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot create '1/0.pgm' in the directory '1': No such file or "
                     "directory.\n");
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"0"});
    EXPECT_EQ(directory_names(dir / "0"), std::vector<std::string>{});
}

// ---- a stream of images ----

TEST(Stream, EveryImageIsCutIntoItsOwnGrid)
{
    // Two images of other formats and sizes, one after the other.
    const std::string first = encode(pattern_image('6', 12, 10, 255, 21));
    const std::string second = encode(pattern_image('5', 7, 5, 255, 22));
    const std::string first_path = scratch_file("stream-0.ppm", first);
    const std::string second_path = scratch_file("stream-1.pgm", second);
    struct expected_tile {
        std::string name;
        const std::string* image_path;
        rect place;
    };
    std::vector<expected_tile> tiles;
    const long long first_cols[][2] = {{0, 3}, {4, 7}, {8, 11}};
    const long long first_rows_of[][2] = {{0, 2}, {3, 5}, {6, 8}, {9, 9}};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 3; ++col)
            tiles.push_back({"0_" + std::to_string(row) + "_" + std::to_string(col) + ".pnm",
                             &first_path,
                             rect{first_cols[col][0], first_cols[col][1], first_rows_of[row][0],
                                  first_rows_of[row][1]}});
    const long long second_cols[][2] = {{0, 3}, {4, 6}};
    const long long second_rows[][2] = {{0, 2}, {3, 4}};
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            tiles.push_back({"1_" + std::to_string(row) + "_" + std::to_string(col) + ".pnm",
                             &second_path,
                             rect{second_cols[col][0], second_cols[col][1], second_rows[row][0],
                                  second_rows[row][1]}});
    std::vector<std::string> names;
    for (const expected_tile& t : tiles)
        names.push_back(t.name);
    std::sort(names.begin(), names.end());

    const std::vector<std::string> args{"-all", "-tile", "4x3", "-output",
                                        "{image}_{row}_{col}.pnm"};
    const std::string path = scratch_file("stream.pnm", first + second);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "input through a pipe" : "input from a file");
        out_dir dir;
        run_result r =
            from_pipe ? run_piped_in(dir, args, first + second) : run_in(dir, joined(args, {path}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(directory_names(dir.path), names);
        for (const expected_tile& t : tiles)
            EXPECT_EQ(slurp(dir / t.name), single_cut(*t.image_path, t.place, {})) << t.name;
    }
}

// ---- refusals: the exact message, and no file made ----

struct refusal {
    std::vector<std::string> args; // before the input file, a 12 x 10 PPM
    std::string message;           // standard error without "boxcarve: " and the newline
};

std::string bad_tile(const std::string& value)
{
    return "-tile requires a size WxH or N of positive whole numbers, got '" + value + "'.";
}

std::vector<refusal> bad_tile_sizes()
{
    std::vector<refusal> cases;
    for (const char* value : {"0", "4x", "x4", "x", "4x0", "0x4", "-4", "+4", "4X4", "4x4x4", " 4",
                              "4 ", "4,4", "4x-4", "4x+4", "4.5", "", "0x0"})
        cases.push_back({{"-tile", value, "-output", "{n}.ppm"}, bad_tile(value)});
    return cases;
}

const char too_big_tile[] = "-tile allows sides of at most 2147483647 pixels, got '";
const char tile_needs_output[] =
    "-tile needs -output to name the tile files, as in -output 'tiles/{row}_{col}.ppm'.";

std::string unknown(const std::string& tmpl, const std::string& inside)
{
    return "The output template '" + tmpl + "' has an unknown placeholder {" + inside +
           "}; the placeholders are {row}, {col}, {x}, {y}, {n} and {image}.";
}

std::string bad_width(const std::string& tmpl, const std::string& inside)
{
    return "The output template '" + tmpl + "' has a bad width in {" + inside +
           "}; a width is a whole number from 1 to 20, as in {row:04}.";
}

std::string lone_open(const std::string& tmpl, int at)
{
    return "The output template '" + tmpl + "' has a '{' at character " + std::to_string(at) +
           " that opens no placeholder; write {{ for a literal brace.";
}

std::string lone_close(const std::string& tmpl, int at)
{
    return "The output template '" + tmpl + "' has a lone '}' at character " + std::to_string(at) +
           "; write }} for a literal brace.";
}

std::string same_name(const std::string& tmpl, const char* first, const char* second,
                      const std::string& name)
{
    return "The output template '" + tmpl + "' gives the tiles in " + first + " and in " + second +
           " the same name '" + name + "'.";
}

const std::vector<refusal> other_refusals = {
    {{"-tile", "2147483648", "-output", "{n}.ppm"}, std::string(too_big_tile) + "2147483648'."},
    {{"-tile", "4x99999999999999999999", "-output", "{n}.ppm"},
     std::string(too_big_tile) + "4x99999999999999999999'."},
    // The overlap: from 0 to one less than the shorter side.
    {{"-tile", "4x3", "-overlap", "3", "-output", "{n}.ppm"},
     "-overlap must be from 0 to 2, one less than the shorter side of the 4x3 tiles, got 3."},
    {{"-tile", "3x4", "-overlap", "3", "-output", "{n}.ppm"},
     "-overlap must be from 0 to 2, one less than the shorter side of the 3x4 tiles, got 3."},
    {{"-tile", "4", "-overlap", "-1", "-output", "{n}.ppm"},
     "-overlap must be from 0 to 3, one less than the shorter side of the 4x4 tiles, got -1."},
    {{"-tile", "1", "-overlap", "1", "-output", "{n}.ppm"},
     "-overlap must be from 0 to 0, one less than the shorter side of the 1x1 tiles, got 1."},
    {{"-overlap", "1", "-output", "{n}.ppm"},
     "-overlap needs -tile: it is the overlap of neighbouring tiles."},
    {{"-overlap", "0"}, "-overlap needs -tile: it is the overlap of neighbouring tiles."},
    // -tile needs -output, but a bad size or overlap is named first.
    {{"-tile", "4"}, tile_needs_output},
    {{"-tile", "0"}, bad_tile("0")},
    {{"-tile", "4", "-overlap", "9"},
     "-overlap must be from 0 to 3, one less than the shorter side of the 4x4 tiles, got 9."},
    // Templates.
    {{"-tile", "4", "-output", ""},
     "The output template is empty; give a file name such as 'tile_{row}_{col}.ppm'."},
    {{"-output", ""},
     "The output template is empty; give a file name such as 'tile_{row}_{col}.ppm'."},
    {{"-tile", "4", "-output", "t{rows}.ppm"}, unknown("t{rows}.ppm", "rows")},
    {{"-tile", "4", "-output", "t{ROW}.ppm"}, unknown("t{ROW}.ppm", "ROW")},
    {{"-tile", "4", "-output", "t{ row}.ppm"}, unknown("t{ row}.ppm", " row")},
    {{"-tile", "4", "-output", "t{}.ppm"}, unknown("t{}.ppm", "")},
    {{"-tile", "4", "-output", "t{:3}.ppm"}, unknown("t{:3}.ppm", ":3")},
    {{"-output", "t{q}.ppm"}, unknown("t{q}.ppm", "q")},
    {{"-tile", "4", "-output", "t{row:0}.ppm"}, bad_width("t{row:0}.ppm", "row:0")},
    {{"-tile", "4", "-output", "t{row:21}.ppm"}, bad_width("t{row:21}.ppm", "row:21")},
    {{"-tile", "4", "-output", "t{row:}.ppm"}, bad_width("t{row:}.ppm", "row:")},
    {{"-tile", "4", "-output", "t{row:-3}.ppm"}, bad_width("t{row:-3}.ppm", "row:-3")},
    {{"-tile", "4", "-output", "t{row:+3}.ppm"}, bad_width("t{row:+3}.ppm", "row:+3")},
    {{"-tile", "4", "-output", "t{row:3x}.ppm"}, bad_width("t{row:3x}.ppm", "row:3x")},
    {{"-tile", "4", "-output", "t{row:99999999999}.ppm"},
     bad_width("t{row:99999999999}.ppm", "row:99999999999")},
    {{"-tile", "4", "-output", "t{row.ppm"}, lone_open("t{row.ppm", 2)},
    {{"-tile", "4", "-output", "t{"}, lone_open("t{", 2)},
    {{"-tile", "4", "-output", "t{row{col}}.ppm"}, lone_open("t{row{col}}.ppm", 2)},
    {{"-tile", "4", "-output", "t}.ppm"}, lone_close("t}.ppm", 2)},
    {{"-tile", "4", "-output", "t{{row}.ppm"}, lone_close("t{{row}.ppm", 7)},
    {{"-tile", "4", "-output", "{n}}"}, lone_close("{n}}", 4)},
    // Two tiles, one name; the grid of 6 x 5 tiles is 2 across and 2 down.
    {{"-tile", "6x5", "-output", "t{row}.ppm"},
     same_name("t{row}.ppm", "row 0, column 0", "row 0, column 1", "t0.ppm")},
    {{"-tile", "6x5", "-output", "t{col}.ppm"},
     same_name("t{col}.ppm", "row 0, column 0", "row 1, column 0", "t0.ppm")},
    {{"-tile", "6x5", "-output", "t.ppm"},
     same_name("t.ppm", "row 0, column 0", "row 0, column 1", "t.ppm")},
    {{"-tile", "6x5", "-output", "t{image}.ppm"},
     same_name("t{image}.ppm", "row 0, column 0", "row 0, column 1", "t0.ppm")},
    {{"-tile", "6x10", "-output", "{row}-{y}.ppm"},
     same_name("{row}-{y}.ppm", "row 0, column 0", "row 0, column 1", "0-0.ppm")},
    // Directories and names.
    {{"-tile", "4", "-output", "missing/{row}_{col}.ppm"},
     "Cannot create 'missing/0_0.ppm' in the directory 'missing': No such file or directory."},
    {{"-output", "missing/cut.ppm"},
     "Cannot create 'missing/cut.ppm' in the directory 'missing': No such file or directory."},
#ifndef _WIN32
    // A device, not a directory; Windows has no such path.
    {{"-tile", "4", "-output", "/dev/null/{n}.ppm"},
     "Cannot create '/dev/null/0.ppm' in the directory '/dev/null': Not a directory."},
#endif
    {{"-tile", "4", "-output", "{n}/"}, "The output name '0/' does not name a file."},
    {{"-output", ".."}, "The output name '..' does not name a file."},
    // Names longer than a directory takes (255 here). Of 1 x 1 tiles the
    // longest name is refused, tile 100's, though those before it fit.
    {{"-tile", "4", "-output", "{n}" + std::string(255, 'a')},
     "Cannot create '0" + std::string(255, 'a') +
         "' in the directory '.': the name is 256 characters long, and names there may have 255 "
         "at most."},
    {{"-tile", "1", "-output", "{n}" + std::string(253, 'a')},
     "Cannot create '100" + std::string(253, 'a') +
         "' in the directory '.': the name is 256 characters long, and names there may have 255 "
         "at most."},
    {{"-output", "{x}" + std::string(255, 'a')},
     "Cannot create '0" + std::string(255, 'a') +
         "' in the directory '.': the name is 256 characters long, and names there may have 255 "
         "at most."},
    {{"-output", "sub/."}, "The output name 'sub/.' does not name a file."},
    // The rectangle: the same checks and messages as the single cut.
    {{"-tile", "4", "-output", "{n}.ppm", "-left", "20"},
     "You have specified a left edge (20) that is to the right\nof the right edge you specified "
     "(11)"},
    {{"-tile", "4", "-output", "{n}.ppm", "-bottom", "10"},
     "You have specified a bottom edge (10) that is below the\nbottom edge of the image (9)"},
    {{"-tile", "4", "-output", "{n}.ppm", "-pad", "-width", "0"},
     "You have specified a left edge (0) that is to the right\nof the right edge you specified "
     "(-1)"},
    // Padded tiles may reach past the rectangle, but not past 32 bits.
    {{"-pad", "-left", "2147483000", "-width", "600", "-tile", "1000", "-output", "{n}.ppm"},
     "The padded tiles reach column 2147483999, beyond what a 32-bit image can hold."},
    {{"-pad", "-top", "2147483000", "-height", "600", "-tile", "1000", "-output", "{n}.ppm"},
     "The padded tiles reach row 2147483999, beyond what a 32-bit image can hold."},
    {{"-tile", "4", "-padcolor", "red", "-output", "{n}.ppm"},
     "-padcolor needs -pad: without it nothing is padded."},
    {{"-all", "-tile", "4", "-output", "{n}.ppm"},
     "With -all, the output template '{n}.ppm' needs {image}: without it every image's files "
     "would take the names of the one before."},
};

std::vector<refusal> all_refusals()
{
    std::vector<refusal> cases = bad_tile_sizes();
    cases.insert(cases.end(), other_refusals.begin(), other_refusals.end());
    return cases;
}

void PrintTo(const refusal& c, std::ostream* os)
{
    *os << command_line(c.args);
}

class Refusal : public testing::TestWithParam<refusal> {};

TEST_P(Refusal, NamesTheFaultAndMakesNoFile)
{
    const refusal& c = GetParam();
    const std::string path =
        scratch_file("refused.ppm", encode(pattern_image('6', 12, 10, 255, 9)));
    out_dir dir;
    const std::vector<std::string> args = joined(c.args, {path});
    run_result r = run_in(dir, args);
    EXPECT_EQ(r.status, 1) << command_line(args);
    EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n") << command_line(args);
    EXPECT_EQ(r.out, "") << command_line(args);
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{}) << command_line(args);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Refusal, testing::ValuesIn(all_refusals()));

// ---- open files: counted before the first file ----

struct open_files_case {
    const char* name;
    std::vector<std::string> tiling;
    std::uint64_t limit;
    std::string message; // empty: the run succeeds
    std::size_t files;   // the tiles it writes
};

const open_files_case open_files_cases[] = {
    // One band of 12 tiles, and the standard streams, the input and the
    // tiles' directory.
    {"one_band_too_many",
     {"-tile", "1x10"},
     16,
     "Writing the tiles needs 17 files open at once, but this process may open 16 at most.",
     0},
    {"one_band_just_enough", {"-tile", "1x10"}, 17, "", 12},
    // Rows of tiles starting on every row: four are open at once.
    {"overlapping_bands_too_many",
     {"-tile", "12x4", "-overlap", "3"},
     8,
     "Writing the tiles needs 9 files open at once, but this process may open 8 at most.",
     0},
    {"overlapping_bands_just_enough", {"-tile", "12x4", "-overlap", "3"}, 9, "", 7},
    // Tiles 8 rows high every 2 rows would cover a row four deep, but the
    // 10 rows of the image hold only two rows of tiles.
    {"fewer_bands_than_overlap_too_many",
     {"-tile", "12x8", "-overlap", "6"},
     6,
     "Writing the tiles needs 7 files open at once, but this process may open 6 at most.",
     0},
    {"fewer_bands_than_overlap_just_enough", {"-tile", "12x8", "-overlap", "6"}, 7, "", 2},
    // Grids far too large to hold open are refused at once, before their
    // tiles are listed or named.
    {"ten_million_across",
     {"-pad", "-width", "10000000", "-height", "1", "-tile", "1"},
     64,
     "Writing the tiles needs 10000005 files open at once, but this process may open 64 at most.",
     0},
    {"two_billion_across",
     {"-pad", "-width", "2000000000", "-height", "1", "-tile", "1"},
     64,
     "Writing the tiles needs 2000000005 files open at once, but this process may open 64 at "
     "most.",
     0},
    {"hundred_thousand_bands_at_once",
     {"-pad", "-width", "100000", "-height", "10000000", "-tile", "100000", "-overlap", "99999"},
     64,
     "Writing the tiles needs 100005 files open at once, but this process may open 64 at most.",
     0},
};

void PrintTo(const open_files_case& c, std::ostream* os)
{
    *os << c.name;
}

class OpenFiles : public testing::TestWithParam<open_files_case> {};

TEST_P(OpenFiles, AreCountedBeforeTheFirstFile)
{
    SKIP_WITHOUT_LIMITS();
    const open_files_case& c = GetParam();
    const std::string path = scratch_file("open.pgm", encode(pattern_image('5', 12, 10, 255, 4)));
    out_dir dir;
    run_result r = run_in(dir, joined(c.tiling, {"-output", "{row}_{col}.pgm", path}),
                          tool_limits{.open_files = c.limit, .memory = std::uint64_t(1) << 30});
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    }
    EXPECT_EQ(directory_names(dir.path).size(), c.files);
}

INSTANTIATE_TEST_SUITE_P(Limits, OpenFiles, testing::ValuesIn(open_files_cases),
                         by_name<open_files_case>);

// ---- failures part-way: only complete tiles are left ----

std::vector<std::string> tile_names(int rows, int cols, const char* ext)
{
    std::vector<std::string> names;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            std::string name = std::to_string(row);
            name.append("_").append(std::to_string(col)).append(".").append(ext);
            names.push_back(name);
        }
    return names;
}

std::string summary(long complete, long unfinished)
{
    return "boxcarve: " + std::to_string(complete) +
           (complete == 1 ? " tile was complete and is kept; "
                          : " tiles were complete and are kept; ") +
           std::to_string(unfinished) +
           (unfinished == 1 ? " unfinished was removed." : " unfinished were removed.") + "\n";
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The tiles of the first bands of the 12 x 10 grid image cut in 4 x 4
// tiles, bands of rows 0 to 3 and 4 to 7, are there and nothing else, each
// equal to its single cut.
void expect_complete_bands(const out_dir& dir, const variant& v, const std::string& path, int bands)
{
    const std::vector<std::string> names = tile_names(bands, 3, v.ext);
    EXPECT_EQ(directory_names(dir.path), names);
    for (int k = 0; k < 3 * bands; ++k) {
        const long long col = k % 3, row = k / 3;
        const rect t{4 * col, std::min(4 * col + 3, 11LL), 4 * row, 4 * row + 3};
        EXPECT_EQ(slurp(dir / names[std::size_t(k)]), single_cut(path, t, {}))
            << names[std::size_t(k)];
    }
}

using truncation = std::tuple<variant, int>; // the image, and the rows left in it

std::string truncation_name(const testing::TestParamInfo<truncation>& p)
{
    return std::string(std::get<0>(p.param).name) + "_" + std::to_string(std::get<1>(p.param)) +
           "_rows";
}

class Truncated : public testing::TestWithParam<truncation> {};

// The input ends at the start of a row: in the first band of tiles (rows 0
// to 3), at the start of the second (4), in it (6), at the start of the
// last (8) or in it (9). The bands before are complete; the one under way
// is removed.
TEST_P(Truncated, InputKeepsTheTilesThatWereComplete)
{
    const auto& [v, rows_left] = GetParam();
    const std::string whole = image_bytes(v, grid_cols, grid_rows);
    const std::string path = scratch_file(std::string("whole-") + v.name, whole);
    const std::string short_input = first_rows(v, grid_cols, grid_rows, rows_left);
    const std::string short_path = scratch_file(std::string("short-") + v.name, short_input);
    const std::vector<std::string> args{"-tile", "4", "-output",
                                        std::string("{row}_{col}.") + v.ext};
    const int complete_bands = rows_left / 4;
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "input through a pipe" : "input from a file");
        out_dir dir;
        run_result r = from_pipe ? run_piped_in(dir, args, short_input)
                                 : run_in(dir, joined(args, {short_path}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("row " + std::to_string(rows_left)), std::string::npos) << r.err;
        if (!from_pipe && sized_before_first_row(v)) {
            // The file's size tells before any tile is made.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_TRUE(ends_with(r.err, summary(3 * complete_bands, 3))) << r.err;
        expect_complete_bands(dir, v, path, complete_bands);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Truncated,
                         testing::Combine(testing::ValuesIn(variants),
                                          testing::Values(0, 2, 4, 6, 8, 9)),
                         truncation_name);

TEST(Truncated, InputLeavesOldFilesOfUnfinishedTilesAlone)
{
    const variant& v = variants[5]; // P6
    const std::string path = scratch_file("whole-old.ppm", image_bytes(v, grid_cols, grid_rows));
    out_dir dir;
    std::ofstream(dir / "0_0.ppm") << "old";
    std::ofstream(dir / "1_0.ppm") << "old";
    run_result r = run_piped_in(dir, {"-tile", "4", "-output", "{row}_{col}.ppm"},
                                first_rows(v, grid_cols, grid_rows, 6));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, summary(3, 3))) << r.err;
    EXPECT_EQ(directory_names(dir.path),
              (std::vector<std::string>{"0_0.ppm", "0_1.ppm", "0_2.ppm", "1_0.ppm"}));
    EXPECT_EQ(slurp(dir / "0_0.ppm"), single_cut(path, rect{0, 3, 0, 3}, {}));
    EXPECT_EQ(slurp(dir / "1_0.ppm"), "old");
}

// An 8 x 8 plain image whose samples are 0 in the top left quarter of its
// tiles and maxval elsewhere, so that the other tiles take more bytes: the
// bottom band's, and with large_right the right column's too.
test_image small_then_large(char magic, bool large_right)
{
    test_image img;
    img.magic = magic;
    img.cols = 8;
    img.rows = 8;
    img.maxval = 65535;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            for (int k = 0; k < img.channels(); ++k)
                img.samples.push_back(y < 4 && (x < 4 || !large_right) ? 0 : img.maxval);
    return img;
}

std::size_t file_size_of(const std::string& image_path, const rect& r)
{
    return single_cut(image_path, r, {}).size();
}

// A limit on the size of a file stands in for a full disk: the write that
// would pass it fails with EFBIG. The tiles are finished from the left, and
// the first that is too large ends the run.
TEST(WritingLimit, KeepsTheTilesThatWereComplete)
{
    SKIP_WITHOUT_LIMITS();
    struct {
        char magic;
        bool large_right;
        std::vector<std::string> kept;
        std::string summary;
    } cases[] = {
        {'2', false, {"0_0.pnm", "0_1.pnm"}, summary(2, 2)},
        {'3', false, {"0_0.pnm", "0_1.pnm"}, summary(2, 2)},
        {'2', true, {"0_0.pnm"}, summary(1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("P") + c.magic + (c.large_right ? ", large right" : ""));
        const std::string path = scratch_file(std::string("limit.p") + c.magic,
                                              encode(small_then_large(c.magic, c.large_right)));
        const std::size_t small = file_size_of(path, rect{0, 3, 0, 3});
        const std::size_t large = file_size_of(path, rect{0, 3, 4, 7});
        ASSERT_LT(small, large);
        out_dir dir;
        run_result r = run_in(dir, {"-tile", "4", "-output", "{row}_{col}.pnm", path},
                              tool_limits{.file_size = (small + large) / 2});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err, c.summary)) << r.err;
        EXPECT_EQ(directory_names(dir.path), c.kept);
        for (std::size_t k = 0; k < c.kept.size(); ++k)
            EXPECT_EQ(slurp(dir / c.kept[k]),
                      single_cut(path, rect{4 * (long long)k, 4 * (long long)k + 3, 0, 3}, {}));
    }
}

TEST(WritingLimit, KeepsTheTilesOfTheImagesBefore)
{
    SKIP_WITHOUT_LIMITS();
    // Two images of a stream: the second's samples take two bytes.
    const std::string first = encode(pattern_image('5', 8, 8, 255, 1));
    const std::string second = encode(pattern_image('5', 8, 8, 65535, 2));
    const std::string path = scratch_file("limit-stream.pgm", first + second);
    const std::string first_path = scratch_file("limit-first.pgm", first);
    const std::string second_path = scratch_file("limit-second.pgm", second);
    const std::size_t small = file_size_of(first_path, rect{0, 3, 0, 3});
    const std::size_t large = file_size_of(second_path, rect{0, 3, 0, 3});
    out_dir dir;
    run_result r = run_in(dir, {"-all", "-tile", "4", "-output", "{image}_{n}.pgm", path},
                          tool_limits{.file_size = (small + large) / 2});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, summary(4, 2))) << r.err;
    EXPECT_NE(r.err.find("image 1"), std::string::npos) << r.err;
    EXPECT_EQ(directory_names(dir.path),
              (std::vector<std::string>{"0_0.pgm", "0_1.pgm", "0_2.pgm", "0_3.pgm"}));
    for (int n = 0; n < 4; ++n) {
        rect t{4 * (n % 2), 4 * (n % 2) + 3, 4 * (n / 2), 4 * (n / 2) + 3};
        EXPECT_EQ(slurp(dir / ("0_" + std::to_string(n) + ".pgm")), single_cut(first_path, t, {}));
    }
}

TEST(WritingLimit, BelowEveryTileLeavesNothing)
{
    SKIP_WITHOUT_LIMITS();
    const std::string path = scratch_file("limit-all.ppm", image_bytes(variants[5], 12, 10));
    // Tiles larger than a stream's buffer: the limit is met while the rows
    // are written, not when the tiles are finished.
    const std::string wide =
        scratch_file("limit-wide.ppm", encode(pattern_image('6', 600, 300, 255, 8)));
    struct {
        std::vector<std::string> args;
        std::uint64_t limit;
        std::string summary;
    } cases[] = {
        {{"-tile", "4", "-output", "{row}_{col}.ppm", path}, 10, summary(0, 3)},
        {{"-output", "cut.ppm", path},
         10,
         "boxcarve: 0 output files were complete and are kept; 1 unfinished was removed.\n"},
        {{"-tile", "300", "-output", "{row}_{col}.ppm", wide}, 100000, summary(0, 2)},
    };
    for (const auto& c : cases) {
        out_dir dir;
        run_result r = run_in(dir, c.args, tool_limits{.file_size = c.limit});
        EXPECT_EQ(r.status, 1) << command_line(c.args);
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err, c.summary)) << r.err;
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{}) << command_line(c.args);
    }
}

// ---- signals part-way ----

TEST(Signal, EndsTheRunKeepingTheTilesThatWereComplete)
{
#ifdef _WIN32
    SKIP_WITHOUT_FORK();
#else
    const variant& v = variants[5]; // P6
    const std::string path = scratch_file("signalled.ppm", image_bytes(v, grid_cols, grid_rows));
    struct {
        int sig;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        out_dir dir;
        test_pipe p;
        started_tool t = start_in(dir, {"-tile", "4", "-output", "{row}_{col}.ppm"}, p);
        // The first band and half the second: three tiles done, three under way.
        p.put(first_rows(v, grid_cols, grid_rows, 6));
        const bool ready = wait_for_files(dir, t, [](const std::vector<std::string>& names) {
            return names.size() == 6 && count_hidden(names) == 3;
        });
        if (ready)
            kill(t.pid, s.sig);
        p.close_write();
        run_result r = wait_tool(t);
        if (!ready)
            continue;
        EXPECT_EQ(r.status, 128 + s.sig) << "ended by the signal, as its parent sees it";
        EXPECT_EQ(r.err, std::string("boxcarve: Stopped by ") + s.name + ".\n" + summary(3, 3));
        expect_complete_bands(dir, v, path, 1);
    }
#endif
}

// ---- progress and the report ----

// Progress shows about once a second, so the input stops for a little over
// one, after the first band of tiles, for a line to be due.
TEST(Progress, OnANonTerminalPrintsPlainLines)
{
#ifdef _WIN32
    SKIP_WITHOUT_FORK();
#else
    const variant& v = variants[4]; // P5
    const std::string image = image_bytes(v, 12, 40);
    struct {
        std::vector<std::string> args;
        std::size_t files_before_pause; // final and temporary
        bool tiled;
    } cases[] = {
        {{"-progress", "-tile", "4", "-output", "{row}_{col}.pgm"}, 6, true},
        {{"-progress", "-output", "cut.pgm"}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        out_dir dir;
        test_pipe p;
        started_tool t = start_in(dir, c.args, p);
        const std::string head = first_rows(v, 12, 40, 5);
        p.put(head);
        const bool ready = wait_for_files(dir, t, [&](const std::vector<std::string>& names) {
            return names.size() == c.files_before_pause;
        });
        if (ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        p.put(image.substr(head.size()));
        p.close_write();
        run_result r = wait_tool(t);
        ASSERT_TRUE(ready);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("boxcarve: rows ", 0), 0u) << line;
            EXPECT_NE(line.find(" of 40"), std::string::npos) << line;
            EXPECT_EQ(line.find("tiles written") != std::string::npos, c.tiled) << line;
        }
    }
#endif
}

TEST(Report, VerboseTellsTheGridAfterTheRectangle)
{
    const std::string path =
        scratch_file("verbose.ppm", encode(pattern_image('6', 12, 10, 255, 2)));
    struct {
        std::vector<std::string> args;
        std::string grid;
    } cases[] = {
        {{"-tile", "6x5"}, "Tiles: 2 across and 2 down, 6 x 5 pixels, overlapping by 0"},
        {{"-tile", "5x4", "-overlap", "1", "-pad"},
         "Tiles: 3 across and 3 down, 5 x 4 pixels, overlapping by 1, padded to full size at the "
         "far edges"},
    };
    for (const auto& c : cases) {
        out_dir dir;
        run_result r =
            run_in(dir, joined(c.args, {"-verbose", "-output", "{row}_{col}.ppm", path}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "boxcarve: Image goes from Row 0, Column 0 through Row 9, Column 11\n"
                         "boxcarve: Cutting from Row 0, Column 0 through Row 9 Column 11\n"
                         "boxcarve: " +
                             c.grid + "\n")
            << command_line(c.args);
    }
}

} // namespace
