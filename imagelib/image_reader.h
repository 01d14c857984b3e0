// The reader: an image of any format, its description, and its rows as
// spans of the PNM and PAM raw layout, in increasing order.
//
// How the rows are had is the reader's business: a raw image in a regular
// file is read by position, only the rows and columns asked for; a stream
// is read row by row; plain rows are turned from text into the raw layout;
// a PNG is decoded; a TIFF page's strips or tiles are read by position,
// only those that the rows and columns asked for lie in; a JPEG decodes
// only the rows down to the last asked for, and their columns' blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "raw_rows.h"
#include "rows.h"
#include "streams.h"

struct png_reading;
struct tiff_reading;
struct jpeg_reading;
struct jpeg_copy_reading;
struct jpeg_block_row;

struct image_reader {
    pm_stream* in = nullptr;
    image_info image;
    bool verbose = false;
    raw_layout form;            // the layout of the rows handed over
    std::int64_t next = 0;      // the next row that the input holds
    std::int64_t first_col = 0; // the plan's columns
    std::int64_t last_col = -1;
    // A raw PNM or PAM image in a regular file, read by position.
    bool positioned = false;
    raw_file raw;
    // Plain rows, read as pixels and laid out as raw ones; allocated as
    // they are used, untouched, for a header may claim more than a short
    // file holds.
    pixel* pixels = nullptr;
    unsigned char* plain_row = nullptr;
    png_reading* png = nullptr;
    tiff_reading* tiff = nullptr;
    jpeg_reading* jpeg = nullptr;
    jpeg_copy_reading* blocks = nullptr; // a JPEG's DCT blocks, copied
};

// Reads the next image's header from in, whatever its format, which its
// first bytes tell (or the next page of the TIFF file open on in). verbose
// lets the format's libraries warn. Never returns on a bad header.
void reader_start(image_reader* r, pm_stream* in, bool verbose);

// Never returns when the input is a regular file too short for the rows
// its header declares, where that shows from its size alone.
void reader_check_size(image_reader* r);

// Says which rows (first_row to last_row) and columns of the image will be
// asked for, in which layout: own_form for a PNG's or a TIFF's own
// samples (their forms in png_codec.h and tiff_codec.h), else the PNM one
// of the image's description. rows is how many rows will be asked
// for among those.
void reader_plan(image_reader* r, bool own_form, std::int64_t first_row, std::int64_t last_row,
                 std::int64_t first_col, std::int64_t last_col, std::int64_t rows);

// Says that a JPEG's DCT blocks will be asked for, not its pixels (a copy
// without loss): the iMCU rows first_row to last_row and iMCU columns
// first_col to last_col (in jpeg_facts' blocks of block_width x
// block_height pixels). Never returns where the image's blocks cannot be
// had in memory, naming their bytes.
void reader_plan_blocks(image_reader* r, int first_row, int last_row, int first_col,
                        int last_col);

// The blocks of iMCU row m of the plan, m increasing, each at most once;
// they stay valid until the reader is used again.
const jpeg_block_row& reader_block_row(image_reader* r, int m);

// Rows y on of the plan's columns: the bytes of row y, in which the plan's
// first column is pixel offset; where rows > 1 the next rows follow, each
// stride bytes on (rows beyond the first are handed over only when most
// allows and the plan's columns are the whole width). They stay valid
// until the reader is used again.
struct row_span {
    const unsigned char* bytes = nullptr;
    std::int64_t offset = 0;
    int rows = 1;
    std::size_t stride = 0;
};
row_span reader_rows(image_reader* r, std::int64_t y, int most);

// Row y is one that nothing takes: it is read (and checked) where the
// format reads every row in turn, and otherwise left.
void reader_pass(image_reader* r, std::int64_t y);

// The chunks of a PNG that come after its image data, or none. From a
// stream that is not a regular file they can be had only once no row is
// wanted any more (last is true).
const std::vector<png_chunk>* reader_chunks_after(image_reader* r, bool last);

// Ends the image. With through, reads past it to whatever follows (the
// next image of a stream; a TIFF file stays open for its next page).
void reader_end(image_reader* r, bool through);

// Ends the file that in holds once its images are read: a TIFF's pages.
void reader_end_file(pm_stream* in);
