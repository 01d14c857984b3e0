// Output templates: the names they make, and the templates they refuse.
#include <gtest/gtest.h>

#include <string>

#include "output_template.h"
#include "support/child_run.h"

namespace {

// Feeds tables of template texts to parse_output_template and checks what becomes of the result. A
// parsed template goes on to expand_template for the name it makes, to template_has for the fields
// it uses, to names_read_back for whether names can be turned back into values, and to read_name
// for those values. Bad templates end the process, so their rows are parsed in a child whose
// status and error text are compared. The last two tables share fill, which puts named ranges into
// the slots that template_field selects.
struct expansion {
    const char* text;
    tile_place place; // row, col, x, y, n, image
    const char* name;
};

// Braces pair up from the left: "{{{row}}}" is a literal brace, then {row}, then a literal closing
// brace, hence "{5}". The rows of width 20 sit at the 64-bit limits: INT64_MIN takes 19 digits and
// a sign, so it fills the width exactly, while INT64_MAX has 19 digits and gains one zero.
const expansion expansions[] = {
    {"plain.ppm", {}, "plain.ppm"},
    {"t/{row}_{col}.ppm", {3, 12, 0, 0, 0, 0}, "t/3_12.ppm"},
    {"{x},{y}", {0, 0, 224, 896, 0, 0}, "224,896"},
    {"{n}", {0, 0, 0, 0, 1234567, 0}, "1234567"},
    {"img{image}-{n}", {0, 0, 0, 0, 4, 2}, "img2-4"},
    {"{row}{row}", {7, 0, 0, 0, 0, 0}, "77"},
    // Widths pad with zeros and never cut a number short.
    {"{row:04}", {12, 0, 0, 0, 0, 0}, "0012"},
    {"{row:4}", {12, 0, 0, 0, 0, 0}, "0012"},
    {"{row:2}", {12345, 0, 0, 0, 0, 0}, "12345"},
    {"{col:1}", {0, 0, 0, 0, 0, 0}, "0"},
    {"{n:020}", {0, 0, 0, 0, 42, 0}, "00000000000000000042"},
    // The sign counts in the width and stays in front of the zeros.
    {"{x:04}", {0, 0, -5, 0, 0, 0}, "-005"},
    {"{y:2}", {0, 0, 0, -123, 0, 0}, "-123"},
    {"{x}_{y}", {0, 0, -32, -1, 0, 0}, "-32_-1"},
    {"{x:20}", {0, 0, INT64_MIN, 0, 0, 0}, "-9223372036854775808"},
    {"{n:20}", {0, 0, 0, 0, INT64_MAX, 0}, "09223372036854775807"},
    // Doubled braces are literal, also next to placeholders.
    {"{{row}}", {5, 0, 0, 0, 0, 0}, "{row}"},
    {"{{{row}}}", {5, 0, 0, 0, 0, 0}, "{5}"},
    {"a}}b{{c", {}, "a}b{c"},
    {"%s%d:04", {}, "%s%d:04"},
};

// googletest finds this overload through the argument's namespace, so it has to stay beside the
// struct. Without it a failing case would be shown as the raw bytes of its pointers and numbers.
void PrintTo(const expansion& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class Expand : public testing::TestWithParam<expansion> {};

TEST_P(Expand, MakesTheName)
{
    const expansion& c = GetParam();
    EXPECT_EQ(expand_template(parse_output_template(c.text), c.place), c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, Expand, testing::ValuesIn(expansions));

TEST(Template, TellsWhichPlaceholdersOccur)
{
    // The n stands inside doubled braces and is plain text, so it must not count as a placeholder.
    // The width on row must not hide that field.
    output_template t = parse_output_template("{{n}}/{row:03}_{x}.pgm");
    EXPECT_TRUE(template_has(t, template_field::row));
    EXPECT_TRUE(template_has(t, template_field::x));
    EXPECT_FALSE(template_has(t, template_field::n));
    EXPECT_FALSE(template_has(t, template_field::col));
    EXPECT_FALSE(template_has(t, template_field::y));
    EXPECT_FALSE(template_has(t, template_field::image));
}

struct refusal {
    const char* text;
    const char* message; // without "boxcarve: " and the newline
};

// Character positions count from 1. In "{row}}}}" the placeholder takes characters 1 to 5, the
// pair at 6 and 7 is a literal brace, and the one at 8 is left alone. An unknown name is reported
// ahead of its width, as {rows:3} shows, and a width too large for 32 bits must be refused like
// any other, not wrapped into range.
const refusal refusals[] = {
    {"", "The output template is empty; give a file name such as 'tile_{row}_{col}.ppm'."},
    {"a{foo}.ppm", "The output template 'a{foo}.ppm' has an unknown placeholder {foo}; the "
                   "placeholders are {row}, {col}, {x}, {y}, {n} and {image}."},
    {"{ROW}", "The output template '{ROW}' has an unknown placeholder {ROW}; the placeholders are "
              "{row}, {col}, {x}, {y}, {n} and {image}."},
    {"{}", "The output template '{}' has an unknown placeholder {}; the placeholders are {row}, "
           "{col}, {x}, {y}, {n} and {image}."},
    {"{rows:3}", "The output template '{rows:3}' has an unknown placeholder {rows:3}; the "
                 "placeholders are {row}, {col}, {x}, {y}, {n} and {image}."},
    {"a{row.ppm", "The output template 'a{row.ppm' has a '{' at character 2 that opens no "
                  "placeholder; write {{ for a literal brace."},
    {"{row{col}}", "The output template '{row{col}}' has a '{' at character 1 that opens no "
                   "placeholder; write {{ for a literal brace."},
    {"x{", "The output template 'x{' has a '{' at character 2 that opens no placeholder; write "
           "{{ for a literal brace."},
    {"a}b", "The output template 'a}b' has a lone '}' at character 2; write }} for a literal "
            "brace."},
    {"{row}}}}", "The output template '{row}}}}' has a lone '}' at character 8; write }} for a "
                 "literal brace."},
    {"{row:}", "The output template '{row:}' has a bad width in {row:}; a width is a whole number "
               "from 1 to 20, as in {row:04}."},
    {"{row:0}", "The output template '{row:0}' has a bad width in {row:0}; a width is a whole "
                "number from 1 to 20, as in {row:04}."},
    {"{row:21}", "The output template '{row:21}' has a bad width in {row:21}; a width is a whole "
                 "number from 1 to 20, as in {row:04}."},
    {"{row:-4}", "The output template '{row:-4}' has a bad width in {row:-4}; a width is a whole "
                 "number from 1 to 20, as in {row:04}."},
    {"{row:+4}", "The output template '{row:+4}' has a bad width in {row:+4}; a width is a whole "
                 "number from 1 to 20, as in {row:04}."},
    {"{row:4x}", "The output template '{row:4x}' has a bad width in {row:4x}; a width is a whole "
                 "number from 1 to 20, as in {row:04}."},
    {"{row:99999999999}", "The output template '{row:99999999999}' has a bad width in "
                          "{row:99999999999}; a width is a whole number from 1 to 20, as in "
                          "{row:04}."},
    {"{row:4:4}", "The output template '{row:4:4}' has a bad width in {row:4:4}; a width is a "
                  "whole number from 1 to 20, as in {row:04}."},
};

void PrintTo(const refusal& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class Refuse : public testing::TestWithParam<refusal> {};

TEST_P(Refuse, EndsTheRunNamingTheTemplate)
{
    SKIP_WITHOUT_FORK();
    const refusal& c = GetParam();
    child_result r = run_in_child([&] { parse_output_template(c.text); });
    EXPECT_EQ(r.status, 1);
    // The whole error output is compared, so an extra line fails the test as surely as a wrong
    // word.
    EXPECT_EQ(r.err, std::string("boxcarve: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Refuse, testing::ValuesIn(refusals));

} // namespace

namespace {

// Ranges for the placeholders of a test: row, col, x, y, n and image.
struct test_ranges {
    field_range row, col, x, y, n, image;
};

// The slots are picked by enumerator, so the member order of test_ranges need not follow
// template_field. The writes must reach the caller's r, which works only while template_ranges is
// an array or pointer type; a class type passed by value would leave the caller's ranges at zero.
void fill(const test_ranges& t, template_ranges r)
{
    r[int(template_field::row)] = t.row;
    r[int(template_field::col)] = t.col;
    r[int(template_field::x)] = t.x;
    r[int(template_field::y)] = t.y;
    r[int(template_field::n)] = t.n;
    r[int(template_field::image)] = t.image;
}

struct read_back_case {
    const char* text;
    test_ranges ranges;
    // True promises that a name leads back to one set of values. False only withholds that
    // promise: x and y from -5 to 5 have one digit each, so "{x}{y}" makes no name twice, and its
    // row still expects false.
    bool read_back;
};

// Both ends of a range belong to it. Here row, col and n have one or two digits, image has exactly
// one, and x and y may carry a sign.
const test_ranges hundred{{0, 99}, {0, 99}, {-5, 5}, {-5, 5}, {0, 99}, {0, 9}};

// With these ranges "{row}{col}" makes "110" from 1 and 10 and also from 11 and 0. A digit between
// the fields does not help: "{row}9{col}" makes "1999" from 1 and 99 and from 19 and 9.
const read_back_case read_back_cases[] = {
    {"{row}_{col}", hundred, true},
    {"{row}{col}", hundred, false},
    {"{row}9{col}", hundred, false},
    // A number of one length for every value, read from the start or the end.
    {"{row:02}{col}", hundred, true},
    {"{row:02}{col}", {{0, 100}, {0, 99}, {}, {}, {}, {}}, false},
    {"{row}{col:02}", hundred, true},
    {"{image}{n}", hundred, true},
    {"{image}{n}", {{}, {}, {}, {}, {0, 99}, {0, 11}}, false},
    {"{n}{image}", {{}, {}, {}, {}, {0, 99}, {11, 11}}, true},
    // A minus sign ends a number, and starts a negative one.
    {"{x}-{y}", hundred, true},
    {"{x}{y}", hundred, false},
    {"a-{x}", hundred, true},
    {"{col}-{x}_{y}", hundred, true},
    {"{col}_-{x}", {{}, {0, 99}, {-5, 5}, {}, {}, {}}, true},
    {"{x}-{col}{y}", hundred, false},
};

void PrintTo(const read_back_case& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class ReadBack : public testing::TestWithParam<read_back_case> {};

TEST_P(ReadBack, TellsWhetherNamesGiveBackTheirValues)
{
    const read_back_case& c = GetParam();
    template_ranges r{};
    fill(c.ranges, r);
    EXPECT_EQ(names_read_back(parse_output_template(c.text), r), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadBack, testing::ValuesIn(read_back_cases));

struct reading_case {
    const char* text;
    const char* name;
    // An empty outer list means that the template cannot make the name. A list holding one empty
    // list means that it can, with no fields to report, as for "t.ppm".
    std::vector<std::vector<std::int64_t>> readings; // the values of the template's fields, in order
};

const reading_case reading_cases[] = {
    {"{row}{col}", "110", {{1, 10}, {11, 0}}},
    {"{row}{col}", "100", {{10, 0}}}, // "00" is no number that {col} writes
    {"{row:02}", "07", {{7}}},
    {"{row:02}", "7", {}},
    {"{row}", "12", {}}, // past the rows
    {"{x}{y}", "-1-2", {{-1, -2}}},
    {"{row}{row}", "33", {{3}}},
    {"{row}{row}", "34", {}},
    {"t{n}.ppm", "t5.ppm", {{5}}},
    {"t{n}.ppm", "u5.ppm", {}},
    {"t{n}.ppm", "t05.ppm", {}},
    {"t.ppm", "t.ppm", {{}}},
};

void PrintTo(const reading_case& c, std::ostream* os)
{
    *os << "'" << c.name << "' by '" << c.text << "'";
}

class ReadName : public testing::TestWithParam<reading_case> {};

TEST_P(ReadName, FindsEveryWayToMakeTheName)
{
    const reading_case& c = GetParam();
    // Row and col stop at 11, so "110" has exactly two readings, and "12" has none as a row.
    const test_ranges ranges{{0, 11}, {0, 11}, {-20, 20}, {-20, 20}, {0, 143}, {0, 0}};
    template_ranges r{};
    fill(ranges, r);
    const output_template t = parse_output_template(c.text);
    std::vector<std::vector<std::int64_t>> got;
    for (const template_values& v : read_name(t, r, c.name)) {
        std::vector<std::int64_t> values;
        // Slots 1 to 6 are visited in index order, not in the order of the template's text. A
        // field used twice is listed once, so "33" read by "{row}{row}" gives a single 3.
        for (int f = 1; f < 7; ++f)
            if (v.has[f])
                values.push_back(v.value[f]);
        got.push_back(values);
    }
    // Vector equality also fixes the order of the readings: for "110" the one with the shorter row
    // comes first.
    EXPECT_EQ(got, c.readings);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadName, testing::ValuesIn(reading_cases));

} // namespace
