// The writer: an output image of any format, begun with its description,
// given its rows in the PNM and PAM raw layout, and finished.
#include "image_writer.h"

#include "image_header.h"
#include "jpeg_codec.h"
#include "pnm_header.h"
#include "pnm_rows.h"
#include "png_codec.h"
#include "raw_samples.h"
#include "tiff_codec.h"

namespace {

bool same_layout(const raw_layout& a, const raw_layout& b)
{
    // When these agree, a row's bytes can go out without conversion, which writer_begin uses to
    // choose the direct way.
    return a.bits == b.bits && a.pixel_bytes == b.pixel_bytes && a.sample_bytes == b.sample_bytes;
}

// Hands the row put together in w->row to the output.
void emit_row(image_writer* w)
{
    // Expects w->row to hold a whole row in the layout w->to, padded and ended, as writer_row and
    // writer_pad_row leave it.
    const image_info& image = *w->image;
    switch (image.file) {
    case PNG_FORMAT:
        png_write_row(w->png, w->row);
        return;
    case TIFF_FORMAT:
        tiff_write_row(w->tiff, w->row);
        return;
    case JPEG_FORMAT:
        jpeg_write_row(w->jpeg, w->row);
        return;
    case PBM_FORMAT:
    case PGM_FORMAT:
    case PPM_FORMAT: {
        // Plain output is written from pixels, so the raw row is first unpacked into w->pixels,
        // which writer_begin allocates for these formats alone.
        const std::size_t n = std::size_t(w->cols);
        if (w->to.bits)
            unpack_bits(w->row, w->pixels, n);
        else if (w->to.sample_bytes == 1)
            unpack_bytes(w->row, w->pixels, n, image.depth);
        else
            unpack_words(w->row, w->pixels, n, image.depth);
        pnm_write_row(w->out, w->pixels, w->cols, image.maxval, image.format, 0);
        return;
    }
    default:
        // Raw PNM and PAM rows come here when the input's layout differs from the output's;
        // otherwise they are written directly and w->row does not exist.
        pm_write(w->out, w->row, w->row_bytes);
        return;
    }
}

} // namespace

void writer_begin(image_writer* w, pm_stream* out, const image_info& image, int cols, int rows,
                  const raw_layout& from, int level, std::int64_t origin_col,
                  std::int64_t origin_row)
{
    w->out = out;
    // Only the address is kept, and later calls read the description through it, so image must
    // live until the writer is finished. The row buffers are not reset here: the writer must be
    // new or have been through writer_finish, which leaves them null.
    w->image = &image;
    w->cols = cols;
    w->from = from;
    w->png = nullptr;
    w->tiff = nullptr;
    w->jpeg = nullptr;
    w->blocks = nullptr;
    switch (image.file) {
    case PNG_FORMAT:
        w->to = pnm_raw_tuple_layout(png_form_maxval(image.png), png_form_depth(image.png));
        w->png = png_write_start(out, cols, rows, image.png, level);
        break;
    case TIFF_FORMAT: {
        // libtiff writes a regular file by position; standard output, a
        // named pipe or a device takes a TIFF as it comes.
        std::int64_t size = 0;
        // Standard output counts as streamed even when it is redirected to a regular file.
        const bool streamed = out == pm_stdout() || !pm_is_regular_file(out, &size);
        w->to = pnm_raw_tuple_layout(tiff_form_maxval(image.tiff), tiff_form_depth(image.tiff));
        w->tiff = tiff_write_start(out, cols, rows, image.tiff, level, origin_col, origin_row,
                                   streamed);
        break;
    }
    case JPEG_FORMAT:
        w->to = pnm_image_layout(image);
        w->jpeg = jpeg_write_start(out, cols, rows, image.jpeg);
        break;
    default:
        w->to = pnm_image_layout(image);
        // The header goes out at once, so rows can follow it straight away.
        image_write_header(out, image, cols, rows);
        break;
    }
    const bool pnm =
        image.file != PNG_FORMAT && image.file != TIFF_FORMAT && image.file != JPEG_FORMAT;
    const bool plain = pnm && pnm_is_plain(image.file);
    // A raw PNM or PAM output in the input's own layout takes its rows without a buffer. The same
    // rows bound for PNG, TIFF, JPEG or plain text still go through w->row, since their writers
    // take a whole row put together.
    w->direct = same_layout(from, w->to) && pnm && !plain;
    // The larger first, so that a row too wide for memory is refused as a
    // row of pixels, whatever the smaller would have got.
    if (plain)
        w->pixels = static_cast<pixel*>(pm_allocrow(cols, sizeof(pixel)));
    if (!w->direct) {
        // For bits the size is given as a count of bytes, since a pixel is less than one;
        // otherwise as cols pixels of pixel_bytes each, so 100 columns of 3 bytes make 300.
        w->row_bytes = pnm_raw_row_bytes(w->to, cols);
        w->row = static_cast<unsigned char*>(w->to.bits ? pm_allocrow(int(w->row_bytes), 1)
                                                        : pm_allocrow(cols, w->to.pixel_bytes));
    }
}

