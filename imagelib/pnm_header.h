// PNM headers: the six format codes, and reading and writing the header.
#pragma once

#include <cstdint>
#include <string>

#include "image.h"
#include "streams.h"

// A format code is the header's magic number, 'P' and a digit.
constexpr int PBM_FORMAT = 'P' << 8 | '1';  // plain bitmap
constexpr int PGM_FORMAT = 'P' << 8 | '2';  // plain gray map
constexpr int PPM_FORMAT = 'P' << 8 | '3';  // plain pixel map
constexpr int RPBM_FORMAT = 'P' << 8 | '4'; // raw bitmap
constexpr int RPGM_FORMAT = 'P' << 8 | '5'; // raw gray map
constexpr int RPPM_FORMAT = 'P' << 8 | '6'; // raw pixel map

inline bool pnm_is_plain(int format)
{
    return format <= PPM_FORMAT;
}
inline bool pnm_is_bitmap(int format)
{
    return format == PBM_FORMAT || format == RPBM_FORMAT;
}
inline int pnm_channels(int format)
{
    return format == PPM_FORMAT || format == RPPM_FORMAT ? 3 : 1;
}
inline int pnm_plain_format(int format)
{
    return pnm_is_plain(format) ? format : format - 3;
}

// Reads the header of a PBM, PGM, PPM or PAM image. Never returns on a bad
// header.
void pnm_read_header(pm_stream* s, image_info* image);

// Writes the header of a cols x rows image of the same format, maxval,
// depth and tuple type as image.
void pnm_write_header(pm_stream* s, const image_info& image, int cols, int rows);

// After an image: skips white space and comments and tells whether
// anything follows, which must then be the next image's header.
bool pnm_next_image(pm_stream* s);

// Writes the header of a cols x rows image; forceplain writes the plain
// variant of a raw format.
void pnm_write_pnm_header(pm_stream* s, int cols, int rows, std::uint32_t maxval, int format,
                          int forceplain);
