// The row loop: one pass over the input that writes the rectangle, whole
// or as a grid of tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "../imagelib/image.h"
#include "../imagelib/image_convert.h"
#include "../imagelib/image_reader.h"
#include "../imagelib/image_writer.h"
#include "cut_grid.h"
#include "cut_output.h"

// What every output image of a run over one input image is: the input
// converted (its description, and the layout its rows take), its padding
// pixel's samples in the output's layout (one a plane, as
// pnm_padding_samples gives them), and the deflate level where it
// compresses.
struct cut_image_out {
    image_conversion conversion;
    std::vector<std::uint32_t> padding;
    int level = 6;
};

// Writes every image of the grid, reading the input once, top to bottom,
// and filling with the padding what lies outside the image or the
// rectangle. The reader is asked only for the rows and columns that the
// grid takes, in the order of the rows.
void write_cut(image_reader* reader, const cut_image_out& out, const cut_grid& grid,
               cut_output* output);

// The same for a JPEG cut into JPEG without loss, whose images' corners
// lie on its block grid and which pads nothing: the reader's iMCU rows of
// DCT blocks pass to the writers, each its pieces' iMCU columns.
void write_block_cut(image_reader* reader, const cut_grid& grid, cut_output* output);
