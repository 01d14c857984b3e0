// Tile pyramids in one pass: every level of the rectangle made from the
// rows of the level above as they arrive, and cut into tiles band by band.
#pragma once

#include <cstdint>
#include <string>

#include "../imagelib/image_reader.h"
#include "cut_request.h"
#include "pyramid_layout.h"

// Writes the pyramid that req asks for of the rectangle rect of the image
// that reader has begun, reading its rows once, top to bottom. The whole
// pyramid is made under a temporary name beside req's name and put in
// place once complete, its description last, replacing one of the same
// name only then; a failure removes it. Each level keeps two of its rows
// to halve and one band of tile rows to cut. Every level's tile format is
// decided before any file is made; never returns on failure.
void write_pyramid(image_reader* reader, const cut_request& req, const cut_rectangle& rect);
