// Raw images read by position from a file and row by row from a pipe: both
// roads give the same bytes and the same messages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/in_process.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

struct both_roads {
    run_result file;
    run_result pipe;
};

// The cases are cut in this process, but for every twentieth, which runs
// the binary.
both_roads run_both(const std::vector<std::string>& args, const std::string& input)
{
    static int serial = 0;
    if (serial++ % 20 == 0)
        return {run_with_input(args, input), run_through_pipe(args, input)};
    return {cut_with_input(args, input), cut_through_pipe(args, input)};
}

// Cuts img by the options and checks both roads against the reference.
void expect_cut(const test_image& img, long long first_col, long long last_col, long long first_row,
                long long last_row, bool pad)
{
    // A negative edge counts from the far side, so an edge left of or above
    // the image is given as that much less than the image's size.
    auto edge = [](long long e, int size) { return std::to_string(e < 0 ? e - size : e); };
    std::vector<std::string> args = {
        "-left", edge(first_col, img.cols), "-right",  edge(last_col, img.cols),
        "-top",  edge(first_row, img.rows), "-bottom", edge(last_row, img.rows)};
    if (pad)
        args.push_back("-pad");
    const std::string expected =
        encode(crop_reference(img, first_col, last_col, first_row, last_row));
    const both_roads r = run_both(args, encode(img));
    std::ostringstream what;
    what << "P" << img.magic << " " << img.cols << "x" << img.rows << " maxval " << img.maxval
         << ": " << command_line(args);
    ASSERT_EQ(r.file.status, 0) << what.str() << "\n" << r.file.err;
    ASSERT_EQ(r.pipe.status, 0) << what.str() << "\n" << r.pipe.err;
    ASSERT_EQ(r.file.out, expected) << what.str() << " (from a file)";
    ASSERT_EQ(r.pipe.out, expected) << what.str() << " (from a pipe)";
}

TEST(RawRoads, BitmapShiftsForEveryWidthAndFirstColumn)
{
    for (int width = 1; width <= 17; ++width)
        for (int first = 0; first <= 9; ++first)
            expect_cut(pattern_image('4', 30, 3, 1, std::uint32_t(width * 16 + first)), first,
                       first + width - 1, 1, 2, false);
}

TEST(RawRoads, OddWidthsPaddingAndMaxvals)
{
    struct variant {
        char magic;
        std::uint32_t maxval;
    };
    // 255, 65535 and bitmaps are read by position; the others are checked.
    const variant variants[] = {{'4', 1},   {'5', 255}, {'5', 65535}, {'5', 200},  {'5', 1},
                                {'6', 255}, {'6', 7},   {'6', 4095},  {'6', 65535}};
    struct rectangle {
        long long first_col, last_col, first_row, last_row;
        bool pad;
    };
    // On a 13 x 5 image.
    const rectangle rectangles[] = {
        {0, 12, 0, 4, false},  // whole
        {3, 9, 1, 3, false},   // inside
        {12, 12, 4, 4, false}, // the last pixel
        {-3, 15, -2, 6, true}, // padded on every side
        {-5, -1, 0, 4, true},  // wholly left of the image
        {13, 20, 0, 4, true},  // wholly right
        {2, 5, -4, -1, true},  // wholly above
        {2, 5, 5, 8, true},    // wholly below
        {-1, 3, 2, 7, true},   // left and below
    };
    std::uint32_t seed = 100;
    for (const variant& v : variants)
        for (const rectangle& r : rectangles)
            expect_cut(pattern_image(v.magic, 13, 5, v.maxval, seed++), r.first_col, r.last_col,
                       r.first_row, r.last_row, r.pad);
}

