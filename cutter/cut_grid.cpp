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

cut_grid plan_grid(const cut_rectangle& r, int cols, int rows, bool tiled, tile_size size,
                   std::int64_t overlap, bool pad)
{
    cut_grid g;
    g.keep = r;
    g.image_cols = cols;
    g.image_rows = rows;
    if (tiled) {
        g.tiles.cols = tile_axis_over(r.first_col, r.last_col, size.width, overlap);
        g.tiles.rows = tile_axis_over(r.first_row, r.last_row, size.height, overlap);
        g.tiles.pad = pad;
    } else {
        // One tile as large as the rectangle.
        const std::int64_t width = std::int64_t(r.last_col) - r.first_col + 1;
        const std::int64_t height = std::int64_t(r.last_row) - r.first_row + 1;
        g.tiles.cols = tile_axis_over(r.first_col, r.last_col, width, 0);
        g.tiles.rows = tile_axis_over(r.first_row, r.last_row, height, 0);
    }
    return g;
}

cut_columns column_piece(const cut_grid& g, std::int64_t k)
{
    const tile_axis& a = g.tiles.cols;
    const std::int64_t x = tile_start(a, k);
    return plan_columns(x, tile_end(x, a.last, a.size, g.tiles.pad), g.keep.first_col,
                        g.keep.last_col, g.image_cols);
}

cut_rows band_of(const cut_grid& g, std::int64_t k)
{
    const tile_axis& a = g.tiles.rows;
    const std::int64_t y = tile_start(a, k);
    return plan_rows(y, tile_end(y, a.last, a.size, g.tiles.pad), g.keep.first_row,
                     g.keep.last_row, g.image_rows);
}

bool grid_pads(const cut_grid& g)
{
    // Tiles cover the rectangle, and padded ones may reach past it.
    const tile_rect corner = tile_at(g.tiles, g.tiles.rows.count - 1, g.tiles.cols.count - 1);
    return g.keep.first_col < 0 || g.keep.first_row < 0 || corner.last_col >= g.image_cols ||
           corner.last_row >= g.image_rows || corner.last_col > g.keep.last_col ||
           corner.last_row > g.keep.last_row;
}

namespace {

// The rows that the bands span, first to last.
std::int64_t bands_first_row(const cut_grid& g)
{
    return g.tiles.rows.first;
}

std::int64_t bands_last_row(const cut_grid& g)
{
    return band_of(g, g.tiles.rows.count - 1).last_row;
}

} // namespace

std::int64_t walk_first_row(const cut_grid& g)
{
    return std::min<std::int64_t>(0, bands_first_row(g));
}

std::int64_t walk_last_row(const cut_grid& g)
{
    return std::max<std::int64_t>(g.image_rows - 1, bands_last_row(g));
}

std::int64_t walk_next_row(const cut_grid& g, std::int64_t t)
{
    const std::int64_t next = t + 1;
    const std::int64_t bands_first = bands_first_row(g);
    const bool in_bands = bands_first <= next && next <= bands_last_row(g);
    const bool in_image = 0 <= next && next < g.image_rows;
    if (in_bands || in_image)
        return next;
    // In the gap before the image or the bands, or past both: on to
    // whichever starts next.
    std::int64_t start = INT64_MAX;
    if (bands_first > t)
        start = bands_first;
    if (t < 0)
        start = std::min<std::int64_t>(start, 0);
    return start == INT64_MAX ? next : start;
}

std::int64_t walk_row_count(const cut_grid& g)
{
    const std::int64_t bands_first = bands_first_row(g), bands_last = bands_last_row(g);
    const std::int64_t shared =
        std::max<std::int64_t>(0, std::min<std::int64_t>(bands_last, g.image_rows - 1) -
                                      std::max<std::int64_t>(bands_first, 0) + 1);
    return (bands_last - bands_first + 1) + g.image_rows - shared;
}
