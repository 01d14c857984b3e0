// PAM (P7) headers: the fields, the tuple types, and reading and writing the header.
#pragma once

#include <cstdint>
#include <string>

#include "streams.h"

// The format code of a PAM image, as the PNM codes in pnm_header.h.
constexpr int PAM_FORMAT = 'P' << 8 | '7';

// The most planes a tuple may have here; the format itself sets no limit.
constexpr int pam_max_depth = 64;

// The most bytes of TUPLTYPE text a header may carry, joined, so that a
// hostile header cannot make the reader hold an unbounded string. Blanks at
// the end of a line count towards it, though they are dropped.
constexpr std::size_t pam_max_tupltype = 4096;

struct pam_header {
    int cols = 0;
    int rows = 0;
    int depth = 0;
    std::uint32_t maxval = 0;
    std::string tupltype; // the TUPLTYPE lines' text joined by single blanks; may be empty
};

// Reads the header lines that follow the magic number "P7", which the caller
// has consumed, up to and including the line end of ENDHDR, so that the
// next byte of s is the first of the raster; sets s->row to 0. Requires
// WIDTH and HEIGHT 1..2^31-1, DEPTH 1..pam_max_depth and MAXVAL 1..65535,
// each exactly once; a known tuple type must match the depth, and
// BLACKANDWHITE needs maxval 1. Never returns on a bad header.
void pam_read_header(pm_stream* s, pam_header* h);

// Writes "P7", WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE (only when h.tupltype
// is not empty) and ENDHDR, one a line. h.tupltype must hold no line end.
void pam_write_header(pm_stream* s, const pam_header& h);

// Whether the tuple type ends in "_ALPHA": then the last plane is opacity.
bool pam_has_alpha(const std::string& tupltype);

// What the colour planes of a tuple type stand for, for painting a colour
// into new pixels. They come first in the tuple, before any alpha plane.
enum class pam_planes {
    other,  // no type, or one this reader does not know: the planes mean nothing here
    bitmap, // BLACKANDWHITE(_ALPHA): one plane, 0 black and 1 white (the opposite of PBM)
    gray,   // GRAYSCALE(_ALPHA): one plane, 0 black
    rgb,    // RGB(_ALPHA): red, green and blue planes
};
pam_planes pam_colour_planes(const std::string& tupltype);
