// Tile grids: the -tile size, the -overlap check, and where each tile of the rectangle lies.
#pragma once

#include <cstdint>
#include <vector>

#include "output_template.h"

// The size of a tile: W columns and H rows, each from 1 to 2147483647.
struct tile_size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Inclusive edges of one tile in image coordinates, like the rectangle's.
struct tile_rect {
    std::int64_t first_col = 0;
    std::int64_t last_col = 0;
    std::int64_t first_row = 0;
    std::int64_t last_row = 0;
};

// The tiles of a rectangle: rows of tiles from the top, each from the left.
struct tile_grid {
    std::vector<std::int64_t> col_starts; // first column of each tile in a row of tiles
    std::vector<std::int64_t> row_starts; // first row of each row of tiles
    tile_size size;
    std::int64_t overlap = 0;
    std::int64_t last_col = 0; // the rectangle's right edge
    std::int64_t last_row = 0; // the rectangle's bottom edge
    bool pad = false;          // tiles at the far edges keep the full size
};

// Parses the -tile value: "WxH", or "N" for N x N. Never returns on anything
// else, naming the value.
tile_size parse_tile_size(const char* text);

// Never returns unless 0 <= overlap < min(W, H).
void check_overlap(std::int64_t overlap, tile_size size);

// The first pixel of every tile along one axis of the inclusive range
// [first, last]: tiles start every size - overlap pixels from first, and a
// new one starts only while the one before ends short of last. Empty when
// last < first. Needs size >= 1, 0 <= overlap < size, and edges within 32 bits.
std::vector<std::int64_t> tile_starts(std::int64_t first, std::int64_t last, std::int64_t size,
                                      std::int64_t overlap);

// The last pixel of the tile starting at start: start + size - 1, cut back
// to last unless the tile is padded.
std::int64_t tile_end(std::int64_t start, std::int64_t last, std::int64_t size, bool pad);

// The grid over the rectangle [first_col, last_col] x [first_row, last_row].
// Never returns when the overlap is out of range, or when padded tiles reach
// past what a 32-bit image can hold.
tile_grid make_tile_grid(std::int64_t first_col, std::int64_t last_col, std::int64_t first_row,
                         std::int64_t last_row, tile_size size, std::int64_t overlap, bool pad);

// The tile in the given row and column of the grid (both from 0).
tile_rect tile_at(const tile_grid& grid, std::int64_t row, std::int64_t col);

// The tile's place for its file name: grid position, top-left pixel, number
// in the order the tiles are cut, and the image's number in the stream.
tile_place place_of(const tile_grid& grid, std::int64_t row, std::int64_t col, std::int64_t image);

// The most tiles that cover one row of the rectangle [first_col, last_col]
// x [first_row, last_row]: the files that a pass from top to bottom holds
// open at once, when each is opened at its first row and finished after its
// last. Counted from the rectangle alone, so that a grid far too wide to
// hold open is refused before its tiles are listed, a list that for
// billions of tiles would exhaust memory first.
std::int64_t tiles_open_at_once(std::int64_t first_col, std::int64_t last_col,
                                std::int64_t first_row, std::int64_t last_row, tile_size size,
                                std::int64_t overlap);

// Never returns when two tiles of the grid would get the same file name from
// the template for the given image; the message names both tiles and the name.
void check_distinct_names(const output_template& tmpl, const tile_grid& grid, std::int64_t image);
