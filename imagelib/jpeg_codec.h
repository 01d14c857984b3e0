// JPEG through libjpeg: the facts of a JPEG image, its rows decoded as PNM
// and PAM rows, writing an image of rows, and copying the DCT blocks of a
// rectangle into a JPEG without decoding them.
//
// Decoded rows are what libjpeg's default decoding gives (the integer
// inverse DCT, fancy upsampling), exactly: gray as PGM samples, YCbCr and
// RGB as a PPM's, CMYK and YCCK as PAM "CMYK" with Adobe's inverted
// convention undone (0 is no ink), all at maxval 255, one byte a sample.
// A cut decodes only the rows and the columns of blocks that it needs,
// with a block more on each side where upsampling reads its neighbours,
// so that its edges hold the pixels of a decoding of the whole image.
//
// A lossless copy moves the image's DCT blocks, quantised as they are,
// into a JPEG of the rectangle: its corner must lie on the image's grid of
// iMCUs (jpeg_facts' block_width x block_height pixels); its right and
// bottom edges may lie anywhere.
#pragma once

#include <cstdint>
#include <string>

#include "image.h"
#include "streams.h"

// The first three bytes of a JPEG file: SOI and the next marker's 0xFF.
bool jpeg_signature_at(const unsigned char* bytes);

// The image's samples as PNM or PAM holds them: format, maxval, depth and
// tuple type of an image_info (PGM, PPM or PAM CMYK, maxval 255).
void jpeg_pnm_view(const jpeg_facts& facts, image_info* image);

// "4:2:0 YCbCr, baseline, blocks of 16 x 16, restart every 2 MCUs, EXIF
// orientation 6 (not applied)": for -verbose.
std::string jpeg_describe(const jpeg_facts& facts);

// ---- reading ----

struct jpeg_reading; // libjpeg's state and the rows it needs

// Reads the markers of the next JPEG image of s up to its first scan (a
// regular file, a pipe: JPEG is read in order), and fills image (cols,
// rows, file = JPEG_FORMAT, the facts, and the PNM view). libjpeg's
// warnings go to standard error only when verbose. Never returns on a
// file that is not a JPEG, a bad one, or one that libjpeg cannot decode
// (12-bit samples, lossless JPEG), naming s.
jpeg_reading* jpeg_read_start(pm_stream* s, image_info* image, bool verbose);

// Says which rows and columns of decoded pixels will be asked for, before
// the first row. A progressive or multi-scan image is decoded into the
// coefficients of its rows down to three iMCU rows below the plan's last
// here, the rest of each scan skipped: never returns when their bytes
// cannot be had, naming them.
void jpeg_read_plan(jpeg_reading* r, int first_row, int last_row, int first_col, int last_col);

// Row y's columns first_col..last_col of the plan, y increasing, each
// planned row at most once: rows above are skipped (entropy-decoded only,
// where libjpeg can), and the pixel first_col is pixel *offset of the
// bytes returned, which stay valid until the next call. Never returns on
// bad data, or where the file ends before the data of a row that the plan
// needs, naming the file and the row.
const unsigned char* jpeg_read_row(jpeg_reading* r, int y, std::int64_t* offset);

// Reads past the rest of the image to its EOI, so that the stream stands
// at what follows (the next image of a stream), and frees the reading
// (also when it fails, where pm_error throws). Never returns on bad data
// or a file that ends first.
void jpeg_read_end(jpeg_reading* r);

// Frees the reading without reading further.
void jpeg_read_free(jpeg_reading* r);

// ---- writing decoded rows ----

// Returns when this build writes JPEG; never returns otherwise, saying so
// for what is named, before anything is written.
void jpeg_check_writable(const std::string& what);

struct jpeg_writing;