TEST(RawRoads, LargeFilesSmallCutsAndWideShiftedRows)
{
    // Small cuts of files large enough to be read by position, and wide
    // bitmap rows whose bits are shifted a word at a time.
    struct rectangle {
        long long first_col, last_col, first_row, last_row;
        bool pad;
    };
    const rectangle cuts[] = {
        {1003, 1012, 201, 210, false}, // small, a bitmap's columns inside a byte
        {1997, 2010, 395, 402, true},  // small, past the bottom right corner
        {3, 1990, 0, 399, false},      // wide, shifted by 3
        {-5, 2004, -1, 400, true},     // wide, padded on every side
    };
    for (const test_image& img :
         {pattern_image('4', 2000, 400, 1, 1), pattern_image('5', 2000, 400, 65535, 2),
          pattern_image('6', 2000, 400, 255, 3)})
        for (const rectangle& r : cuts)
            expect_cut(img, r.first_col, r.last_col, r.first_row, r.last_row, r.pad);
}

TEST(RawRoads, UnusedBitsOfABitmapRowAreWrittenAsZero)
{
    // 3 x 2, every byte of the rows all ones: five unused bits set.
    const std::string input = std::string("P4\n3 2\n") + "\xff\xff";
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-left", "1"}}) {
        const both_roads r = run_both(args, input);
        const std::string expected =
            args.empty() ? std::string("P4\n3 2\n\xe0\xe0") : std::string("P4\n2 2\n\xc0\xc0");
        EXPECT_EQ(r.file.out, expected) << command_line(args);
        EXPECT_EQ(r.pipe.out, expected) << command_line(args);
    }
}

TEST(RawRoads, TruncatedFilesFailAlikeAndAFileLeavesNoOutput)
{
    for (const test_image& img :
         {pattern_image('4', 11, 4, 1, 1), pattern_image('5', 6, 4, 255, 2),
          pattern_image('6', 5, 4, 65535, 3), pattern_image('6', 5, 4, 200, 4)}) {
        const std::string whole = encode(img);
        const std::size_t row_bytes =
            img.bitmap()
                ? std::size_t(img.cols + 7) / 8
                : std::size_t(img.cols) * std::size_t(img.channels()) * (img.maxval > 255 ? 2 : 1);
        const std::size_t header = whole.size() - row_bytes * std::size_t(img.rows);
        const bool checked = img.maxval != 1 && img.maxval != 255 && img.maxval != 65535;
        for (std::size_t cut = header; cut < whole.size(); ++cut) {
            const std::string input = whole.substr(0, cut);
            const std::vector<std::string> args = {"1", "1", "2", "2"};
            const both_roads r = run_both(args, input);
            std::ostringstream what;
            what << "P" << img.magic << " maxval " << img.maxval << " cut at " << cut;
            EXPECT_EQ(r.file.status, 1) << what.str();
            EXPECT_EQ(r.pipe.status, 1) << what.str();
            EXPECT_EQ(r.file.err, r.pipe.err) << what.str();
            EXPECT_EQ(r.file.err, "boxcarve: Unexpected end of file in row " +
                                      std::to_string((cut - header) / row_bytes) +
                                      " of standard input.\n")
                << what.str();
            if (!checked) {
                EXPECT_EQ(r.file.out, "") << what.str();
            }
        }
    }
}

TEST(RawRoads, ASampleAboveTheMaxvalOutsideTheRectangleIsFound)
{
    // 4 x 3 gray, maxval 200: the 201 lies in row 2, column 3, outside the
    // rectangle of rows 0 and 1, columns 0 and 1.
    std::string input = "P5\n4 3\n200\n";
    input += std::string(11, '\x10') + "\xc9";
    const both_roads r = run_both({"0", "0", "2", "2"}, input);
    const std::string message = "boxcarve: Sample value 201 in row 2, column 3 of standard input "
                                "is above the maxval 200.\n";
    EXPECT_EQ(r.file.status, 1);
    EXPECT_EQ(r.pipe.status, 1);
    EXPECT_EQ(r.file.err, message);
    EXPECT_EQ(r.pipe.err, message);
}

} // namespace
