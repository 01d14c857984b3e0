// The image that an input becomes in another format, decided before a byte
// is written: every sample, bit of depth, alpha and colour kept, or the
// conversion refused, naming what it would lose.
#pragma once

#include <string>

#include "image.h"
#include "raw_rows.h"

struct image_conversion {
    image_info out; // the output's description, of the input's size
    // The rows pass in the PNG form (a PNG copied into PNG, keeping its
    // palette and colour key), not the PNM one.
    bool png_form = false;
};

// The input image in the format wanted: a raw PNM code (an exact widening:
// a bitmap may become gray or colour, gray colour), PAM_FORMAT,
// PNM_EXACT_FORMAT (the PNM or PAM type that holds the image), PNG_FORMAT,
// or 0 for the input's own format. An image of the type wanted stays as it
// is, plain rows included. Never returns when the format cannot hold the
// image exactly; where names the input in the message.
image_conversion image_convert_to(const image_info& in, int wanted, const std::string& where);

// The layout of the rows that a reader hands over for the conversion, and
// that of the rows its output holds.
raw_layout image_rows_layout(const image_info& in, const image_conversion& c);
raw_layout image_output_layout(const image_conversion& c);
