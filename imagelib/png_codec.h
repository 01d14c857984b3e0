// PNG through libpng: the facts of a PNG image, its rows as PNM and PAM
// rows, and writing an image of rows.
//
// Rows come in one of two forms. The PNM form is the image as PNM and PAM
// hold it: 1-bit gray as a bitmap's packed bits (1 for black); other gray
// as gray samples at maxval 2^depth - 1; RGB as a pixel map; palette as
// red, green, blue (and alpha where tRNS makes some entry less than
// opaque) at maxval 255; gray and RGB with alpha, or with a tRNS key
// (alpha 0 where the key matches, maxval elsewhere), as GRAYSCALE_ALPHA and
// RGB_ALPHA; the samples of PAM's raw rows, one byte each up to maxval 255,
// else two, most significant first. The PNG form is the file's own
// samples, for a copy that keeps them: a palette index, or the gray, RGB
// and alpha channels, one byte a sample (unpacked) for depths up to 8, two
// for 16, most significant first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "colour.h"
#include "image.h"
#include "streams.h"

// The signature's eight bytes; the file format's first bytes are its own.
bool png_signature_at(const unsigned char* bytes);

// The image's samples as PNM or PAM holds them: format, maxval, depth and
// tuple type of an image_info (in the PNM form above).
void png_pnm_view(const png_facts& facts, image_info* image);

// The samples a pixel and the maxval of the PNG form: png_form_depth and
// png_form_maxval in image.h.

// "RGB, 8 bits a sample", "palette of 15 colours, 4 bits a pixel,
// interlaced": for -verbose.
std::string png_describe(const png_facts& facts);

// ---- reading ----

struct png_reading; // libpng's state and the rows it needs

// Reads the signature and the chunks up to the image data from s, and
// fills image (cols, rows, file = PNG_FORMAT, the facts, and the PNM view).
// libpng's warnings go to standard error only when verbose. Never returns
// on a file that is not a PNG image, or a bad one, naming s.
png_reading* png_read_start(pm_stream* s, image_info* image, bool verbose);

// Says which rows and columns the reading will be asked for, and in which
// form (pnm_form false: the PNG form), before the first row. Rows of an
// interlaced image are gathered pass by pass, the rectangle's pixels only:
// never returns when their bytes cannot be had, naming them.
void png_read_plan(png_reading* r, bool pnm_form, int first_row, int last_row, int first_col,
                   int last_col);

// Row y's columns first_col..last_col of the plan, y increasing, each
// planned row at most once; rows skipped are decoded and dropped. Returns
// the bytes that hold them; the pixel first_col is pixel *offset of those
// bytes (not 0 for a bitmap whose columns start inside a byte). They stay
// valid until the next call. Never returns on bad or missing data, naming
// the file and the row.
const unsigned char* png_read_row(png_reading* r, int y, std::int64_t* offset);

// The kept chunks after the image data, which image's facts lack until
// then. From a regular file they are found by position, the stream left
// where it was, before or after any row; from another stream the rest of
// the image data is read past (not inflated), so no row may be asked for
// after. Never returns on a bad chunk.
const std::vector<png_chunk>& png_chunks_after(png_reading* r);

// Reads past the rest of the image to the end of IEND (the image data not
// inflated once no row is wanted), so that the stream stands at what
// follows, and frees the reading (also when it fails, where pm_error
// throws). A regular file's image data left is stepped over by position,
// unread, and its CRCs unchecked; from another stream it is read and
// checked. Never returns on a bad chunk or a file that ends before IEND.
void png_read_end(png_reading* r);

// Frees the reading without reading further.
void png_read_free(png_reading* r);

// ---- writing ----

// Returns when this build writes PNG; never returns otherwise, saying so
// for what is named, before anything is written.
void png_check_writable(const std::string& what);

struct png_writing;

// Writes the signature, IHDR, and the facts' palette, tRNS and chunks
// that stand before the image data, of a cols x rows image that is not
// interlaced, compressed at the deflate level (0 to 9).
png_writing* png_write_start(pm_stream* out, int cols, int rows, const png_facts& facts, int level);

// Has the rows go out with no filter, rather than with the filters that
// the first rows choose; before the first row. For a pyramid's tiles.
void png_write_unfiltered(png_writing* w);

// Writes the next row: cols pixels in the PNG form.
void png_write_row(png_writing* w, const unsigned char* row);

// Writes the rest of the image data, the chunks that stand after it and
// IEND, and frees the writing (also when it fails, where pm_error throws).
void png_write_end(png_writing* w, const std::vector<png_chunk>& after);

// Frees the writing without finishing the file: where pm_error throws (the
// fuzzing build), after a failure inside png_write_row.
void png_write_free(png_writing* w);

// ---- padding ----

// The samples of a padding pixel in the PNG form, one a sample, by the rule
// of pnm_padding_samples: without a colour 0 in every sample (black, and
// transparent where the image has alpha or a tRNS key, which is then the
// key); with one, the colour at the image's depth, opaque, or transparent.
// In a palette image that is the index of the entry of that colour (alpha
// included), which is added to facts' palette (and alphas) where it has
// none and the palette has room. Never returns when it has no room, or for
// transparent in an image that has no alpha, naming the colour and where.
std::vector<std::uint32_t> png_padding_samples(png_facts* facts, const pm_colour* colour,
                                               const std::string& where);
