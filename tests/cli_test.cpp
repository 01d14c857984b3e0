// End-to-end runs of boxcarve: the command line, the checks, the report and
// the cut, each case with its exact status, messages and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

// A 10 x 10 colour image; every case below cuts it.
const test_image& fixture()
{
    // Built on the first call and shared by reference from then on, so the tests compare against
    // one and the same image. Its last row and column are 9, and the expected numbers in the
    // tables rest on that: a negative edge counts back from the size, so -1 becomes 9 and -20
    // becomes -10. Changing the size means working out the tables again.
    static const test_image img = pattern_image('6', 10, 10, 255, 7);
    return img;
}

// One command line that must be turned down. The exit status is not a field because the test
// expects 1 for every row.
struct refusal {
    std::vector<std::string> args;
    std::string message; // standard error without the "boxcarve: " prefix and final newline
};

// A row with more than one mistake pins which is reported first, so keep both mistakes when
// editing it: "-right 200 -top -500" must complain about the column, not the row. Messages show
// resolved edges: "-width 0" starts at 0 and so ends at 0 + 0 - 1 = -1. In the 32-bit rows,
// "-bottom -2147483648" resolves to -2147483638, and a height of 20 puts the top at -2147483638 -
// 20 + 1 = -2147483657, which a 32-bit integer can't hold.
const refusal refusals[] = {
    // Command line: negative extents come first, even before the positional form.
    {{"-width", "-3", "0", "0", "5", "5"}, "-width may not be negative."},
    {{"-height", "-1", "-width", "-1"}, "-width may not be negative."},
    {{"-height", "-1"}, "-height may not be negative."},
    {{"a", "b"}, "Wrong number of arguments.  Must be 0, 1, 4, or 5 arguments."},
    {{"1", "2", "3"}, "Wrong number of arguments.  Must be 0, 1, 4, or 5 arguments."},
    {{"1", "2", "3", "4", "5", "6"},
     "Wrong number of arguments.  Must be 0, 1, 4, or 5 arguments."},
    {{"abc", "0", "0", "0"}, "Invalid number for left column argument"},
    {{"0", "x", "w", "0"}, "Invalid number for top row argument"},
    {{"0", "0", "w", "h"}, "Invalid number for width argument"},
    {{"0", "0", "0", "+"}, "Invalid number for height argument"},
    {{"99999999999", "0", "0", "0"},
     "The left column argument '99999999999' does not fit in a signed 32-bit integer."},
    {{"0", "0", "-2147483648", "0"},
     "The width argument -2147483648 reaches too far: it must be at least -2147483647."},
    // Options.
    {{"-nope"}, "Unknown option '-nope'; -help lists every option."},
    {{"--nope=3"}, "Unknown option '--nope=3'; -help lists every option."},
    {{"-padcolour", "red", "-pad"},
     "Unknown option '-padcolour'; did you mean -padcolor? -help lists every option."},
    {{"--heigth=3"},
     "Unknown option '--heigth=3'; did you mean --height? -help lists every option."},
    // A value forgotten: the next option is not taken for it.
    {{"-tile", "-output", "x"}, "-tile needs a size such as 256 or 512x256, not '-output'."},
    {{"-padcolor", "-pad"}, "-padcolor needs a colour such as white or #ff8000, not '-pad'."},
    {{"-pad", "-padcolor", "--tile=4", "-output", "t/{n}.ppm"},
     "-padcolor needs a colour such as white or #ff8000, not '--tile=4'."},
    {{"-tile", "4", "-output", "-all", "in.ppm"},
     "-output needs a file name or a template such as 'tiles/{row}_{col}.ppm', not '-all'."},
    {{"-left"}, "-left requires a number, got nothing."},
    {{"-left", "abc"}, "-left requires a number, got 'abc'."},
    {{"-left=12x"}, "-left requires a number, got '12x'."},
    {{"-top", "99999999999"},
     "-top requires a number from -2147483648 to 2147483647, got '99999999999'."},
    {{"-pad=1"}, "-pad takes no value, got '-pad=1'."},
    // Three values for one axis; columns are resolved first.
    {{"-left", "5", "-right", "9", "-width", "5"},
     "You may not specify left, right, and width.\nChoose at most two of these."},
    {{"-top", "1", "-bottom", "2", "-height", "2"},
     "You may not specify top, bottom, and height.\nChoose at most two of these."},
    {{"-top", "1", "-bottom", "2", "-height", "2", "-left", "1", "-right", "2", "-width", "2"},
     "You may not specify left, right, and width.\nChoose at most two of these."},
    // The checks, in their order, with resolved values.
    {{"-left", "-20"},
     "You have specified a left edge (-10) that is beyond\nthe left edge of the image (0)"},
    {{"-right", "200"},
     "You have specified a right edge (200) that is beyond\nthe right edge of the image (9)"},
    {{"-right", "-20"},
     "You have specified a right edge (-10) that is beyond\nthe left edge of the image (0)"},
    {{"-width", "0"},
     "You have specified a right edge (-1) that is beyond\nthe left edge of the image (0)"},
    {{"-left", "12"},
     "You have specified a left edge (12) that is to the right\nof the right edge you specified "
     "(9)"},
    {{"-top", "-500"},
     "You have specified a top edge (-490) that is above the top edge of the image (0)"},
    {{"-bottom", "10"},
     "You have specified a bottom edge (10) that is below the\nbottom edge of the image (9)"},
    {{"-height", "0"},
     "You have specified a bottom edge (-1) that is above the\ntop edge of the image (0)"},
    {{"-top", "11"},
     "You have specified a top edge (11) that is below\nthe bottom edge you specified (9)"},
    {{"-right", "200", "-top", "-500"},
     "You have specified a right edge (200) that is beyond\nthe right edge of the image (9)"},
    // The checks come before the report.
    {{"-verbose", "-right", "200"},
     "You have specified a right edge (200) that is beyond\nthe right edge of the image (9)"},
    // With -pad, only rectangles without pixels, and those past 32 bits, are refused.
    {{"-pad", "-width", "0"},
     "You have specified a left edge (0) that is to the right\nof the right edge you specified "
     "(-1)"},
    {{"-pad", "-left", "12"},
     "You have specified a left edge (12) that is to the right\nof the right edge you specified "
     "(9)"},
    {{"-pad", "-height", "0"},
     "You have specified a top edge (0) that is below\nthe bottom edge you specified (-1)"},
    {{"-pad", "-left", "2000000000", "-width", "2000000000"},
     "The rectangle's columns run from 2000000000 to 3999999999, beyond what a 32-bit image can "
     "hold."},
    {{"-pad", "-left", "-2147483648", "-right", "2147483646"},
     "The rectangle's columns run from -2147483638 to 2147483646, beyond what a 32-bit image can "
     "hold."},
    {{"-pad", "-bottom", "-2147483648", "-height", "20"},
     "The rectangle's rows run from -2147483657 to -2147483638, beyond what a 32-bit image can "
     "hold."},
    {{"missing.ppm"}, "Cannot open 'missing.ppm': No such file or directory."},
    // The largest 32-bit value is a value like any other, not one left out.
    {{"-left", "2147483647", "-width", "1"},
     "You have specified a right edge (2147483647) that is beyond\nthe right edge of the image "
     "(9)"},
    {{"-width", "2147483647"},
     "You have specified a right edge (2147483646) that is beyond\nthe right edge of the image "
     "(9)"},
    {{"-left", "2147483647", "-height", "2147483647"},
     "You have specified a left edge (2147483647) that is to the right\nof the right edge you "
     "specified (9)"},
    {{"-top", "2147483647", "-height", "1"},
     "You have specified a bottom edge (2147483647) that is below the\nbottom edge of the image "
     "(9)"},
    {{"-top", "2147483647", "-bottom", "1", "-height", "1"},
     "You may not specify top, bottom, and height.\nChoose at most two of these."},
    {{"-tile", "2", "-overlap", "2147483647", "-output", "t/{n}.ppm"},
     "-overlap must be from 0 to 1, one less than the shorter side of the 2x2 tiles, got "
     "2147483647."},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failing parameter would be printed as raw bytes instead of as the
// command line to repeat.
void PrintTo(const refusal& c, std::ostream* os)
{
    *os << command_line(c.args);
}

// Adds nothing to the base class, which supplies GetParam(). The name is what ties the TEST_P body
// to its instantiation below.
class Refusal : public testing::TestWithParam<refusal> {};

// Runs once per row of the table. The input handed over is a well-formed image, so what is refused
// is the command line and not the picture.
TEST_P(Refusal, FailsWithItsMessageAndWritesNothing)
{
    const refusal& c = GetParam();
    run_result r = run_with_input(c.args, encode(fixture()));
    EXPECT_EQ(r.status, 1) << command_line(c.args);
    // The prefix is added once for the whole message, so a message of two lines must not repeat it
    // on the second. The comparison is exact: an extra warning or a missing final newline fails
    // too.
    EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n") << command_line(c.args);
    // Catches a run that starts writing an image before it finds the mistake.
    EXPECT_EQ(r.out, "") << command_line(c.args);
}

// The generated test names end in the row's index, so inserting a row in the middle renumbers
// those after it and may break a saved test filter.
INSTANTIATE_TEST_SUITE_P(CommandLine, Refusal, testing::ValuesIn(refusals));

struct cut_case {
    std::vector<std::string> args;
    // Both ends are inclusive, so -3 to 12 means 16 columns. They are in image coordinates after
    // negative values are resolved, and lie outside 0 to 9 where padding is expected. The wide
    // type leaves room to go one past 2147483647 when a size is computed.
    long long first_col, last_col, first_row, last_row; // what must come out
};

// Two given values fix the third: "-right -2 -width 3" ends at 10 - 2 = 8 and starts at 8 - 3 + 1
// = 6. In the positional form a width or height of 0 runs to the image's edge and a negative one
// stops short of it, so "0 0 -2 -3" ends at column 9 - 2 = 7 and row 9 - 3 = 6. Positional numbers
// are also read more loosely than option values: " 2xyz" counts as 2 here, while "-left=12x" is
// refused in the table above.
const cut_case cuts[] = {
    {{}, 0, 9, 0, 9},
    {{"-"}, 0, 9, 0, 9},
    {{"-left", "-1"}, 9, 9, 0, 9},
    {{"-left", "2", "-width", "3"}, 2, 4, 0, 9},
    {{"-right", "-2", "-width", "3"}, 6, 8, 0, 9},
    {{"-left", "1", "-right", "-2"}, 1, 8, 0, 9},
    {{"-right", "4"}, 0, 4, 0, 9},
    {{"-width", "4"}, 0, 3, 0, 9},
    {{"-top", "3", "-bottom", "5"}, 0, 9, 3, 5},
    {{"-top", "-3", "-height", "2"}, 0, 9, 7, 8},
    {{"-bottom", "6", "-height", "2"}, 0, 9, 5, 6},
    // Option forms.
    {{"--left", "3"}, 3, 9, 0, 9},
    {{"-left=3"}, 3, 9, 0, 9},
    {{"--left=-3", "--pad"}, 7, 9, 0, 9},
    // The positional form replaces the edge options.
    {{"2", "3", "0", "0"}, 2, 9, 3, 9},
    {{"0", "0", "-2", "-3"}, 0, 7, 0, 6},
    {{"-left", "1", "--", "0", "0", "-2", "-3", "-"}, 0, 7, 0, 6},
    {{" 2xyz", "3.9", "4", "5"}, 2, 5, 3, 7},
    {{"-left", "8", "-width", "1", "1", "1", "2", "2"}, 1, 2, 1, 2},
    {{"-right", "0", "0", "0", "3", "3"}, 0, 2, 0, 2},
    {{"-pad", "-3", "-2", "4", "0"}, 7, 10, 8, 9},
    // Padding on every side.
    {{"-pad", "-right", "0", "-width", "5"}, -4, 0, 0, 9},
    {{"-pad", "-left", "-13", "-right", "12"}, -3, 12, 0, 9},
    {{"-pad", "-top", "-20", "-bottom", "-15"}, 0, 9, -10, -5},
    {{"-pad", "-left", "-20", "-right", "-15"}, -10, -5, 0, 9},
    {{"-pad", "-left", "12", "-width", "3", "-top", "14", "-height", "2"}, 12, 14, 14, 15},
    {{"-pad", "-top", "5", "-height", "10"}, 0, 9, 5, 14},
    {{"-pad", "-left", "-12", "-top", "-12", "-width", "14", "-height", "14"}, -2, 11, -2, 11},
    {{"-pad", "-left", "4", "-width", "2", "-top", "4", "-height", "2"}, 4, 5, 4, 5},
    // The largest 32-bit value is given like any other.
    {{"-pad", "-left", "2147483647", "-width", "1"}, 2147483647, 2147483647, 0, 9},
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << command_line(c.args);
}

// Separate from the refusals' fixture because the parameter type is part of the base class.
class Cut : public testing::TestWithParam<cut_case> {};

TEST_P(Cut, WritesTheRectangle)
{
    const cut_case& c = GetParam();
    run_result r = run_with_input(c.args, encode(fixture()));
    // Stops here on failure, since comparing the image of a failed run would only add noise. The
    // tool's own message is printed to show why it failed.
    ASSERT_EQ(r.status, 0) << command_line(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << command_line(c.args);
    // Compares the encoded file as a whole, header included, with a crop made by the test support
    // code. No row sets a padding colour, so the rows that reach outside the image check the
    // default fill.
    EXPECT_EQ(r.out,
              encode(crop_reference(fixture(), c.first_col, c.last_col, c.first_row, c.last_row)))
        << command_line(c.args);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Cut, testing::ValuesIn(cuts));

// Not parameterised, and it doesn't clash with the fixture of the same name: the instantiated
// suite is called "CommandLine/Cut", this one just "Cut".
TEST(Cut, ReadsANamedFileAndTheFifthArgument)
{
    std::string path = scratch_file("named.ppm", encode(fixture()));
    // Both command lines below must give this rectangle. The first leaves the bottom edge at its
    // default of 9; in the second, width 3 from column 1 ends at 1 + 3 - 1 = 3, and height 0 runs
    // down to row 9.
    std::string expected = encode(crop_reference(fixture(), 1, 3, 2, 9));
    // The vector type is spelled out because a range-for can't deduce an element type from nested
    // braces alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-left", "1", "-right", "3", "-top", "2", path},
          std::vector<std::string>{"1", "2", "3", "0", path}}) {
        run_result r = run_boxcarve(args);
        EXPECT_EQ(r.status, 0) << command_line(args) << r.err;
        EXPECT_EQ(r.out, expected) << command_line(args);
    }
}

