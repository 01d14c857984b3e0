// Tile grids: the -tile size, the -overlap check, and where each tile of the rectangle lies.
#include "tile_grid.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "../imagelib/messages.h"

namespace {

// Tiles are pieces of a 32-bit image, so no side is longer than one can be.
constexpr std::int64_t max_side = 2147483647;

[[noreturn]] void bad_tile_size(const char* text)
{
    pm_error("-tile requires a size WxH or N of positive whole numbers, got '%s'.", text);
}

// One side, the whole of [begin, end): digits only, from 1 to max_side.
std::int64_t parse_side(const char* text, const char* begin, const char* end)
{
    if (begin == end || *begin < '0' || *begin > '9')
        bad_tile_size(text);
    std::int64_t value = 0;
    auto [stop, err] = std::from_chars(begin, end, value);
    if (stop != end)
        bad_tile_size(text);
    if (err == std::errc::result_out_of_range || value > max_side)
        pm_error("-tile allows sides of at most %lld pixels, got '%s'.", (long long)max_side, text);
    if (value < 1)
        bad_tile_size(text);
    return value;
}

// How many tiles start along one axis of [first, last] (not empty): one,
// and another every size - overlap pixels while the one before ends short
// of last.
std::int64_t tiles_along(std::int64_t first, std::int64_t last, std::int64_t size,
                         std::int64_t overlap)
{
    const std::int64_t beyond_first = last - first + 1 - size;
    const std::int64_t step = size - overlap;
    return beyond_first <= 0 ? 1 : (beyond_first + step - 1) / step + 1;
}

constexpr int field_count = 7; // the entries of template_ranges

} // namespace

void grid_ranges(const tile_grid& g, std::int64_t image, template_ranges r)
{
    r[int(template_field::row)] = {0, g.rows.count - 1};
    r[int(template_field::col)] = {0, g.cols.count - 1};
    r[int(template_field::x)] = {g.cols.first, tile_start(g.cols, g.cols.count - 1)};
    r[int(template_field::y)] = {g.rows.first, tile_start(g.rows, g.rows.count - 1)};
    r[int(template_field::n)] = {0, g.rows.count * g.cols.count - 1};
    r[int(template_field::image)] = {image, image};
}

