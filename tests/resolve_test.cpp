// The resolution of the six values into a rectangle, case by case.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cut_request.h"

namespace {

constexpr std::nullopt_t U = std::nullopt;

struct resolution {
    std::optional<std::int32_t> near_edge, far_edge, extent; // left, right, width
    std::int32_t first, last;                                // expected on a 100-column axis
};

// Every case of the table, with edges counted from the far side.
const resolution cases[] = {
    {U, U, U, 0, 99},      {U, U, 5, 0, 4},     {U, U, 0, 0, -1},      {U, 20, U, 0, 20},
    {U, -1, U, 0, 99},     {U, 20, 5, 16, 20},  {U, 0, 5, -4, 0},      {U, -10, 5, 86, 90},
    {10, U, U, 10, 99},    {-1, U, U, 99, 99},  {-105, U, U, -5, 99},  {10, U, 5, 10, 14},
    {-10, U, 20, 90, 109}, {10, 20, U, 10, 20}, {-20, -11, U, 80, 89}, {30, 20, U, 30, 20},
    {120, U, U, 120, 99},
};

void PrintTo(const resolution& c, std::ostream* os)
{
    for (const std::optional<std::int32_t>& v : {c.near_edge, c.far_edge, c.extent})
        *os << (v ? std::to_string(*v) : "-") << ' ';
}

class Resolve : public testing::TestWithParam<resolution> {};

TEST_P(Resolve, ColumnsAndRowsFollowTheSameTable)
{
    const resolution& c = GetParam();
    cut_rectangle cols = resolve_rectangle(100, 7, c.near_edge, c.far_edge, U, U, c.extent, U);
    EXPECT_EQ(cols.first_col, c.first);
    EXPECT_EQ(cols.last_col, c.last);
    EXPECT_EQ(cols.first_row, 0);
    EXPECT_EQ(cols.last_row, 6);
    cut_rectangle rows = resolve_rectangle(7, 100, U, U, c.near_edge, c.far_edge, U, c.extent);
    EXPECT_EQ(rows.first_row, c.first);
    EXPECT_EQ(rows.last_row, c.last);
    EXPECT_EQ(rows.first_col, 0);
    EXPECT_EQ(rows.last_col, 6);
}

INSTANTIATE_TEST_SUITE_P(Table, Resolve, testing::ValuesIn(cases));

TEST(Resolve, ExtremeValuesThatStillFitAreKept)
{
    cut_rectangle r = resolve_rectangle(2147483647, 1, -2147483647 - 1, 0, U, U, U, U);
    EXPECT_EQ(r.first_col, -1);
    EXPECT_EQ(r.last_col, 0);
    r = resolve_rectangle(1, 1, 0, U, U, U, 2147483646, U);
    EXPECT_EQ(r.last_col, 2147483645);
}

// The largest 32-bit value is a value like any other, not a mark of one
// left out.
TEST(Resolve, TheLargestValueCountsAsGiven)
{
    cut_rectangle r = resolve_rectangle(4, 1, 2147483647, U, U, U, 1, U);
    EXPECT_EQ(r.first_col, 2147483647);
    EXPECT_EQ(r.last_col, 2147483647);
    r = resolve_rectangle(4, 1, U, U, U, U, 2147483647, U);
    EXPECT_EQ(r.first_col, 0);
    EXPECT_EQ(r.last_col, 2147483646);
    r = resolve_rectangle(4, 1, U, U, 2147483647, U, U, 1);
    EXPECT_EQ(r.first_row, 2147483647);
    EXPECT_EQ(r.last_row, 2147483647);
}

} // namespace
