// TIFF through libtiff: the facts of a TIFF page, its rows as PNM and PAM
// rows, and writing pages of rows.
//
// Rows come in one of two forms. The PNM form is the page as PNM and PAM
// hold it: 1-bit gray without alpha as a bitmap's packed bits (1 for
// black: a MinIsWhite page's bits as they stand, a MinIsBlack one's
// inverted); other gray as gray samples at maxval 2^bits - 1, MinIsWhite
// inverted so that 0 is black; RGB as a pixel map at 2^bits - 1; palette
// as red, green, blue at maxval 255 where every ColorMap entry is a
// multiple of 257 (the entry / 257), else 65535 (the entry); separated
// with four inks as PAM "CMYK"; YCbCr as libtiff converts it to RGB, 8
// bits; an alpha as stored, after the colour samples, as GRAYSCALE_ALPHA,
// RGB_ALPHA or CMYK_ALPHA; the samples of PAM's raw rows, one byte each up
// to maxval 255, else two, most significant first. The TIFF form is the
// page's own samples, for a copy that keeps them: every sample of a pixel
// (a palette index, MinIsWhite gray as stored, extra samples included) at
// maxval 2^bits - 1 in the same raw tuple layout, one byte a sample up to
// 8 bits, else two; a YCbCr page's TIFF form is its RGB one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "colour.h"
#include "image.h"
#include "streams.h"

// The first four bytes of a classic TIFF or a BigTIFF, of either byte order.
bool tiff_signature_at(const unsigned char* bytes);

// The page's samples as PNM or PAM holds them: format, maxval, depth and
// tuple type of an image_info (in the PNM form above).
void tiff_pnm_view(const tiff_facts& facts, image_info* image);

// The samples a pixel and the maxval of the TIFF form.
int tiff_form_depth(const tiff_facts& facts);
std::uint32_t tiff_form_maxval(const tiff_facts& facts);

// "tiles of 256 x 256, deflate with horizontal differencing, RGB, 8 bits a
// sample, little-endian BigTIFF": for -verbose.
std::string tiff_describe(const tiff_facts& facts);

// "GDAL_METADATA (42112), 50000": the private tags a cut drops, for
// -verbose; empty when there are none.
std::string tiff_dropped_tags(const tiff_facts& facts);

// ---- reading ----

struct tiff_reading; // libtiff's state, open on a stream across its pages

// Reads the next page of the TIFF file that s holds from its current
// position on (a regular file; from another stream it is refused, saying
// to give a file), and fills image (cols, rows, file = TIFF_FORMAT, the
// facts, and the PNM view). The first call opens the file, which stays
// open on the stream for the pages after (see tiff_next_page). libtiff's
// warnings go to standard error only when verbose. Never returns on a file
// that is not a TIFF, a bad one, or a page whose samples cannot be read
// exactly (floating-point or signed samples, other photometrics, an
// orientation other than top-left), naming the file, the tag and its
// value.
tiff_reading* tiff_read_start(pm_stream* s, image_info* image, bool verbose);

// Says which rows and columns the reading will be asked for, and in which
// form (pnm_form false: the TIFF form), before the first row. Never
// returns when the strips or the band of tiles that a row needs cannot be
// had in memory, naming their bytes.
void tiff_read_plan(tiff_reading* r, bool pnm_form, int first_row, int last_row, int first_col,
                    int last_col);

// Row y's columns first_col..last_col of the plan, y increasing, each
// planned row at most once. Only the strips or tiles that hold the plan's
// rows and columns are read; an uncompressed page is read by position,
// each row's span alone. Returns the bytes that hold them; the pixel
// first_col is pixel *offset of those bytes (not 0 for a bitmap whose
// columns start inside a byte). They stay valid until the next call.
// Never returns on bad or missing data, naming the file and the row.
const unsigned char* tiff_read_row(tiff_reading* r, int y, std::int64_t* offset);

// Ends the page: frees what its rows needed. The file stays open on s.
void tiff_read_end(tiff_reading* r);

// Whether the TIFF file open on s has a page after the one read last,
// which tiff_read_start then reads; false at the last page, and where the
// next page would be one already read (a loop of directories). Never
// returns on a bad directory.
bool tiff_next_page(pm_stream* s);

// Whether a TIFF file is open on s.
bool tiff_is_open(const pm_stream* s);

// Closes the TIFF file open on s, if any.
void tiff_read_close(pm_stream* s);

// ---- writing ----

// Returns when this build writes TIFF; never returns otherwise, saying so
// for what is named, before anything is written.
void tiff_check_writable(const std::string& what);

// Whether this build's libtiff encodes the compression scheme (the
// Compression tag's value) without loss.
bool tiff_encodes(int compression);

struct tiff_writing;

// Begins a page of cols x rows pixels of the facts' layout (compression,
// predictor, photometric, planes, bits, samples, tiles or strips, colour
// map, tags) on out, to be given rows in the TIFF form. level is the
// deflate or zstd level, 0 for the scheme's default. The page's pixel
// (0, 0) is the input's pixel (origin_col, origin_row), by which the
// GeoTIFF tags are moved. A file whose size may pass 4 GiB is a BigTIFF,
// as is any where the facts say so.
//
// With streamed (standard output, which cannot seek back), the page must
// be uncompressed and is written as it comes: the header and directory
// first, then the rows, in strips. Otherwise out is a regular file that
// libtiff writes, and a page begun on a stream that already holds a page
// (one that tiff_write_end finished) is the file's next page.
tiff_writing* tiff_write_start(pm_stream* out, int cols, int rows, const tiff_facts& facts,
                               int level, std::int64_t origin_col, std::int64_t origin_row,
                               bool streamed);

// Writes the next row: cols pixels in the TIFF form.
void tiff_write_row(tiff_writing* w, const unsigned char* row);

// Writes the rest of the page and its directory, and frees the writing
// (also when it fails, where pm_error throws). The file stays open on out
// for another page until tiff_write_close.
void tiff_write_end(tiff_writing* w);

// Frees the writing without finishing the page: where pm_error throws
// (the fuzzing build), after a failure inside tiff_write_row.
void tiff_write_free(tiff_writing* w);

// Closes the TIFF file written on out, if any, before out is closed.
void tiff_write_close(pm_stream* out);

// ---- padding ----

// The samples of a padding pixel in the TIFF form, one a sample, by the
// rule of pnm_padding_samples: without a colour 0 in every sample (black
// in MinIsBlack and RGB, white in MinIsWhite and separated, palette entry
// 0, transparent where there is alpha); with one, the colour in the page's
// photometric (gray inverted for MinIsWhite; the index of the palette
// entry of that colour), opaque, or transparent. Never returns when the
// palette has no entry of that colour, for a colour in a separated page,
// or for transparent in a page that has no alpha, naming the colour and
// where.
std::vector<std::uint32_t> tiff_padding_samples(const tiff_facts& facts, const pm_colour* colour,
                                                const std::string& where);
