// The row loop: one pass over the input that writes the rectangle, whole
// or as a grid of tiles.
//
// The loop walks the rows from the grid's first (which may lie above the
// image) to its last (which may lie below), leaping over those that neither
// the image nor a band holds, asks the reader once for each input row that
// a band takes, and hands every open band's writers their row: padding, or
// the row's columns for each piece. Where one output takes whole rows as
// the input holds them, they pass many at a time.
#include "write_cut.h"

#include <algorithm>
#include <deque>

namespace {

struct open_band_writers {
    std::int64_t band;
    cut_rows rows;
    std::vector<pm_stream*> streams; // one for each column piece
    std::vector<image_writer> writers;
};

// Where the loop stands: the column pieces, which every band shares (no
// more of them than files may be open), the bands that are open, and the
// next to come.
struct band_walk {
    const cut_grid* grid;
    cut_output* output;
    image_reader* reader;
    const cut_image_out* out;
    std::vector<cut_columns> columns;
    raw_padding pad;
    std::int64_t next = 0;
    std::deque<open_band_writers> open;
};

// The most padding pixels that a row of an output image holds: all of the
// widest piece where a band has rows of padding.
std::int64_t widest_padding(const cut_grid& grid, const std::vector<cut_columns>& columns)
{
    std::int64_t widest = 0;
    if (!grid_pads(grid))
        return 0;
    for (const cut_columns& c : columns)
        widest = std::max(widest, c.ncols);
    return widest;
}

// Opens the bands that start at row t.
void open_bands_at(band_walk* w, std::int64_t t)
{
    const tile_axis& bands = w->grid->tiles.rows;
    for (; w->next < bands.count && tile_start(bands, w->next) == t; ++w->next) {
        w->open.push_back(open_band_writers{w->next, band_of(*w->grid, w->next), {}, {}});
        open_band_writers& b = w->open.back();
        open_band(w->output, w->next, &b.streams);
        b.writers.resize(b.streams.size());
        for (std::size_t k = 0; k < b.streams.size(); ++k)
            writer_begin(&b.writers[k], b.streams[k], w->out->conversion.out,
                         int(w->columns[k].ncols), int(b.rows.last_row - b.rows.first_row + 1),
                         w->reader->form, w->out->level,
                         tile_start(w->grid->tiles.cols, std::int64_t(k)), b.rows.first_row);
    }
}

// Finishes the bands whose last row is t.
void finish_bands_at(band_walk* w, std::int64_t t)
{
    while (!w->open.empty() && w->open.front().rows.last_row == t) {
        open_band_writers& b = w->open.front();
        const bool last = b.band == w->grid->tiles.rows.count - 1;
        for (image_writer& writer : b.writers)
            writer_finish(&writer, writer_keeps_chunks(writer)
                                       ? reader_chunks_after(w->reader, last)
                                       : nullptr);
        finish_band(w->output, b.band, &b.streams);
        w->open.pop_front();
    }
}

bool takes_image_row(const cut_rows& r, std::int64_t t)
{
    return r.image_first_row <= t && t <= r.image_last_row;
}

bool any_takes_image_row(const band_walk& w, std::int64_t t)
{
    for (const open_band_writers& b : w.open)
        if (takes_image_row(b.rows, t))
            return true;
    return false;
}

// Hands every open band its row t: the span's columns, or padding where
// the band takes no image row there or the span is empty.
void write_row(band_walk* w, std::int64_t t, const row_span* span)
{
    for (open_band_writers& b : w->open) {
        const bool image_row = span && takes_image_row(b.rows, t);
        for (std::size_t k = 0; k < b.writers.size(); ++k) {
            const cut_columns& c = w->columns[k];
            if (!image_row || c.inside == 0)
                writer_pad_row(&b.writers[k], w->pad);
            else
                writer_row(&b.writers[k], span->bytes,
                           c.inside_first - w->reader->first_col + span->offset, c.inside,
                           c.left_pad, c.right_pad, w->pad);
        }
    }
}

// The columns that some piece takes from the image, first to last; first
// is past last when none does.
void inside_columns(const std::vector<cut_columns>& columns, std::int64_t* first,
                    std::int64_t* last)
{
    *first = INT64_MAX;
    *last = INT64_MIN;
    for (const cut_columns& c : columns)
        if (c.inside > 0) {
            *first = std::min(*first, c.inside_first);
            *last = std::max(*last, c.inside_first + c.inside - 1);
        }
}

// How many rows from t on the input may hand over at once: where the one
// output is the whole image unchanged and takes rows as they are, the
// rest of its rows; else one.
int rows_at_once(const band_walk& w, std::int64_t t)
{
    if (w.open.size() != 1 || w.columns.size() != 1 || w.grid->tiles.rows.count != 1)
        return 1;
    const cut_columns& c = w.columns.front();
    const open_band_writers& b = w.open.front();
    const int cols = w.grid->image_cols;
    if (c.inside != cols || c.ncols != cols || !writer_takes_rows(b.writers.front()))
        return 1;
    return int(std::min<std::int64_t>(b.rows.image_last_row - t + 1, INT32_MAX));
}

} // namespace