TEST(Report, VerboseTellsTheImageAndTheRectangle)
{
    struct {
        std::vector<std::string> args;
        // The complete standard error, with the prefix on both lines, unlike the message in the
        // refusal table. In the second case -13 resolves to column -3, and 20 rows from row 3 end
        // at row 22.
        std::string err;
    } cases[] = {
        {{"-verbose"},
         "boxcarve: Image goes from Row 0, Column 0 through Row 9, Column 9\n"
         "boxcarve: Cutting from Row 0, Column 0 through Row 9 Column 9\n"},
        {{"-verbose", "-pad", "-left", "-13", "-top", "3", "-height", "20"},
         "boxcarve: Image goes from Row 0, Column 0 through Row 9, Column 9\n"
         "boxcarve: Cutting from Row 3, Column -3 through Row 22 Column 9\n"},
    };
    for (const auto& c : cases) {
        run_result r = run_with_input(c.args, encode(fixture()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err) << command_line(c.args);
        // The report goes to standard error and must not replace the image. Checking that there is
        // some output is enough here, as the pixels are compared in the Cut tests.
        EXPECT_FALSE(r.out.empty());
    }
}

TEST(Startup, HelpAndVersionGoToStandardOutput)
{
    for (const char* arg : {"-help", "--help"}) {
        // The option before it shows that help is still given when it isn't the first argument.
        run_result r = run_boxcarve({"-left", "3", arg});
        EXPECT_EQ(r.status, 0);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" check that leaves the rest of the help text free to change.
        EXPECT_EQ(r.out.rfind("usage: boxcarve", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char* arg : {"-version", "--version"}) {
        run_result r = run_boxcarve({arg});
        EXPECT_EQ(r.status, 0);
        // BOXCARVE_VERSION has to expand to a string literal, because it is joined to its
        // neighbours at compile time.
        EXPECT_EQ(r.out, "boxcarve " BOXCARVE_VERSION "\n");
    }
}

} // namespace
