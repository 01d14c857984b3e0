// The row loop: one pass over the input that writes the rectangle, whole
// or as a grid of tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "../imagelib/pnm_header.h"
#include "../imagelib/streams.h"
#include "cut_grid.h"
#include "cut_output.h"

// Never returns when the input is a regular file too short for the rows
// its header declares (where that shows from its size alone), so that a
// header's claim is checked before anything is planned for it.
void check_input_size(pm_stream* input, const image_info& image);

// Writes every image of the grid, reading the input once, top to bottom,
// and filling with the padding pixel's samples (one a plane, as
// pnm_padding_samples gives them) what lies outside the image or the
// rectangle. Raw rows pass as bytes; from a regular file whose samples
// need no check, only the grid's rows and columns are read, once the
// file's size has shown that every row is there.
void write_cut(pm_stream* input, const image_info& image, const cut_grid& grid,
               const std::vector<std::uint32_t>& padding, cut_output* output);
