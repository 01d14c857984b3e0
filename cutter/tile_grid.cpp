// Tile grids: the -tile size, the -overlap check, and where each tile of the rectangle lies.
#include "tile_grid.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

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

// How many tiles start along one axis of [first, last], counted as
// tile_starts lists them: one, and another every size - overlap pixels while
// the one before ends short of last.
std::int64_t tiles_along(std::int64_t first, std::int64_t last, std::int64_t size,
                         std::int64_t overlap)
{
    const std::int64_t beyond_first = last - first + 1 - size;
    const std::int64_t step = size - overlap;
    return beyond_first <= 0 ? 1 : (beyond_first + step - 1) / step + 1;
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

std::vector<std::int64_t> tile_starts(std::int64_t first, std::int64_t last, std::int64_t size,
                                      std::int64_t overlap)
{
    std::vector<std::int64_t> starts;
    if (last < first)
        return starts;
    for (std::int64_t start = first;; start += size - overlap) {
        starts.push_back(start);
        if (last - start < size) // this tile reaches last
            break;
    }
    return starts;
}

std::int64_t tile_end(std::int64_t start, std::int64_t last, std::int64_t size, bool pad)
{
    std::int64_t end = start + size - 1;
    return pad ? end : std::min(end, last);
}

tile_grid make_tile_grid(std::int64_t first_col, std::int64_t last_col, std::int64_t first_row,
                         std::int64_t last_row, tile_size size, std::int64_t overlap, bool pad)
{
    check_overlap(overlap, size);
    tile_grid grid;
    grid.col_starts = tile_starts(first_col, last_col, size.width, overlap);
    grid.row_starts = tile_starts(first_row, last_row, size.height, overlap);
    grid.size = size;
    grid.overlap = overlap;
    grid.last_col = last_col;
    grid.last_row = last_row;
    grid.pad = pad;
    if (!pad || grid.col_starts.empty() || grid.row_starts.empty())
        return grid;
    // Unpadded tiles stay inside the rectangle; padded ones may reach past it.
    std::int64_t right = tile_end(grid.col_starts.back(), last_col, size.width, true);
    std::int64_t bottom = tile_end(grid.row_starts.back(), last_row, size.height, true);
    if (right > max_side)
        pm_error("The padded tiles reach column %lld, beyond what a 32-bit image can hold.",
                 (long long)right);
    if (bottom > max_side)
        pm_error("The padded tiles reach row %lld, beyond what a 32-bit image can hold.",
                 (long long)bottom);
    return grid;
}

tile_rect tile_at(const tile_grid& grid, std::int64_t row, std::int64_t col)
{
    std::int64_t x = grid.col_starts[std::size_t(col)];
    std::int64_t y = grid.row_starts[std::size_t(row)];
    return tile_rect{x, tile_end(x, grid.last_col, grid.size.width, grid.pad), y,
                     tile_end(y, grid.last_row, grid.size.height, grid.pad)};
}

tile_place place_of(const tile_grid& grid, std::int64_t row, std::int64_t col, std::int64_t image)
{
    std::int64_t across = std::int64_t(grid.col_starts.size());
    return tile_place{row,
                      col,
                      grid.col_starts[std::size_t(col)],
                      grid.row_starts[std::size_t(row)],
                      row * across + col,
                      image};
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

void check_distinct_names(const output_template& tmpl, const tile_grid& grid, std::int64_t image)
{
    std::int64_t across = std::int64_t(grid.col_starts.size());
    std::int64_t down = std::int64_t(grid.row_starts.size());
    std::unordered_map<std::string, std::int64_t> seen; // name -> the tile's number
    seen.reserve(std::size_t(across * down));
    for (std::int64_t row = 0; row < down; ++row)
        for (std::int64_t col = 0; col < across; ++col) {
            tile_place place = place_of(grid, row, col, image);
            auto [it, fresh] = seen.emplace(expand_template(tmpl, place), place.n);
            if (fresh)
                continue;
            pm_error("The output template '%s' gives the tiles in row %lld, column %lld and in "
                     "row %lld, column %lld the same name '%s'.",
                     tmpl.source.c_str(), (long long)(it->second / across),
                     (long long)(it->second % across), (long long)row, (long long)col,
                     it->first.c_str());
        }
}
