// The writer: an output image of any format, begun with its description,
// given its rows in the PNM and PAM raw layout, and finished.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "image_reader.h"
#include "raw_rows.h"
#include "rows.h"
#include "streams.h"

struct png_writing;
struct tiff_writing;
struct jpeg_writing;
struct jpeg_copy_writing;

struct image_writer {
    pm_stream* out = nullptr;
    const image_info* image = nullptr; // the output's description
    int cols = 0;
    raw_layout from; // the layout of the rows given
    raw_layout to;   // the layout of the rows that the output holds
    // Rows go out as they are given: a raw PNM or PAM output of the
    // layout of its rows.
    bool direct = false;
    // A row put together in the output's layout, and a plain row's pixels;
    // left untouched until rows come, as a header may claim rows wider than
    // memory while its file ends before the first.
    unsigned char* row = nullptr;
    std::size_t row_bytes = 0;
    pixel* pixels = nullptr;
    png_writing* png = nullptr;
    tiff_writing* tiff = nullptr;
    jpeg_writing* jpeg = nullptr;
    jpeg_copy_writing* blocks = nullptr;
};

// Begins a cols x rows image of the description's format on out, to be
// given rows in the layout from, at a deflate level where the format
// compresses. Its pixel (0, 0) is the input's pixel (origin_col,
// origin_row), which moves the places that a GeoTIFF gives. image must
// outlive the writer.
void writer_begin(image_writer* w, pm_stream* out, const image_info& image, int cols, int rows,
                  const raw_layout& from, int level, std::int64_t origin_col,
                  std::int64_t origin_row);

// Has a PNG's rows go out with no filter (png_write_unfiltered); before the
// first row. The other formats have no row filters.
void writer_unfiltered(image_writer* w);

// Begins a cols x rows JPEG on out made of the DCT blocks that reader
// hands over (reader_plan_blocks), copied without loss, to be given iMCU
// rows with writer_block_row.
void writer_begin_blocks(image_writer* w, pm_stream* out, int cols, int rows,
                         const image_reader& reader);

// Writes the next iMCU row of blocks: row's iMCU columns from first on.
void writer_block_row(image_writer* w, const jpeg_block_row& row, int first);

// Whether whole rows can be handed over many at a time, as the input
// holds them.
bool writer_takes_rows(const image_writer& w);

// Writes one row: left_pad padding pixels, count pixels of src from its
// pixel first on, and right_pad padding pixels. The padding is in the
// output's layout (pnm_raw_padding of it).
void writer_row(image_writer* w, const unsigned char* src, std::int64_t first, std::int64_t count,
                std::int64_t left_pad, std::int64_t right_pad, const raw_padding& pad);

// Writes a row of padding.
void writer_pad_row(image_writer* w, const raw_padding& pad);

// Writes n whole rows, each stride bytes on from the one before; only
// where writer_takes_rows says so.
void writer_rows(image_writer* w, const unsigned char* rows, int n, std::size_t stride);

// Whether the output keeps the chunks of a PNG input that come after its
// image data.
bool writer_keeps_chunks(const image_writer& w);

// Finishes the image: a PNG's rest of data, the chunks after (where after
// is not null) and its end; a TIFF's page, in a file that stays open for
// more pages; a JPEG's rest and its end.
void writer_finish(image_writer* w, const std::vector<png_chunk>* after);

// Ends the file that out holds before out is closed: a TIFF's pages.
void writer_end_file(pm_stream* out);