void write_cut(image_reader* reader, const cut_image_out& out, const cut_grid& grid,
               cut_output* output)
{
    band_walk w{.grid = &grid,
                .output = output,
                .reader = reader,
                .out = &out,
                .columns = {},
                .pad = {},
                .next = 0,
                .open = {}};
    for (std::int64_t k = 0; k < grid.tiles.cols.count; ++k)
        w.columns.push_back(column_piece(grid, k));
    std::int64_t span_first = 0, span_last = 0;
    inside_columns(w.columns, &span_first, &span_last);
    const std::int64_t first_row = band_of(grid, 0).image_first_row;
    const std::int64_t last_row = band_of(grid, grid.tiles.rows.count - 1).image_last_row;
    reader_plan(reader, out.conversion.own_form, first_row, last_row, span_first, span_last,
                std::max<std::int64_t>(last_row - first_row + 1, 0));
    w.pad = pnm_raw_padding(image_output_layout(out.conversion), out.padding.data(),
                            widest_padding(grid, w.columns));
    const int rows = grid.image_rows;
    std::int64_t done = 0;
    for (std::int64_t t = walk_first_row(grid); t <= walk_last_row(grid);
         t = walk_next_row(grid, t)) {
        open_bands_at(&w, t);
        const bool inside_image = t >= 0 && t < rows;
        if (inside_image && any_takes_image_row(w, t) && span_first <= span_last) {
            const row_span span = reader_rows(reader, t, rows_at_once(w, t));
            if (span.rows > 1) {
                writer_rows(&w.open.front().writers.front(), span.bytes, span.rows, span.stride);
                t += span.rows - 1;
                done += span.rows - 1;
            } else {
                write_row(&w, t, &span);
            }
        } else {
            if (inside_image)
                reader_pass(reader, t);
            write_row(&w, t, nullptr);
        }
        note_rows_done(output, ++done);
        finish_bands_at(&w, t);
    }
}

namespace {

// The band of writers that copy a band's blocks, one for each column
// piece.
struct open_block_band {
    std::int64_t band;
    std::int64_t last_mcu_row;
    std::vector<pm_stream*> streams;
    std::vector<image_writer> writers;
};

} // namespace

void write_block_cut(image_reader* reader, const cut_grid& grid, cut_output* output)
{
    const jpeg_facts& f = reader->image.jpeg;
    const std::int64_t bw = f.block_width, bh = f.block_height;
    std::vector<cut_columns> columns;
    for (std::int64_t k = 0; k < grid.tiles.cols.count; ++k)
        columns.push_back(column_piece(grid, k));
    std::int64_t span_first = 0, span_last = 0;
    inside_columns(columns, &span_first, &span_last);
    const tile_axis& bands = grid.tiles.rows;
    const std::int64_t first_mcu_row = band_of(grid, 0).first_row / bh;
    const std::int64_t last_mcu_row = band_of(grid, bands.count - 1).last_row / bh;
    reader_plan_blocks(reader, int(first_mcu_row), int(last_mcu_row), int(span_first / bw),
                       int(span_last / bw));
    std::deque<open_block_band> open;
    std::int64_t next = 0;
    for (std::int64_t m = first_mcu_row; m <= last_mcu_row; ++m) {
        for (; next < bands.count && tile_start(bands, next) / bh == m; ++next) {
            const cut_rows rows = band_of(grid, next);
            open.push_back(open_block_band{next, rows.last_row / bh, {}, {}});
            open_block_band& b = open.back();
            open_band(output, next, &b.streams);
            b.writers.resize(b.streams.size());
            for (std::size_t k = 0; k < b.streams.size(); ++k)
                writer_begin_blocks(&b.writers[k], b.streams[k], int(columns[k].ncols),
                                    int(rows.last_row - rows.first_row + 1), *reader);
        }
        const jpeg_block_row& row = reader_block_row(reader, int(m));
        for (open_block_band& b : open)
            for (std::size_t k = 0; k < b.writers.size(); ++k)
                writer_block_row(&b.writers[k], row,
                                 int(columns[k].inside_first / bw - span_first / bw));
        note_rows_done(output, std::min<std::int64_t>((m + 1) * bh, grid.image_rows));
        while (!open.empty() && open.front().last_mcu_row == m) {
            open_block_band& b = open.front();
            for (image_writer& writer : b.writers)
                writer_finish(&writer, nullptr);
            finish_band(output, b.band, &b.streams);
            open.pop_front();
        }
    }
    note_rows_done(output, walk_row_count(grid));
}