namespace {

// Widens every range of into to hold that of by too.
void widen(template_ranges into, const template_ranges by)
{
    for (int f = 0; f < field_count; ++f) {
        into[f].lo = std::min(into[f].lo, by[f].lo);
        into[f].hi = std::max(into[f].hi, by[f].hi);
    }
}

bool same_axis(const tile_axis& a, const tile_axis& b)
{
    return a.first == b.first && a.last == b.last && a.size == b.size && a.step == b.step &&
           a.count == b.count;
}

bool same_grid(const tile_grid& a, const tile_grid& b)
{
    return same_axis(a.cols, b.cols) && same_axis(a.rows, b.rows) && a.pad == b.pad;
}

// Whether no two tiles over the ranges can get the same name: the names
// read back into their values, and the values tell the tiles apart (a row
// of tiles by {row}, {y} or {n}, unless there is only one; a column of
// tiles likewise; an image by {image}).
bool distinct_by_construction(const output_template& t, const template_ranges& r)
{
    const auto has = [&](template_field f) { return template_has(t, f); };
    const auto varies = [&](template_field f) { return r[int(f)].lo < r[int(f)].hi; };
    using enum template_field;
    const bool rows_told = !varies(row) || has(row) || has(y) || has(n);
    const bool cols_told = !varies(col) || has(col) || has(x) || has(n);
    const bool images_told = !varies(image) || has(image);
    return rows_told && cols_told && images_told && names_read_back(t, r);
}

// Sets *at, the index of a tile along an axis of count tiles (-1 while
// free), to k; false when k lies outside or *at holds another index.
bool pin(std::int64_t* at, std::int64_t k, std::int64_t count)
{
    if (k < 0 || k >= count || (*at >= 0 && *at != k))
        return false;
    *at = k;
    return true;
}

// The same for the tile of the axis that starts at pixel p.
bool pin_start(std::int64_t* at, std::int64_t p, const tile_axis& a)
{
    const std::int64_t from_first = p - a.first;
    return from_first >= 0 && from_first % a.step == 0 && pin(at, from_first / a.step, a.count);
}

// The first tile of the grid, in the order the tiles are cut, whose place
// holds every value that v has; false when none does. What v leaves out
// (a template without {row}, say) any tile matches.
bool first_tile_named(const tile_grid& g, const template_values& v, std::int64_t* tile_row,
                      std::int64_t* tile_col)
{
    using enum template_field;
    const auto has = [&](template_field f) { return v.has[int(f)]; };
    const auto value = [&](template_field f) { return v.value[int(f)]; };
    std::int64_t r = -1, c = -1;
    if ((has(row) && !pin(&r, value(row), g.rows.count)) ||
        (has(col) && !pin(&c, value(col), g.cols.count)) ||
        (has(y) && !pin_start(&r, value(y), g.rows)) ||
        (has(x) && !pin_start(&c, value(x), g.cols)))
        return false;
    if (has(n)) {
        const std::int64_t n_value = value(n);
        if (n_value < 0 || !pin(&r, n_value / g.cols.count, g.rows.count) ||
            !pin(&c, n_value % g.cols.count, g.cols.count))
            return false;
    }
    *tile_row = std::max<std::int64_t>(r, 0);
    *tile_col = std::max<std::int64_t>(c, 0);
    return true;
}

// The grid of image j: this image's, or an earlier one's; nullptr for an
// image that has not come yet.
const tile_grid* grid_of(const named_grids& earlier, const tile_grid& current,
                         std::int64_t image, std::int64_t j)
{
    if (j == image)
        return &current;
    if (j < 0 || j > image || earlier.spans.empty() || j < earlier.spans.front().first_image)
        return nullptr;
    auto after = std::upper_bound(
        earlier.spans.begin(), earlier.spans.end(), j,
        [](std::int64_t k, const named_grids::span& s) { return k < s.first_image; });
    return &std::prev(after)->grid;
}

// Whether tile a is cut before tile b in the run.
bool earlier_in_run(const tile_id& a, const tile_id& b)
{
    if (a.image != b.image)
        return a.image < b.image;
    return a.row != b.row ? a.row < b.row : a.col < b.col;
}

// Moves *before back to the first tile of the run, if it comes earlier,
// whose name the reading v of a name of this image gives.
void earliest_named(const named_grids& earlier, const tile_grid& current, std::int64_t image,
                    const template_values& v, tile_id* before)
{
    const std::int64_t j = v.has[int(template_field::image)]
                               ? v.value[int(template_field::image)]
                               : image;
    const tile_grid* g = grid_of(earlier, current, image, j);
    tile_id found{j, 0, 0};
    if (g && first_tile_named(*g, v, &found.row, &found.col) && earlier_in_run(found, *before))
        *before = found;
}

} // namespace

tile_size parse_tile_size(const char* text)
{
    const char* end = text + std::strlen(text);
    const char* x = std::strchr(text, 'x');
    if (!x) {
        std::int64_t n = parse_side(text, text, end);
        return tile_size{n, n};
    }
    return tile_size{parse_side(text, text, x), parse_side(text, x + 1, end)};
}

void check_overlap(std::int64_t overlap, tile_size size)
{
    std::int64_t most = std::min(size.width, size.height) - 1;
    if (overlap < 0 || overlap > most)
        pm_error("-overlap must be from 0 to %lld, one less than the shorter side of the %lldx%lld "
                 "tiles, got %lld.",
                 (long long)most, (long long)size.width, (long long)size.height,
                 (long long)overlap);
}

