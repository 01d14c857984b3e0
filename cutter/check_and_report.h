// Checking the rectangle against the image, and reporting the cut.
#pragma once

#include "cut_request.h"
#include "tile_grid.h"

// Returns when the rectangle lies inside the cols x rows image and is not
// inverted; otherwise names the offending edge through pm_error.
void check_rectangle(const cut_rectangle& r, int cols, int rows);

// Returns when the rectangle has at least one column and one row; otherwise
// names the inverted edges through pm_error. For -pad, where the rectangle
// may leave the image but an image without pixels helps nobody.
void check_not_empty(const cut_rectangle& r);

// Reports the image's extent and the rectangle through pm_message.
void report_cut(const cut_rectangle& r, int cols, int rows);

// Reports the grid of tiles through pm_message: how many across and down,
// their size and overlap.
void report_tiles(const tile_grid& tiles);
