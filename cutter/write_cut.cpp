// The row loop: one pass over the input that writes the rectangle.
#include "write_cut.h"

#include <algorithm>

#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"

namespace {

void write_padding_rows(pm_stream* out, const image_info& image, pixel* cut_row, int ncols,
                        std::int64_t count, pixel padding_pixel)
{
    if (count <= 0)
        return;
    std::fill(cut_row, cut_row + ncols, padding_pixel);
    for (std::int64_t i = 0; i < count; ++i)
        pnm_writepnmrow(out, cut_row, ncols, image.maxval, image.format, 0);
}

} // namespace

void write_cut(pm_stream* input, const image_info& image, const cut_rectangle& r,
               pixel padding_pixel, pixel* source_row)
{
    pm_stream* out = pm_stdout();
    // Edges in 64 bits: with -pad they may lie anywhere in 32 bits, and
    // their differences with the image's edges need not fit there.
    const std::int64_t first_col = r.first_col, last_col = r.last_col;
    const std::int64_t first_row = r.first_row, last_row = r.last_row;
    const int ncols = int(last_col - first_col + 1);
    const int nrows = int(last_row - first_row + 1);
    auto* cut_row = static_cast<pixel*>(pm_allocrow(ncols, sizeof(pixel)));

    pnm_writepnminit(out, ncols, nrows, image.maxval, image.format, 0);

    // Rows above the image.
    write_padding_rows(out, image, cut_row, ncols,
                       std::min<std::int64_t>(last_row, -1) - first_row + 1, padding_pixel);

    // The columns of cut_row: padding left of the image, the image's own
    // pixels, padding right of it.
    const std::int64_t inside_first = std::max<std::int64_t>(first_col, 0);
    const std::int64_t inside_last = std::min<std::int64_t>(last_col, image.cols - 1);
    const std::int64_t left_pad = std::clamp<std::int64_t>(-first_col, 0, ncols);
    const std::int64_t inside = std::max<std::int64_t>(inside_last - inside_first + 1, 0);
    std::fill(cut_row, cut_row + left_pad, padding_pixel);
    std::fill(cut_row + left_pad + inside, cut_row + ncols, padding_pixel);

    // Without padding columns the rectangle's pixels already lie side by
    // side in source_row, and are written from there.
    const bool unpadded = inside == ncols;
    for (int y = 0; y < image.rows; ++y) {
        if (y < first_row || y > last_row) {
            pnm_skippnmrow(input, image.cols, image.maxval, image.format);
            continue;
        }
        pnm_readpnmrow(input, source_row, image.cols, image.maxval, image.format);
        if (unpadded) {
            pnm_writepnmrow(out, source_row + inside_first, ncols, image.maxval, image.format, 0);
            continue;
        }
        if (inside > 0)
            std::copy_n(source_row + inside_first, inside, cut_row + left_pad);
        pnm_writepnmrow(out, cut_row, ncols, image.maxval, image.format, 0);
    }

    // Rows below the image.
    write_padding_rows(out, image, cut_row, ncols,
                       last_row - std::max<std::int64_t>(first_row, image.rows) + 1, padding_pixel);

    pm_freerow(cut_row);
}
