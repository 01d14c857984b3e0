// The grid of a run's output images: bands of rows crossed with pieces of
// columns, the whole cut being a grid of one.
#pragma once

#include <cstdint>
#include <vector>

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

// What a run writes: every band of rows crossed with every column piece
// is one output image. Bands come in order of their first rows, and their
// last rows never go back.
struct cut_grid {
    std::vector<cut_columns> columns;
    std::vector<cut_rows> bands;
};

// The columns first to last (inclusive, image coordinates) of an output
// image: those that lie inside the image's 0 to cols - 1 and inside the
// kept keep_first to keep_last come from the image, the others are padding.
cut_columns plan_columns(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                         std::int64_t keep_last, int cols);

// The same for rows.
cut_rows plan_rows(std::int64_t first, std::int64_t last, std::int64_t keep_first,
                   std::int64_t keep_last, int rows);

// The rows that the row loop walks: from the grid's first (which may lie
// above the image) to its last (which may lie below), and every row of the
// image between, which is read through even where nothing is cut.
std::int64_t walk_first_row(const cut_grid& g);
std::int64_t walk_last_row(const cut_grid& g, int rows);
