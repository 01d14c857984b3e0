// Tile grids: the -tile size, the -overlap check, where each tile of the
// rectangle lies, and the names the tiles get.
#pragma once

#include <cstdint>
#include <string>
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

// The tiles along one axis: count of them, the first starting at first
// and each next one step pixels on, each size pixels long but cut back to
// last (the rectangle's far edge) unless padded. Held as these numbers
// alone, so that a grid costs the same whatever its number of tiles.
struct tile_axis {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t size = 1;
    std::int64_t step = 1;
    std::int64_t count = 0;
};

// The tiles of a rectangle: rows of tiles from the top, each from the left.
// A single cut is a grid of one.
struct tile_grid {
    tile_axis cols;
    tile_axis rows;
    bool pad = false; // tiles at the far edges keep the full size
};

// Parses the -tile value: "WxH", or "N" for N x N. Never returns on anything
// else, naming the value.
tile_size parse_tile_size(const char* text);

// Never returns unless 0 <= overlap < min(W, H).
void check_overlap(std::int64_t overlap, tile_size size);

// The tiles along the inclusive range [first, last]: tiles start every
// size - overlap pixels from first, and a new one starts only while the one
// before ends short of last. None when last < first. Needs size >= 1,
// 0 <= overlap < size, and edges within 32 bits.
tile_axis tile_axis_over(std::int64_t first, std::int64_t last, std::int64_t size,
                         std::int64_t overlap);

// The first pixel of tile k (from 0) of the axis.
std::int64_t tile_start(const tile_axis& axis, std::int64_t k);

// The last pixel of the tile starting at start: start + size - 1, cut back
// to last unless the tile is padded.
std::int64_t tile_end(std::int64_t start, std::int64_t last, std::int64_t size, bool pad);

// The tile in the given row and column of the grid (both from 0).
tile_rect tile_at(const tile_grid& grid, std::int64_t row, std::int64_t col);

// The tile's place for its file name: grid position, top-left pixel, number
// in the order the tiles are cut, and the image's number in the stream.
tile_place place_of(const tile_grid& grid, std::int64_t row, std::int64_t col, std::int64_t image);

// The values each placeholder takes in the names of the grid's tiles.
void grid_ranges(const tile_grid& grid, std::int64_t image, template_ranges ranges);

// Never returns when padded tiles reach past what a 32-bit image can hold.
// The number of tiles always fits a 64-bit count: a rectangle is at most
// 2147483647 pixels a side, so a grid has fewer than 2^62 tiles.
void check_grid_fits(const tile_grid& grid);

// The most tiles that cover one row of the rectangle [first_col, last_col]
// x [first_row, last_row]: the files that a pass from top to bottom holds
// open at once, when each is opened at its first row and finished after its
// last. Counted from the rectangle alone, before any tile is opened.
std::int64_t tiles_open_at_once(std::int64_t first_col, std::int64_t last_col,
                                std::int64_t first_row, std::int64_t last_row, tile_size size,
                                std::int64_t overlap);

// The grids of the images that a run has named files for, so that a later
// image can tell whether a name it makes was taken: one entry for each run
// of images with the same grid (as the frames of a video have), and every
// placeholder's values over them all.
struct named_grids {
    struct span {
        std::int64_t first_image;
        tile_grid grid;
    };
    std::vector<span> spans;
    template_ranges ranges{};
};

// Adds the grid of the given image, which comes after every one noted.
void note_named_grid(named_grids* earlier, std::int64_t image, const tile_grid& grid);

// A tile of the run: its image and place in that image's grid.
struct tile_id {
    std::int64_t image = 0;
    std::int64_t row = 0;
    std::int64_t col = 0;
};

// Two tiles that the template gives the same name; found is false when
// there are none.
struct name_clash {
    bool found = false;
    tile_id first;  // the one that comes first in the run
    tile_id second; // the first tile of this image to take a name that one took
    std::string name;
};

// Whether some tile of this image's grid gets the same name as another of
// the grid, or as a tile of an earlier image. Nothing is listed: a template
// whose names read back into each tile's place (as with {row}_{col}) is
// known to differ from the placeholders alone; for others, each tile's name
// is read back into every place that could have made it.
name_clash find_name_clash(const output_template& tmpl, const tile_grid& grid,
                           std::int64_t image, const named_grids& earlier);
