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
// reading every row of the input once and filling with padding_pixel what
// lies outside the image. The rectangle has at least one column and row.
void write_cut(pm_stream* input, const image_info& image, const cut_rectangle& r,
               pixel padding_pixel, pixel* source_row);
