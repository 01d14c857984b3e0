// The row loop: one pass over the input that writes the rectangle.
#pragma once

#include <cstdint>

#include "../imagelib/rows.h"
#include "../imagelib/streams.h"
#include "cut_request.h"

struct image_info {
    int cols;
    int rows;
    std::uint32_t maxval;
    int format;
};

// Writes the header and the rows of the rectangle to standard output,
// reading the input once, top to bottom, and filling with padding_pixel
// what lies outside the image. The rectangle has at least one column and
// row. Raw rows pass as bytes; from a regular file whose samples need no
// check, only the rectangle's rows and columns are read, once the file's
// size has shown that every row is there.
void write_cut(pm_stream* input, const image_info& image, const cut_rectangle& r,
               pixel padding_pixel);