void writer_unfiltered(image_writer* w)
{
    // Does nothing for other formats. It needs the PNG that writer_begin starts, so it must come
    // after that call.
    if (w->png)
        png_write_unfiltered(w->png);
}

// The writer borrows the reader's description and its open JPEG, so it must be begun before
// reader_end. Neither layout nor row buffer is set up, so such a writer takes writer_block_row and
// none of the calls for pixel rows.
void writer_begin_blocks(image_writer* w, pm_stream* out, int cols, int rows,
                         const image_reader& reader)
{
    w->out = out;
    w->image = &reader.image;
    w->cols = cols;
    w->png = nullptr;
    w->tiff = nullptr;
    w->jpeg = nullptr;
    // Makes writer_takes_rows answer no without looking at w->to, which is not set here.
    w->direct = false;
    w->blocks = jpeg_copy_write_start(out, reader.jpeg, cols, rows);
}

void writer_block_row(image_writer* w, const jpeg_block_row& row, int first)
{
    jpeg_copy_write_row(w->blocks, row, first);
}

bool writer_takes_rows(const image_writer& w)
{
    return w.direct && pnm_raw_rows_copy_as_they_are(w.to, w.cols);
}

// Pixels first to first + count - 1 of src land after left_pad pixels of padding, and the three
// widths must add up to cols. With cols 10, left_pad 2, count 5 and right_pad 3, padding fills
// pixels 0 and 1, the image 2 to 6, and padding 7 to 9.
void writer_row(image_writer* w, const unsigned char* src, std::int64_t first, std::int64_t count,
                std::int64_t left_pad, std::int64_t right_pad, const raw_padding& pad)
{
    if (w->direct) {
        pnm_write_raw_row(w->out, w->to, src, first, count, left_pad, right_pad, pad);
        return;
    }
    unsigned char* row = w->row;
    pnm_pad_raw_span(row, w->to, 0, left_pad, pad);
    pnm_convert_raw(w->from, src, first, count, w->to, row, left_pad);
    pnm_pad_raw_span(row, w->to, left_pad + count, right_pad, pad);
    // Ends the row only once all its pixels are in place, and before it is handed on.
    pnm_end_raw_row(row, w->to, w->cols);
    emit_row(w);
}

// A row with no input behind it, such as one above or below the image: padding across the whole
// width, sent the same way as writer_row's.
void writer_pad_row(image_writer* w, const raw_padding& pad)
{
    if (w->direct) {
        pnm_write_raw_padding(w->out, w->to, w->cols, pad);
        return;
    }
    pnm_pad_raw_span(w->row, w->to, 0, w->cols, pad);
    pnm_end_raw_row(w->row, w->to, w->cols);
    emit_row(w);
}

// Does not check w->direct itself, so ask writer_takes_rows first. The count is widened before
// multiplying, so a large block of rows does not overflow an int.
void writer_rows(image_writer* w, const unsigned char* rows, int n, std::size_t stride)
{
    // Only a direct writer of the image's whole width takes rows, so they
    // lie side by side as it writes them.
    pm_write(w->out, rows, std::size_t(n) * stride);
}

bool writer_keeps_chunks(const image_writer& w)
{
    return w.image->file == PNG_FORMAT;
}

// At most one of the four codecs is open, and a raw or plain PNM has none, its rows being out
// already. Each pointer is cleared once ended, so a second call ends nothing twice.
void writer_finish(image_writer* w, const std::vector<png_chunk>* after)
{
    if (w->png) {
        // Without chunks to copy, the PNG is ended with an empty list.
        png_write_end(w->png, after ? *after : std::vector<png_chunk>{});
        w->png = nullptr;
    }
    if (w->tiff) {
        tiff_write_end(w->tiff);
        w->tiff = nullptr;
    }
    if (w->jpeg) {
        jpeg_write_end(w->jpeg);
        w->jpeg = nullptr;
    }
    if (w->blocks) {
        jpeg_copy_write_end(w->blocks);
        w->blocks = nullptr;
    }
    pm_freerow(w->row);
    pm_freerow(w->pixels);
    w->row = nullptr;
    w->pixels = nullptr;
}

// Apart from writer_finish so that one TIFF file can take several pages; call it after the last.
void writer_end_file(pm_stream* out)
{
    tiff_write_close(out);
}
