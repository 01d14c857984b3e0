// The row loop: one pass over the input that writes the rectangle, whole
// or as a grid of tiles.
//
// The loop walks the rows from the grid's first (which may lie above the
// image) to its last (which may lie below), leaping over those that neither
// the image nor a band holds, reads each input row once as it passes, and
// hands every open band its row: padding, or the row's columns for each
// piece. Raw rows go as bytes; plain ones as pixels.
#include "write_cut.h"

#include <algorithm>
#include <deque>

#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/raw_rows.h"

namespace {

struct open_band_streams {
    std::int64_t band;
    cut_rows rows;
    std::vector<pm_stream*> streams; // one for each column piece
};

// Where the loop stands: the column pieces, which every band shares (no
// more of them than files may be open), the bands that are open, and the
// next to come.
struct band_walk {
    const cut_grid* grid;
    cut_output* output;
    const image_info* image;
    std::vector<cut_columns> columns;
    std::int64_t next = 0;
    std::deque<open_band_streams> open;
};

band_walk start_walk(const cut_grid& grid, cut_output* output, const image_info& image)
{
    band_walk w{.grid = &grid, .output = output, .image = &image, .columns = {}, .next = 0,
                .open = {}};
    for (std::int64_t k = 0; k < grid.tiles.cols.count; ++k)
        w.columns.push_back(column_piece(grid, k));
    return w;
}

// Opens the bands that start at row t.
void open_bands_at(band_walk* w, std::int64_t t)
{
    const tile_axis& bands = w->grid->tiles.rows;
    for (; w->next < bands.count && tile_start(bands, w->next) == t; ++w->next) {
        open_band_streams b{w->next, band_of(*w->grid, w->next), {}};
        open_band(w->output, w->next, &b.streams);
        for (std::size_t k = 0; k < b.streams.size(); ++k)
            pnm_writeimageinit(b.streams[k], *w->image, int(w->columns[k].ncols),
                               int(b.rows.last_row - b.rows.first_row + 1));
        w->open.push_back(std::move(b));
    }
}

// Finishes the bands whose last row is t.
void finish_bands_at(band_walk* w, std::int64_t t)
{
    while (!w->open.empty() && w->open.front().rows.last_row == t) {
        finish_band(w->output, w->open.front().band, &w->open.front().streams);
        w->open.pop_front();
    }
}

bool takes_image_row(const cut_rows& r, std::int64_t t)
{
    return r.image_first_row <= t && t <= r.image_last_row;
}

bool any_takes_image_row(const band_walk& w, std::int64_t t)
{
    for (const open_band_streams& b : w.open)
        if (takes_image_row(b.rows, t))
            return true;
    return false;
}

// The most padding pixels that a row of an output image holds: all of the
// widest piece where a band has rows of padding, else the widest margin.
std::int64_t widest_padding(const band_walk& w)
{
    std::int64_t widest = 0;
    if (!grid_pads(*w.grid))
        return 0;
    for (const cut_columns& c : w.columns)
        widest = std::max(widest, c.ncols);
    return widest;
}

// ---- raw rows, as bytes ----

// The image's part of the row that the walk is at, or nullptr for rows that
// are not read: image column x is pixel x - base_col of bytes.
struct raw_row {
    const unsigned char* bytes = nullptr;
    std::int64_t base_col = 0;
};

void write_raw_row(const band_walk& w, std::int64_t t, const raw_layout& f, const raw_row& row,
                   const raw_padding& pad)
{
    for (const open_band_streams& b : w.open) {
        const bool image_row = takes_image_row(b.rows, t);
        for (std::size_t k = 0; k < b.streams.size(); ++k) {
            const cut_columns& c = w.columns[k];
            if (!image_row || c.inside == 0)
                pnm_writerawpadrow(b.streams[k], f, c.ncols, pad);
            else
                pnm_writerawrow(b.streams[k], f, row.bytes, c.inside_first - row.base_col, c.inside,
                                c.left_pad, c.right_pad, pad);
        }
    }
}

// The columns that some piece takes from the image, first to last; first
// is past last when none does.
void inside_columns(const band_walk& w, std::int64_t* first, std::int64_t* last)
{
    *first = INT64_MAX;
    *last = INT64_MIN;
    for (const cut_columns& c : w.columns)
        if (c.inside > 0) {
            *first = std::min(*first, c.inside_first);
            *last = std::max(*last, c.inside_first + c.inside - 1);
        }
}

// Whether the grid is the whole image unchanged, whose rows can pass many at
// a time, as the input holds them.
bool copies_whole_rows(const band_walk& w, const raw_layout& f)
{
    const cut_columns& c = w.columns.front();
    return w.columns.size() == 1 && w.grid->tiles.rows.count == 1 && c.inside == w.image->cols &&
           c.ncols == w.image->cols && pnm_raw_rows_copy_as_they_are(f, w.image->cols);
}

void cut_raw(pm_stream* in, band_walk* w, const std::vector<std::uint32_t>& padding)
{
    const cut_grid& g = *w->grid;
    const image_info& image = *w->image;
    const raw_layout f = pnm_image_layout(image);
    const raw_padding pad = pnm_raw_padding(f, padding.data(), widest_padding(*w));
    std::int64_t span_first = 0, span_last = 0;
    inside_columns(*w, &span_first, &span_last);
    const std::int64_t span_rows = std::max<std::int64_t>(
        band_of(g, g.tiles.rows.count - 1).image_last_row - band_of(g, 0).image_first_row + 1, 0);
    raw_file file;
    const bool positioned =
        pnm_open_raw_file(in, f, image.cols, image.rows, &file) && span_first <= span_last &&
        pnm_position_pays(f, image.cols, image.rows, span_last - span_first + 1, span_rows);
    const bool bulk = !positioned && copies_whole_rows(*w, f);
    std::int64_t done = 0;
    for (std::int64_t t = walk_first_row(g); t <= walk_last_row(g); t = walk_next_row(g, t)) {
        open_bands_at(w, t);
        raw_row row;
        const bool inside_image = t >= 0 && t < image.rows;
        const bool wanted = inside_image && any_takes_image_row(*w, t) && span_first <= span_last;
        if (bulk && wanted) {
            // One band, all image rows: copy as many as the input holds.
            const cut_rows& r = w->open.front().rows;
            pm_stream* out = w->open.front().streams.front();
            const int copied = pnm_copyrawrows(in, out, image.cols, f, int(r.image_last_row - t + 1));
            t += copied - 1;
            done += copied - 1;
        } else if (wanted && positioned) {
            row.bytes = pnm_preadrawspan(&file, int(t), span_first, span_last, &row.base_col);
            row.base_col = span_first - row.base_col;
            write_raw_row(*w, t, f, row, pad);
        } else {
            if (inside_image && !positioned)
                row.bytes = pnm_readrawrow(in, image.cols, f);
            write_raw_row(*w, t, f, row, pad);
        }
        note_rows_done(w->output, ++done);
        finish_bands_at(w, t);
    }
    if (positioned)
        pnm_skip_raw_file(&file, image.rows);
}

// ---- plain rows, as pixels ----

void write_pixel_row(const band_walk& w, std::int64_t t, const pixel* source_row, pixel* cut_row,
                     pixel padding_pixel)
{
    const image_info& image = *w.image;
    for (const open_band_streams& b : w.open) {
        const bool image_row = takes_image_row(b.rows, t);
        for (std::size_t k = 0; k < b.streams.size(); ++k) {
            const cut_columns& c = w.columns[k];
            const int ncols = int(c.ncols);
            // Without padding the pixels already lie side by side in
            // source_row, and are written from there.
            if (image_row && c.inside == c.ncols) {
                pnm_writepnmrow(b.streams[k], source_row + c.inside_first, ncols, image.maxval,
                                image.format, 0);
                continue;
            }
            std::fill(cut_row, cut_row + ncols, padding_pixel);
            if (image_row)
                std::copy_n(source_row + c.inside_first, c.inside, cut_row + c.left_pad);
            pnm_writepnmrow(b.streams[k], cut_row, ncols, image.maxval, image.format, 0);
        }
    }
}

void cut_pixels(pm_stream* in, band_walk* w, const std::vector<std::uint32_t>& padding)
{
    const image_info& image = *w->image;
    const pixel padding_pixel = pnm_samples_pixel(padding);
    std::int64_t widest = 0;
    for (const cut_columns& c : w->columns)
        widest = std::max(widest, c.ncols);
    auto* source_row = static_cast<pixel*>(pm_allocrow(image.cols, sizeof(pixel)));
    auto* cut_row = static_cast<pixel*>(pm_allocrow(int(widest), sizeof(pixel)));
    const cut_grid& g = *w->grid;
    std::int64_t done = 0;
    for (std::int64_t t = walk_first_row(g); t <= walk_last_row(g); t = walk_next_row(g, t)) {
        open_bands_at(w, t);
        if (t >= 0 && t < image.rows) {
            if (any_takes_image_row(*w, t))
                pnm_readpnmrow(in, source_row, image.cols, image.maxval, image.format);
            else
                pnm_skippnmrow(in, image.cols, image.maxval, image.format);
        }
        write_pixel_row(*w, t, source_row, cut_row, padding_pixel);
        note_rows_done(w->output, ++done);
        finish_bands_at(w, t);
    }
    pm_freerow(cut_row);
    pm_freerow(source_row);
}

} // namespace

void check_input_size(pm_stream* input, const image_info& image)
{
    if (!pnm_is_plain(image.format))
        pnm_check_raw_size(input, pnm_image_layout(image), image.cols, image.rows);
}

void write_cut(pm_stream* input, const image_info& image, const cut_grid& grid,
               const std::vector<std::uint32_t>& padding, cut_output* output)
{
    band_walk w = start_walk(grid, output, image);
    if (pnm_is_plain(image.format))
        cut_pixels(input, &w, padding);
    else
        cut_raw(input, &w, padding);
}
