// PNM rows: reading and writing one row of pixels, and the black pixel.
#pragma once

#include <cstdint>

#include "rows.h"
#include "streams.h"

// Fills row[0, cols) with the next row of the image. Never returns when the
// file ends early, cannot be read or holds a sample above maxval.
void pnm_readpnmrow(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format);

// Reads the next row and drops it, with every check that pnm_readpnmrow
// makes: for rows that are not wanted, at the cost of the checks alone.
void pnm_skippnmrow(pm_stream* s, int cols, std::uint32_t maxval, int format);

// Writes row[0, cols); forceplain writes the plain variant of a raw format.
// Plain lines stay within 70 characters.
void pnm_writepnmrow(pm_stream* s, const pixel* row, int cols, std::uint32_t maxval, int format,
                     int forceplain);

// The pixel that pnm_writepnmrow writes as black.
pixel pnm_blackxel(std::uint32_t maxval, int format);
