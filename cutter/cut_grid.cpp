// The grid of a run's output images: bands of rows crossed with pieces of
// columns, the whole cut being a grid of one.
#include "cut_grid.h"

#include <algorithm>

namespace {

// The part of first to last that is kept and lies inside the image, as the
// first such position and a count.
void inside_part(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                 std::int64_t keep_last, std::int64_t size, std::int64_t* lo, std::int64_t* count)
{
    *lo = std::max({first, keep_first, std::int64_t(0)});
    const std::int64_t hi = std::min({last, keep_last, size - 1});
    *count = std::max<std::int64_t>(hi - *lo + 1, 0);
}

} // namespace

cut_columns plan_columns(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                         std::int64_t keep_last, int cols)
{
    cut_columns c{};
    c.ncols = last - first + 1;
    inside_part(first, last, keep_first, keep_last, cols, &c.inside_first, &c.inside);
    c.left_pad = c.inside > 0 ? c.inside_first - first : c.ncols;
    c.right_pad = c.ncols - c.left_pad - c.inside;
    return c;
}

cut_rows plan_rows(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                   std::int64_t keep_last, int rows)
{
    cut_rows r{};
    r.first_row = first;
    r.last_row = last;
    std::int64_t count = 0;
    inside_part(first, last, keep_first, keep_last, rows, &r.image_first_row, &count);
    r.image_last_row = r.image_first_row + count - 1;
    return r;
}

std::int64_t walk_first_row(const cut_grid& g)
{
    return std::min<std::int64_t>(0, g.bands.front().first_row);
}

std::int64_t walk_last_row(const cut_grid& g, int rows)
{
    return std::max<std::int64_t>(rows - 1, g.bands.back().last_row);
}
