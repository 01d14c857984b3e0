// The reader: an image of any format, its description, and its rows as
// spans of the PNM and PAM raw layout, in increasing order.
#include "image_reader.h"

#include "image_header.h"
#include "jpeg_codec.h"
#include "pnm_header.h"
#include "pnm_rows.h"
#include "png_codec.h"
#include "raw_samples.h"
#include "tiff_codec.h"

namespace {

// Whatever is not PNG, TIFF or JPEG counts as PNM or PAM here, so a format added to reader_start
// must be named here too, or its rows would be read by the PNM code.
bool pnm_file(const image_reader& r)
{
    return r.image.file != PNG_FORMAT && r.image.file != TIFF_FORMAT &&
           r.image.file != JPEG_FORMAT;
}

bool plain(const image_reader& r)
{
    return pnm_file(r) && pnm_is_plain(r.image.file);
}

// The raw layout of the plain row just read into r->pixels.
const unsigned char* lay_out_plain(image_reader* r)
{
    // The packing chosen must agree with r->form, which reader_plan sets and by which it sizes
    // plain_row: bits for a bitmap, else one byte a sample, else words.
    const raw_layout& f = r->form;
    const std::size_t n = std::size_t(r->image.cols);
    if (f.bits)
        pack_bits(r->pixels, r->plain_row, n);
    else if (f.sample_bytes == 1)
        pack_bytes(r->pixels, r->plain_row, n, r->image.depth);
    else
        pack_words(r->pixels, r->plain_row, n, r->image.depth);
    return r->plain_row;
}

// Reads (and checks) the rows of a stream up to y, which are not wanted.
void pass_to(image_reader* r, std::int64_t y)
{
    // Stops before row y: with next at 2 and y at 5, rows 2, 3 and 4 are read and next becomes 5.
    // Where next is already y or more nothing is read, for a stream cannot go back; this is why
    // rows must be asked for in increasing order.
    const image_info& image = r->image;
    for (; r->next < y; ++r->next) {
        if (plain(*r))
            pnm_skip_row(r->in, image.cols, image.maxval, image.format);
        else
            pnm_read_raw_row(r->in, image.cols, r->form);
    }
}

row_span pnm_rows(image_reader* r, std::int64_t y, int most)
{
    row_span span;
    // Reading by position leaves r->next alone, so rows that nobody wants need no passing. The
    // span keeps its default of one row.
    if (r->positioned) {
        span.bytes = pnm_pread_raw_span(&r->raw, int(y), r->first_col, r->last_col, &span.offset);
        return span;
    }
    pass_to(r, y);
    const image_info& image = r->image;
    // The whole width is read from a stream whatever columns are planned, so the plan's first
    // column lies first_col pixels into the row.
    span.offset = r->first_col;
    span.stride = pnm_raw_row_bytes(r->form, image.cols);
    if (plain(*r)) {
        pnm_read_row(r->in, r->pixels, image.cols, image.maxval, image.format);
        span.bytes = lay_out_plain(r);
    } else if (most > 1 && r->first_col == 0 && r->last_col == image.cols - 1) {
        // The call sets span.rows to the number of rows it hands over, which the caller must go by
        // rather than by most.
        span.bytes = pnm_read_raw_rows(r->in, image.cols, r->form, most, &span.rows);
    } else {
        span.bytes = pnm_read_raw_row(r->in, image.cols, r->form);
    }
    // Counts all the rows just taken from the stream: 4 rows got at y = 10 make row 14 the next.
    r->next = y + span.rows;
    return span;
}

} // namespace

void reader_start(image_reader* r, pm_stream* in, bool verbose)
{
    r->in = in;
    r->verbose = verbose;
    // A reader may serve several images in turn, so what the last one left is cleared. The row
    // count begins anew, and a stale blocks pointer would make reader_end take the wrong branch
    // for a JPEG.
    r->next = 0;
    r->positioned = false;
    r->png = nullptr;
    r->tiff = nullptr;
    r->jpeg = nullptr;
    r->blocks = nullptr;
    r->pixels = nullptr;
    r->plain_row = nullptr;
    // The open TIFF is asked about first, because its next page is found through the open file and
    // not by signature bytes at the stream's position.
    switch (tiff_is_open(in) ? TIFF_FORMAT : image_file_format(in)) {
    case PNG_FORMAT:
        r->png = png_read_start(in, &r->image, verbose);
        break;
    case TIFF_FORMAT:
        r->tiff = tiff_read_start(in, &r->image, verbose);
        break;
    case JPEG_FORMAT:
        r->jpeg = jpeg_read_start(in, &r->image, verbose);
        break;
    default:
        pnm_read_header(in, &r->image);
        break;
    }
}

void reader_check_size(image_reader* r)
{
    const image_info& image = r->image;
    // Plain images are left out: their samples are text of varying length, so the header does not
    // fix how many bytes the rows take.
    if (pnm_file(*r) && !pnm_is_plain(image.file))
        pnm_check_raw_size(r->in, pnm_image_layout(image), image.cols, image.rows);
}