tile_axis tile_axis_over(std::int64_t first, std::int64_t last, std::int64_t size,
                         std::int64_t overlap)
{
    return tile_axis{.first = first,
                     .last = last,
                     .size = size,
                     .step = size - overlap,
                     .count = last < first ? 0 : tiles_along(first, last, size, overlap)};
}

std::int64_t tile_start(const tile_axis& axis, std::int64_t k)
{
    return axis.first + k * axis.step;
}

std::int64_t tile_end(std::int64_t start, std::int64_t last, std::int64_t size, bool pad)
{
    std::int64_t end = start + size - 1;
    return pad ? end : std::min(end, last);
}

tile_rect tile_at(const tile_grid& grid, std::int64_t row, std::int64_t col)
{
    std::int64_t x = tile_start(grid.cols, col);
    std::int64_t y = tile_start(grid.rows, row);
    return tile_rect{x, tile_end(x, grid.cols.last, grid.cols.size, grid.pad), y,
                     tile_end(y, grid.rows.last, grid.rows.size, grid.pad)};
}

tile_place place_of(const tile_grid& grid, std::int64_t row, std::int64_t col, std::int64_t image)
{
    return tile_place{row,
                      col,
                      tile_start(grid.cols, col),
                      tile_start(grid.rows, row),
                      row * grid.cols.count + col,
                      image};
}

void check_grid_fits(const tile_grid& grid)
{
    if (grid.cols.count == 0 || grid.rows.count == 0)
        return;
    // Unpadded tiles stay inside the rectangle; padded ones may reach past it.
    const tile_rect corner = tile_at(grid, grid.rows.count - 1, grid.cols.count - 1);
    if (corner.last_col > max_side)
        pm_error("The padded tiles reach column %lld, beyond what a 32-bit image can hold.",
                 (long long)corner.last_col);
    if (corner.last_row > max_side)
        pm_error("The padded tiles reach row %lld, beyond what a 32-bit image can hold.",
                 (long long)corner.last_row);
}

std::int64_t tiles_open_at_once(std::int64_t first_col, std::int64_t last_col,
                                std::int64_t first_row, std::int64_t last_row, tile_size size,
                                std::int64_t overlap)
{
    const std::int64_t across = tiles_along(first_col, last_col, size.width, overlap);
    const std::int64_t down = tiles_along(first_row, last_row, size.height, overlap);
    const std::int64_t step = size.height - overlap;
    return across * std::min(down, (size.height + step - 1) / step);
}

void note_named_grid(named_grids* earlier, std::int64_t image, const tile_grid& grid)
{
    if (earlier->spans.empty()) {
        grid_ranges(grid, image, earlier->ranges);
    } else {
        template_ranges r{};
        grid_ranges(grid, image, r);
        widen(earlier->ranges, r);
    }
    if (earlier->spans.empty() || !same_grid(earlier->spans.back().grid, grid))
        earlier->spans.push_back(named_grids::span{image, grid});
}

name_clash find_name_clash(const output_template& tmpl, const tile_grid& grid,
                           std::int64_t image, const named_grids& earlier)
{
    name_clash clash;
    if (grid.cols.count == 0 || grid.rows.count == 0)
        return clash;
    // Every value that the names of this image and the earlier ones hold.
    template_ranges ranges{};
    grid_ranges(grid, image, ranges);
    if (!earlier.spans.empty())
        widen(ranges, earlier.ranges);
    if (distinct_by_construction(tmpl, ranges))
        return clash;
    for (std::int64_t row = 0; row < grid.rows.count; ++row)
        for (std::int64_t col = 0; col < grid.cols.count; ++col) {
            const tile_id tile{image, row, col};
            const std::string name = expand_template(tmpl, place_of(grid, row, col, image));
            tile_id before = tile;
            for (const template_values& v : read_name(tmpl, ranges, name))
                earliest_named(earlier, grid, image, v, &before);
            if (earlier_in_run(before, tile))
                return name_clash{.found = true, .first = before, .second = tile, .name = name};
        }
    return clash;
}