// Begins a baseline JPEG of cols x rows pixels on out, to be given rows in
// the PNM form of facts.components (1 gray, 3 RGB written as YCbCr, 4 PAM
// CMYK written with Adobe's inverted convention), at facts.quality
// (1 to 100), with every component's sampling factors as facts' h_samp
// and v_samp give them (the luma's 2 x 2 for 4:2:0, 1 x 1 for 4:4:4).
// libjpeg's standard Huffman tables, so that rows go out as they come.
jpeg_writing* jpeg_write_start(pm_stream* out, int cols, int rows, const jpeg_facts& facts);

// Writes the next row: cols pixels, one byte a sample.
void jpeg_write_row(jpeg_writing* w, const unsigned char* row);

// Writes the rest of the image and its EOI, and frees the writing (also
// when it fails, where pm_error throws).
void jpeg_write_end(jpeg_writing* w);

// Frees the writing without finishing it.
void jpeg_write_free(jpeg_writing* w);

// ---- copying DCT blocks ----

// The DCT blocks of one iMCU row, for the iMCU columns of a copy's plan:
// for each component c, v_samp[c] rows of blocks, each of
// mcu_cols x h_samp[c] blocks, one block 64 coefficients as they are
// quantised, in natural (not zigzag) order, block after block, row after
// row: component c's block (row i, column j) is
// blocks[c] + (i * mcu_cols * h_samp[c] + j) * 64. Blocks of an iMCU that
// lie past the image's edge hold what the file holds there (0 where it
// holds none).
struct jpeg_block_row {
    int mcu_cols = 0;
    const std::int16_t* blocks[4] = {nullptr, nullptr, nullptr, nullptr};
};

struct jpeg_copy_reading;

// Begins reading the DCT blocks, not pixels, of the iMCU rows first_mcu_row
// to last_mcu_row and columns first_mcu_col to last_mcu_col of the image
// that jpeg_read_start began (instead of jpeg_read_plan). A baseline image
// of one interleaved scan (or one component) is read as it comes, iMCU row
// by iMCU row, and the rows above entropy-decoded only; another (a
// progressive, arithmetic-coded or multi-scan one) is read whole into
// libjpeg's coefficients first: never returns when their bytes cannot be
// had, naming them.
jpeg_copy_reading* jpeg_copy_read_start(jpeg_reading* r, int first_mcu_row, int last_mcu_row,
                                        int first_mcu_col, int last_mcu_col);

// The blocks of iMCU row m of the plan, m increasing, each at most once.
// They stay valid until the next call. Never returns on bad data, or a
// file that ends before the row's data, naming the file and the row.
const jpeg_block_row& jpeg_copy_read_row(jpeg_copy_reading* c, int m);

// Ends the copy's reading. With through, reads past the rest of the image
// to its EOI first, so that the stream stands at what follows (never
// returns on bad data or a file that ends first). jpeg_read_free then
// frees the reading.
void jpeg_copy_read_end(jpeg_copy_reading* c, bool through);

struct jpeg_copy_writing;

// Begins a JPEG of cols x rows pixels on out made of the blocks of the
// image that r reads, to be given iMCU rows of them: the same components,
// sampling factors, quantisation tables, colour space and Adobe and JFIF
// markers, the markers that the image holds for EXIF, ICC profiles, XMP
// and comments, and its baseline, progressive or arithmetic coding. From
// a baseline image of one scan it is written as its rows come; from any
// other (progressive, arithmetic-coded or of several scans) it gathers its
// blocks and is written at the end, through libjpeg, a sequential image of
// several scans as a baseline one of one.
jpeg_copy_writing* jpeg_copy_write_start(pm_stream* out, const jpeg_reading* r, int cols,
                                         int rows);

// Writes the next iMCU row: row's columns first_mcu_col (counted from the
// start of row's columns) to first_mcu_col + the output's iMCU columns - 1.
void jpeg_copy_write_row(jpeg_copy_writing* w, const jpeg_block_row& row, int first_mcu_col);

// Writes the rest of the image and its EOI, and frees the writing (also
// when it fails, where pm_error throws).
void jpeg_copy_write_end(jpeg_copy_writing* w);

// Frees the writing without finishing it.
void jpeg_copy_write_free(jpeg_copy_writing* w);
