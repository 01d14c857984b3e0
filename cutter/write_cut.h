// The row loop: one pass over the input that writes the rectangle, whole
// or as a grid of tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "../imagelib/rows.h"
#include "../imagelib/streams.h"
#include "cut_grid.h"
#include "cut_output.h"

struct image_info {
    int cols;
    int rows;
    std::uint32_t maxval;
    int format;
};

// Writes every image of the grid, reading the input once, top to bottom,
// and filling with padding_pixel what lies outside the image or the
// rectangle. Raw rows pass as bytes; from a regular file whose samples
// need no check, only the grid's rows and columns are read, once the
// file's size has shown that every row is there.
void write_cut(pm_stream* input, const image_info& image, const cut_grid& grid, pixel padding_pixel,
               cut_output* output);
