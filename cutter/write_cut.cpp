// The row loop: one pass over the input that writes the rectangle.
#include "write_cut.h"

#include <algorithm>

#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/raw_rows.h"

namespace {

// How each row of the rectangle is made: padding rows above and below the
// image; inside it, left_pad padding pixels, the image's columns
// inside_first to inside_first + inside - 1, and right_pad padding pixels.
// Edges are in 64 bits: with -pad they may lie anywhere in 32 bits, and
// their differences with the image's edges need not fit there.
struct cut_plan {
    std::int64_t ncols;
    std::int64_t nrows;
    std::int64_t rows_above; // padding rows before the image's first
    std::int64_t rows_below; // padding rows after the image's last
    std::int64_t image_first_row;
    std::int64_t image_last_row; // image_first_row - 1 when the rectangle has no image row
    std::int64_t left_pad;
    std::int64_t inside_first;
    std::int64_t inside;
    std::int64_t right_pad;
};

cut_plan plan_cut(const image_info& image, const cut_rectangle& r)
{
    cut_plan p{};
    const std::int64_t first_col = r.first_col, last_col = r.last_col;
    const std::int64_t first_row = r.first_row, last_row = r.last_row;
    p.ncols = last_col - first_col + 1;
    p.nrows = last_row - first_row + 1;
    p.image_first_row = std::clamp<std::int64_t>(first_row, 0, image.rows);
    p.image_last_row = std::clamp<std::int64_t>(last_row, -1, image.rows - 1);
    p.image_last_row = std::max(p.image_last_row, p.image_first_row - 1);
    p.rows_above = std::clamp<std::int64_t>(-first_row, 0, p.nrows);
    p.rows_below = p.nrows - p.rows_above - (p.image_last_row - p.image_first_row + 1);
    p.inside_first = std::max<std::int64_t>(first_col, 0);
    const std::int64_t inside_last = std::min<std::int64_t>(last_col, image.cols - 1);
    p.inside = std::max<std::int64_t>(inside_last - p.inside_first + 1, 0);
    p.left_pad = std::clamp<std::int64_t>(-first_col, 0, p.ncols);
    p.right_pad = p.ncols - p.left_pad - p.inside;
    return p;
}

// ---- raw rows, as bytes ----

void write_raw_padding_rows(pm_stream* out, const raw_layout& f, const cut_plan& p,
                            std::int64_t count, const raw_padding& pad)
{
    for (std::int64_t i = 0; i < count; ++i)
        pnm_writerawpadrow(out, f, p.ncols, pad);
}

// Reads every row in turn, the input's own order, and writes those of the
// rectangle.
void cut_raw_stream(pm_stream* in, pm_stream* out, const image_info& image, const raw_layout& f,
                    const cut_plan& p, const raw_padding& pad)
{
    // Whole rows unchanged go out as the input holds them, many at a time.
    if (p.inside == image.cols && p.ncols == image.cols &&
        pnm_raw_rows_copy_as_they_are(f, image.cols)) {
        for (int y = 0; y < image.rows;) {
            if (y < p.image_first_row || y > p.image_last_row) {
                pnm_readrawrow(in, image.cols, f);
                ++y;
                continue;
            }
            y += pnm_copyrawrows(in, out, image.cols, f, int(p.image_last_row - y + 1));
        }
        return;
    }
    for (int y = 0; y < image.rows; ++y) {
        const unsigned char* row = pnm_readrawrow(in, image.cols, f);
        if (y < p.image_first_row || y > p.image_last_row)
            continue;
        if (p.inside == 0)
            pnm_writerawpadrow(out, f, p.ncols, pad);
        else
            pnm_writerawrow(out, f, row, p.inside_first, p.inside, p.left_pad, p.right_pad, pad);
    }
}

// Reads only the rectangle's part of the file.
void cut_raw_file(raw_file* file, pm_stream* out, const raw_layout& f, const cut_plan& p,
                  const raw_padding& pad)
{
    for (std::int64_t y = p.image_first_row; y <= p.image_last_row; ++y) {
        if (p.inside == 0) {
            pnm_writerawpadrow(out, f, p.ncols, pad);
            continue;
        }
        std::int64_t offset = 0;
        const unsigned char* span = pnm_preadrawspan(file, int(y), p.inside_first,
                                                     p.inside_first + p.inside - 1, &offset);
        pnm_writerawrow(out, f, span, offset, p.inside, p.left_pad, p.right_pad, pad);
    }
}

void cut_raw(pm_stream* in, pm_stream* out, const image_info& image, const cut_plan& p,
             pixel padding_pixel)
{
    const raw_layout f = pnm_raw_layout(image.maxval, image.format);
    const raw_padding pad = pnm_raw_padding(f, pixel_samples(&padding_pixel));
    raw_file file;
    // A whole row span gains nothing from positioned reads; the check of
    // the file's size still comes first.
    const bool positioned = pnm_open_raw_file(in, f, image.cols, image.rows, &file) &&
                            (p.inside < image.cols || p.image_last_row - p.image_first_row + 1 < image.rows);
    pnm_writepnminit(out, int(p.ncols), int(p.nrows), image.maxval, image.format, 0);
    write_raw_padding_rows(out, f, p, p.rows_above, pad);
    if (positioned)
        cut_raw_file(&file, out, f, p, pad);
    else
        cut_raw_stream(in, out, image, f, p, pad);
    write_raw_padding_rows(out, f, p, p.rows_below, pad);
}

// ---- plain rows, as pixels ----

void write_padding_rows(pm_stream* out, const image_info& image, pixel* cut_row,
                        std::int64_t ncols, std::int64_t count, pixel padding_pixel)
{
    if (count <= 0)
        return;
    std::fill(cut_row, cut_row + ncols, padding_pixel);
    for (std::int64_t i = 0; i < count; ++i)
        pnm_writepnmrow(out, cut_row, int(ncols), image.maxval, image.format, 0);
}

void cut_pixels(pm_stream* in, pm_stream* out, const image_info& image, const cut_plan& p,
                pixel padding_pixel)
{
    auto* source_row = static_cast<pixel*>(pm_allocrow(image.cols, sizeof(pixel)));
    auto* cut_row = static_cast<pixel*>(pm_allocrow(int(p.ncols), sizeof(pixel)));
    pnm_writepnminit(out, int(p.ncols), int(p.nrows), image.maxval, image.format, 0);
    write_padding_rows(out, image, cut_row, p.ncols, p.rows_above, padding_pixel);

    std::fill(cut_row, cut_row + p.left_pad, padding_pixel);
    std::fill(cut_row + p.left_pad + p.inside, cut_row + p.ncols, padding_pixel);
    // Without padding columns the rectangle's pixels already lie side by
    // side in source_row, and are written from there.
    const bool unpadded = p.inside == p.ncols;
    for (int y = 0; y < image.rows; ++y) {
        if (y < p.image_first_row || y > p.image_last_row) {
            pnm_skippnmrow(in, image.cols, image.maxval, image.format);
            continue;
        }
        pnm_readpnmrow(in, source_row, image.cols, image.maxval, image.format);
        if (unpadded) {
            pnm_writepnmrow(out, source_row + p.inside_first, int(p.ncols), image.maxval,
                            image.format, 0);
            continue;
        }
        std::copy_n(source_row + p.inside_first, p.inside, cut_row + p.left_pad);
        pnm_writepnmrow(out, cut_row, int(p.ncols), image.maxval, image.format, 0);
    }

    write_padding_rows(out, image, cut_row, p.ncols, p.rows_below, padding_pixel);
    pm_freerow(cut_row);
    pm_freerow(source_row);
}

} // namespace

void write_cut(pm_stream* input, const image_info& image, const cut_rectangle& r,
               pixel padding_pixel)
{
    const cut_plan p = plan_cut(image, r);
    if (pnm_is_plain(image.format))
        cut_pixels(input, pm_stdout(), image, p, padding_pixel);
    else
        cut_raw(input, pm_stdout(), image, p, padding_pixel);
}
