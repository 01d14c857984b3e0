// Headers of every format: which one a stream holds, told by its first
// bytes, what follows an image, and the names by which formats are asked
// for.
#pragma once

#include <string>

#include "image.h"
#include "streams.h"

// PNG_FORMAT, TIFF_FORMAT or JPEG_FORMAT when the stream's next bytes
// begin a PNG, a TIFF or a JPEG file; otherwise 0, and the PNM and PAM
// header reader says what they
// are.
int image_file_format(pm_stream* s);

// After an image: skips white space and comments and tells whether
// anything follows, which must then be the next image's header; in a TIFF
// file, whether another page follows.
bool image_next(pm_stream* s);

// Writes the header of a cols x rows PNM or PAM image of the same format,
// maxval, depth and tuple type as image.
void image_write_header(pm_stream* s, const image_info& image, int cols, int rows);

// The output formats that can be asked for by name: the raw PNM codes,
// PAM_FORMAT, PNG_FORMAT, TIFF_FORMAT and JPEG_FORMAT, and the PNM or PAM type that
// holds an image exactly.
constexpr int PNM_EXACT_FORMAT = 'P' << 8 | 'N';

// The format a name gives ("pbm", "pgm", "ppm", "pnm", "pam", "png",
// "tiff" or "tif", "jpeg" or "jpg", in any case), or 0 for none of them.
int image_format_named(const std::string& name);

// The format that a file name's extension gives (".png", ".ppm", any
// case), or 0.
int image_format_of_name(const std::string& file_name);

// "PNG", "PPM", "PAM": how messages name a format.
const char* image_format_title(int format);
