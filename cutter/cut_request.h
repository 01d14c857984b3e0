// The cut request: the command line, and its resolution into a rectangle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../imagelib/colour.h"
#include "../imagelib/image_convert.h"
#include "output_template.h"
#include "pyramid_layout.h"
#include "tile_grid.h"

// An edge, width or height is empty when the user did not give it: every
// 32-bit value, 2147483647 too, is one that can be given.
struct cut_request {
    const char* input_name = "-"; // "-" is standard input
    std::optional<std::int32_t> left;
    std::optional<std::int32_t> right;
    std::optional<std::int32_t> top;
    std::optional<std::int32_t> bottom;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    bool pad = false;
    bool verbose = false;
    // What goes beyond the single cut to standard output; each is off
    // unless its option is given.
    bool has_colour = false; // -padcolor
    pm_colour colour;
    bool tiled = false; // -tile, with -overlap
    tile_size tile;
    std::int64_t overlap = 0;
    bool to_files = false; // -output
    output_template output;
    bool progress = false;
    bool all = false; // every image of the input
    int format = 0;   // -format: the output format code (image_header.h), 0 for none
    int compress = 0; // -compress: a TIFF output's Compression value, 0 for none
    int level = 6;    // -level: a PNG or TIFF output's deflate or zstd level
    jpeg_wish jpeg;   // -quality and -subsample: a JPEG output's encoding
    // With -all, a TIFF output's pages go into one file, whose name has no
    // {image}.
    bool pages = false;
    // -pyramid: the layout, the name of -output it is written under, its
    // tiles' size, overlap, extension (-suffix, without the dot) and
    // format code.
    bool pyramid = false;
    pyramid_kind layout = pyramid_kind::dzi;
    std::string pyramid_name;
    std::int64_t pyramid_tile = 0;
    std::int64_t pyramid_overlap = 0;
    std::string pyramid_ext;
    int pyramid_format = 0;
};

// Inclusive edges in image coordinates; with -pad they may lie outside the
// image.
struct cut_rectangle {
    std::int32_t first_col;
    std::int32_t last_col;
    std::int32_t first_row;
    std::int32_t last_row;
};

// Reads the options and the positional form. Never returns on a usage error.
cut_request read_cut_request(int argc, char** argv);

// Turns the request's six values into a rectangle for a cols x rows image:
// negative edges count from the far side, missing ones default to the
// image's own. Never returns when an axis has all three values given, or
// when the rectangle's edges or size do not fit in 32 bits.
cut_rectangle resolve_rectangle(int cols, int rows, std::optional<std::int32_t> left,
                                std::optional<std::int32_t> right, std::optional<std::int32_t> top,
                                std::optional<std::int32_t> bottom,
                                std::optional<std::int32_t> width,
                                std::optional<std::int32_t> height);