// Sets r->form for every format, even when the range is empty (first above last). In that case no
// decoder is given a plan, so no row may be asked for afterwards.
void reader_plan(image_reader* r, bool own_form, std::int64_t first_row, std::int64_t last_row,
                 std::int64_t first_col, std::int64_t last_col, std::int64_t rows)
{
    const image_info& image = r->image;
    r->first_col = first_col;
    r->last_col = last_col;
    const bool wanted = first_row <= last_row && first_col <= last_col;
    if (image.file == PNG_FORMAT) {
        r->form = own_form
                      ? pnm_raw_tuple_layout(png_form_maxval(image.png), png_form_depth(image.png))
                      : pnm_image_layout(image);
        if (wanted)
            png_read_plan(r->png, !own_form, int(first_row), int(last_row), int(first_col),
                          int(last_col));
        return;
    }
    if (image.file == TIFF_FORMAT) {
        r->form = own_form ? pnm_raw_tuple_layout(tiff_form_maxval(image.tiff),
                                                  tiff_form_depth(image.tiff))
                           : pnm_image_layout(image);
        if (wanted)
            tiff_read_plan(r->tiff, !own_form, int(first_row), int(last_row), int(first_col),
                           int(last_col));
        return;
    }
    if (image.file == JPEG_FORMAT) {
        r->form = pnm_image_layout(image);
        // With own_form no row plan is made for a JPEG, since its blocks are planned by
        // reader_plan_blocks instead.
        if (wanted && !own_form)
            jpeg_read_plan(r->jpeg, int(first_row), int(last_row), int(first_col),
                           int(last_col));
        return;
    }
    r->form = pnm_image_layout(image);
    if (pnm_is_plain(image.file)) {
        r->pixels = static_cast<pixel*>(pm_allocrow(image.cols, sizeof(pixel)));
        // A bitmap row is allocated in bytes, eight pixels to each, rounded up: 10 columns take
        // (10 + 7) / 8 = 2. The sum is made in 64 bits, as cols + 7 could overflow an int.
        r->plain_row = static_cast<unsigned char*>(
            r->form.bits ? pm_allocrow(int((std::int64_t(image.cols) + 7) / 8), 1)
                         : pm_allocrow(image.cols, r->form.pixel_bytes));
        return;
    }
    // Tested from left to right: whether reading by position pays is asked only once the file has
    // opened for it and some row is wanted. If any test fails, the rows are read in turn from
    // r->in.
    r->positioned =
        pnm_open_raw_file(r->in, r->form, image.cols, image.rows, &r->raw) && wanted &&
        pnm_position_pays(r->form, image.cols, image.rows, last_col - first_col + 1, rows);
}

row_span reader_rows(image_reader* r, std::int64_t y, int most)
{
    // PNG, TIFF and JPEG give a single row whatever most allows, so rows stays 1 and stride 0.
    row_span span;
    switch (r->image.file) {
    case PNG_FORMAT:
        span.bytes = png_read_row(r->png, int(y), &span.offset);
        return span;
    case TIFF_FORMAT:
        span.bytes = tiff_read_row(r->tiff, int(y), &span.offset);
        return span;
    case JPEG_FORMAT:
        span.bytes = jpeg_read_row(r->jpeg, int(y), &span.offset);
        return span;
    default:
        return pnm_rows(r, y, most);
    }
}

void reader_plan_blocks(image_reader* r, int first_row, int last_row, int first_col,
                        int last_col)
{
    // From here on r->blocks is set, by which reader_end knows that blocks and not rows were read.
    r->blocks = jpeg_copy_read_start(r->jpeg, first_row, last_row, first_col, last_col);
}

const jpeg_block_row& reader_block_row(image_reader* r, int m)
{
    return jpeg_copy_read_row(r->blocks, m);
}

void reader_pass(image_reader* r, std::int64_t y)
{
    // pass_to stops before the row it is given, hence y + 1: with next at 6 and y at 7, rows 6 and
    // 7 are read and next becomes 8.
    if (pnm_file(*r) && !r->positioned)
        pass_to(r, y + 1);
}

const std::vector<png_chunk>* reader_chunks_after(image_reader* r, bool last)
{
    if (r->image.file != PNG_FORMAT)
        return nullptr;
    std::int64_t size = 0;
    // Only the answer matters here; the size is filled in because the call asks for it.
    if (!last && !pm_is_regular_file(r->in, &size))
        return nullptr;
    return &png_chunks_after(r->png);
}

// For PNM and PAM images through is not consulted: rows not yet read in turn stay in the stream,
// so a caller going on to the next image must first pass them with reader_pass.
void reader_end(image_reader* r, bool through)
{
    if (r->image.file == PNG_FORMAT) {
        if (through)
            png_read_end(r->png);
        else
            png_read_free(r->png);
        r->png = nullptr;
        return;
    }
    if (r->image.file == TIFF_FORMAT) {
        tiff_read_end(r->tiff);
        r->tiff = nullptr;
        return;
    }
    if (r->image.file == JPEG_FORMAT) {
        // The block reading was started from r->jpeg, so it is ended first. It takes care of
        // through, which leaves the JPEG reading merely to be freed.
        if (r->blocks) {
            jpeg_copy_read_end(r->blocks, through);
            jpeg_read_free(r->jpeg);
        } else if (through) {
            jpeg_read_end(r->jpeg);
        } else {
            jpeg_read_free(r->jpeg);
        }
        r->jpeg = nullptr;
        r->blocks = nullptr;
        return;
    }
    // Rows read by position were not taken from the stream in turn, so all the image's rows are
    // skipped at once.
    if (r->positioned)
        pnm_skip_raw_file(&r->raw, r->image.rows);
    // These are allocated for plain images and null for others. Clearing them afterwards keeps a
    // second call from freeing them twice.
    pm_freerow(r->pixels);
    pm_freerow(r->plain_row);
    r->pixels = nullptr;
    r->plain_row = nullptr;
}

void reader_end_file(pm_stream* in)
{
    // Separate from reader_end because a TIFF stays open from page to page; call it after the last
    // image of the file.
    tiff_read_close(in);
}
