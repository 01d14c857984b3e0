// The image that an input becomes in another format, decided before a byte
// is written: every sample, bit of depth, alpha and colour kept, or the
// conversion refused, naming what it would lose.
#pragma once

#include <string>

#include "image.h"
#include "raw_rows.h"

struct image_conversion {
    image_info out; // the output's description, of the input's size
    // The rows pass in the file's own form (a PNG copied into PNG, keeping
    // its palette and colour key; a TIFF into TIFF, keeping its
    // photometric), not the PNM one.
    bool own_form = false;
    // A JPEG into JPEG without loss: its DCT blocks pass, not rows.
    bool blocks = false;
};

// How a JPEG output is asked for: quality 1 to 100 (-quality), or 0 where
// none was given (a JPEG input's blocks are then copied without loss,
// other inputs take 90); full_chroma (-subsample 444) or not (4:2:0), where
// subsample_given.
struct jpeg_wish {
    int quality = 0;
    bool subsample_given = false;
    bool full_chroma = false;
};

// The TIFF compression schemes that can be asked for, by name ("none",
// "packbits", "lzw", "deflate", "zstd", in any case): the Compression
// tag's value, or 0 for none of them.
int image_compression_named(const std::string& name);

// The input image in the format wanted: a raw PNM code (an exact widening:
// a bitmap may become gray or colour, gray colour), PAM_FORMAT,
// PNM_EXACT_FORMAT (the PNM or PAM type that holds the image), PNG_FORMAT,
// TIFF_FORMAT, or 0 for the input's own format. An image of the type
// wanted stays as it is, plain rows included. A TIFF output takes the
// compression scheme compress (a Compression value), or where it is 0 a
// TIFF input's own, and deflate with horizontal differencing for other
// inputs. A JPEG output of a JPEG input without a quality copies its
// blocks; with one, or of another input, it is encoded at the quality
// wished (90 where none is), gray staying gray, colour subsampled as
// wished, else as a JPEG input was, else 4:2:0. Never returns when the
// format cannot hold the image exactly (JPEG: gray, colour or CMYK at
// maxval 255, without alpha), or a TIFF's own compression would lose
// detail; where names the input in the message.
image_conversion image_convert_to(const image_info& in, int wanted, int compress,
                                  const jpeg_wish& jpeg, const std::string& where);

// The layout of the rows that a reader hands over for the conversion, and
// that of the rows its output holds.
raw_layout image_rows_layout(const image_info& in, const image_conversion& c);
raw_layout image_output_layout(const image_conversion& c);
