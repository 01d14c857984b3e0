// The grid of a run's output images: bands of rows crossed with pieces of
// columns, the whole cut being a grid of one.
#pragma once

#include <cstdint>

#include "cut_request.h"
#include "tile_grid.h"

// The columns of one output image (the whole cut, or a column of tiles):
// left_pad padding pixels, the image's columns inside_first to
// inside_first + inside - 1, and right_pad padding pixels.
struct cut_columns {
    std::int64_t ncols;
    std::int64_t left_pad;
    std::int64_t inside_first;
    std::int64_t inside;
    std::int64_t right_pad;
};

// The rows of one output image (the whole cut, or a row of tiles), in image
// coordinates: first_row to last_row, of which image_first_row to
// image_last_row come from the image (none when image_last_row is
// image_first_row - 1) and the others are padding.
struct cut_rows {
    std::int64_t first_row;
    std::int64_t last_row;
    std::int64_t image_first_row;
    std::int64_t image_last_row;
};

// What a run writes: every band of rows (a row of tiles) crossed with
// every column piece (a column of tiles) is one output image. Bands come
// in order of their first rows, their last rows never go back, and each
// is worked out when the row loop reaches it: nothing here grows with the
// number of tiles.
struct cut_grid {
    tile_grid tiles;     // where the output images lie, which names them
    cut_rectangle keep;  // the rectangle: what lies outside it is padding
    int image_cols = 0;
    int image_rows = 0;
};

// The plan of a run's output for the rectangle r of a cols x rows image:
// the single cut, or with tiled its tiles. Changes nothing and checks
// nothing; check_grid_fits says whether the grid can be written.
cut_grid plan_grid(const cut_rectangle& r, int cols, int rows, bool tiled, tile_size size,
                   std::int64_t overlap, bool pad);

// The columns first to last (inclusive, image coordinates) of an output
// image: those that lie inside the image's 0 to cols - 1 and inside the
// kept keep_first to keep_last come from the image, the others are padding.
cut_columns plan_columns(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                         std::int64_t keep_last, int cols);

// The same for rows.
cut_rows plan_rows(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                   std::int64_t keep_last, int rows);

// Column piece k and band k of the grid (from 0).
cut_columns column_piece(const cut_grid& g, std::int64_t k);
cut_rows band_of(const cut_grid& g, std::int64_t k);

// Whether some output image holds padding.
bool grid_pads(const cut_grid& g);

// The rows that the row loop walks, in order: those the bands span (which
// may lie above or below the image) and every row of the image, which is
// read through even where nothing is cut. Between the two, where there is
// nothing to read or write, the walk leaps: walk_next_row gives the row
// after t, past walk_last_row at the end.
std::int64_t walk_first_row(const cut_grid& g);
std::int64_t walk_last_row(const cut_grid& g);
std::int64_t walk_next_row(const cut_grid& g, std::int64_t t);
std::int64_t walk_row_count(const cut_grid& g);
