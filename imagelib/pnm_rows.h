// PNM rows: reading and writing one row of pixels, and the black pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "colour.h"
#include "pnm_header.h"

#include "rows.h"
#include "streams.h"

// Fills row[0, cols) with the next row of the image. Never returns when the
// file ends early, cannot be read or holds a sample above maxval.
void pnm_read_row(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format);

// Reads the next row and drops it, with every check that pnm_read_row
// makes: for rows that are not wanted, at the cost of the checks alone.
void pnm_skip_row(pm_stream* s, int cols, std::uint32_t maxval, int format);

// Writes row[0, cols); forceplain writes the plain variant of a raw format.
// Plain lines stay within 70 characters.
void pnm_write_row(pm_stream* s, const pixel* row, int cols, std::uint32_t maxval, int format,
                   int forceplain);

// The pixel that pnm_write_row writes as black.
pixel pnm_black_pixel(std::uint32_t maxval, int format);

// The samples of a padding pixel for the image, one a plane; for a bitmap,
// 0 for black and 1 for white, as in a pixel record. Without a colour:
// black, and transparent where the image has an alpha plane. With one: the
// colour scaled to the maxval (its luma in a gray image, white or black in
// a bitmap), opaque; transparent gives 0 in every plane. Never returns
// when the image's planes have no known colours (a PAM image of another
// tuple type, or none), or for transparent when it has no alpha plane;
// where names the image in those messages.
std::vector<std::uint32_t> pnm_padding_samples(const image_info& image, const pm_colour* colour,
                                               const std::string& where);
