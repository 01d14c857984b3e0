// Raw rows as bytes: spans of a row, bitmap shifts, padding runs, and
// positioned reads of only the rows and columns that a cut needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pnm_header.h"
#include "streams.h"

// How a raw row lies in bytes. A bitmap packs eight pixels a byte, the first
// in the high bit, and pads the row to a whole byte; other rows hold
// pixel_bytes bytes a pixel, samples of one byte or two (high byte first).
struct raw_layout {
    bool bits = false;
    std::size_t pixel_bytes = 0; // 0 for a bitmap
    std::size_t sample_bytes = 1;
    std::uint32_t maxval = 1;
    // The maxval does not fill the sample's bytes, so a sample may lie above
    // it and every sample must be looked at.
    bool checked = false;
};

// The layout of a raw PBM, PGM or PPM row (format RPBM, RPGM or RPPM).
raw_layout pnm_raw_layout(std::uint32_t maxval, int format);

// The layout of a row of depth samples a pixel, as in a PAM image.
raw_layout pnm_raw_tuple_layout(std::uint32_t maxval, int depth);

// The layout of the rows of a raw PNM or a PAM image.
raw_layout pnm_image_layout(const image_info& image);

// The bytes of a row of cols pixels. Never returns when they do not fit in
// memory's address range.
std::size_t pnm_raw_row_bytes(const raw_layout& f, std::int64_t cols);

// Reads the next row of cols pixels and returns its bytes, which stay valid
// until the stream is used again. Never returns when the file ends early,
// cannot be read, or (for a checked layout) holds a sample above maxval.
const unsigned char* pnm_read_raw_row(pm_stream* s, int cols, const raw_layout& f);

// Whether rows of cols pixels can be copied as they are: all but bitmap
// rows whose last byte holds unused bits, which are written as 0.
bool pnm_raw_rows_copy_as_they_are(const raw_layout& f, int cols);

// Reads the next rows of cols pixels, with the checks of pnm_read_raw_row:
// as many whole rows as the input's buffer holds, at least one and at most
// most, *n of them. Returns their bytes, which stay valid until the stream
// is used again.
const unsigned char* pnm_read_raw_rows(pm_stream* s, int cols, const raw_layout& f, int most,
                                       int* n);

// The padding pixel's bytes, repeated, ready to be copied out in runs; for
// a bitmap, one byte of all 1 bits (black) or all 0 bits (white).
struct raw_padding {
    std::vector<unsigned char> run;
};

// The run for a padding pixel of the given samples, one a plane, for rows
// that hold at most most_pixels padding pixels: none is built for rows
// without padding, and a long one is copied out several times. A bitmap
// takes one sample, 0 for black and 1 for white, as in a pixel record.
raw_padding pnm_raw_padding(const raw_layout& f, const std::uint32_t* samples,
                            std::int64_t most_pixels);

// Writes one row of left_pad padding pixels, then count pixels of src from
// its pixel first on, then right_pad padding pixels. A bitmap row's unused
// last bits are written as 0.
void pnm_write_raw_row(pm_stream* out, const raw_layout& f, const unsigned char* src,
                       std::int64_t first, std::int64_t count, std::int64_t left_pad,
                       std::int64_t right_pad, const raw_padding& pad);

// Writes a row of cols padding pixels.
void pnm_write_raw_padding(pm_stream* out, const raw_layout& f, std::int64_t cols,
                           const raw_padding& pad);

// Rows put together in memory, for outputs that take whole rows: padding
// pixels at..at + n - 1 of row; count pixels of src from its pixel first
// on, in the layout from, as pixels at.. of row in the layout to (the
// same, or an exact widening: a bitmap's to gray or colour samples of
// maxval 1, gray samples to colour, one sample of maxval 1 to a bitmap's
// bit); and a bitmap row's unused last bits cleared.
void pnm_pad_raw_span(unsigned char* row, const raw_layout& f, std::int64_t at, std::int64_t n,
                      const raw_padding& pad);
void pnm_convert_raw(const raw_layout& from, const unsigned char* src, std::int64_t first,
                     std::int64_t count, const raw_layout& to, unsigned char* row, std::int64_t at);
void pnm_end_raw_row(unsigned char* row, const raw_layout& f, std::int64_t cols);

// A raw image in a regular file, read by position: only the rows and
// columns that are asked for are read.
struct raw_file {
    pm_stream* s = nullptr;
    raw_layout f;
    std::int64_t data_start = 0; // the file offset of row 0
    std::size_t row_bytes = 0;
    std::vector<unsigned char> span; // the bytes last read
};

// Never returns when s is a regular file too short for all rows of the
// cols x rows image whose header it has just read, with the message that
// reading the rows one by one would give. A layout whose samples must be
// checked is left to that reading, which may find a sample above the
// maxval before the end.
void pnm_check_raw_size(pm_stream* s, const raw_layout& f, int cols, int rows);

// Whether the image in s can be read by position: s is a regular file and
// the layout leaves no sample to check, so that the rows it skips need not
// be read. When it can, fills file, having made sure from the file's size
// that all rows are there; never returns when they are not, with the
// message that reading the rows one by one would give.
bool pnm_open_raw_file(pm_stream* s, const raw_layout& f, int cols, int rows, raw_file* file);

// Whether reading span_rows rows of span_cols pixels each by position costs
// less than reading every row of a cols x rows image in turn: a positioned
// read costs a system call a row, about what copying 16 KiB does.
bool pnm_position_pays(const raw_layout& f, int cols, int rows, std::int64_t span_cols,
                       std::int64_t span_rows);

// Reads the pixels first_col to last_col of row y (inside the image) and
// returns the bytes that hold them; the pixel first_col is pixel *offset of
// those bytes (not 0 for a bitmap whose columns start inside a byte). Never
// returns when the file has shrunk and the row is no longer all there.
const unsigned char* pnm_pread_raw_span(raw_file* file, int y, std::int64_t first_col,
                                        std::int64_t last_col, std::int64_t* offset);

// Moves the stream past the image's rows, which were read by position, so
// that whatever follows the image is read next.
void pnm_skip_raw_file(raw_file* file, int rows);
