// Raw rows as bytes: spans of a row, bitmap shifts, padding runs, and
// positioned reads of only the rows and columns that a cut needs.
//
// The rows that a cut keeps go from the input's buffer to the output's as
// bytes; only a bitmap whose columns start inside a byte is shifted. Every
// check of the pixel road stays: the same messages for a short file and for
// a sample above the maxval, anywhere in the row.
#include "raw_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "messages.h"
#include "pam_header.h"
#include "raw_samples.h"

namespace {

// The least number of bytes in a padding run; rows are padded in copies of
// it, so that a wide padding costs few calls.
constexpr std::size_t padding_run_bytes = 4096;

// The row comes in as an argument because the callers count differently: the sequential readers
// pass the stream's counter, the size check the first row that does not fit, the positioned read
// its own y.
[[noreturn]] void ended_early(const pm_stream* s, int row)
{
    pm_error("Unexpected end of file in row %d of %s.", row, s->name.c_str());
}

// Scans a whole row through first_above, which returns n when no sample is too high. y is separate
// from s->row because pnm_read_raw_rows checks rows before the counter moves.
void check_samples(const pm_stream* s, int y, const unsigned char* row, std::size_t row_bytes,
                   const raw_layout& f)
{
    const std::size_t n = row_bytes / f.sample_bytes;
    const std::size_t bad = first_above(row, n, f.sample_bytes, f.maxval);
    if (bad == n)
        return;
    // bad counts samples, not pixels or bytes. In a row of three two-byte samples a pixel, bad = 7
    // lies at byte 14, and 7 / 3 names column 2.
    const unsigned char* at = row + bad * f.sample_bytes;
    const std::string value = std::to_string(f.sample_bytes == 1 ? at[0] : at[0] << 8 | at[1]);
    const std::size_t samples_a_pixel = f.pixel_bytes / f.sample_bytes;
    pm_error("Sample value %s in row %d, column %zu of %s is above the maxval %u.", value.c_str(),
             y, bad / samples_a_pixel, s->name.c_str(), f.maxval);
}

inline unsigned bit_at(const unsigned char* p, std::uint64_t i)
{
    // Bit 0 is the high bit of the first byte: for i = 10 this takes p[1] and shifts it right by
    // 5.
    return (p[i >> 3] >> (7 - (i & 7))) & 1u;
}

inline void set_bit(unsigned char* p, std::uint64_t i, unsigned v)
{
    const auto mask = static_cast<unsigned char>(0x80u >> (i & 7));
    p[i >> 3] = static_cast<unsigned char>(v ? p[i >> 3] | mask : p[i >> 3] & ~mask);
}

// Copies n bits of src from bit s on into dst from bit d on, leaving dst's
// other bits as they are. Between a few single bits at either end, whole
// bytes are put together from two source bytes by one constant shift.
void copy_bits(const unsigned char* src, std::uint64_t s, unsigned char* dst, std::uint64_t d,
               std::uint64_t n)
{
    // Single bits until d reaches a byte boundary, so that the middle part stores whole bytes of
    // dst. With d = 5 that is three bits, or fewer when n runs out first.
    for (; n > 0 && (d & 7) != 0; ++s, ++d, --n)
        set_bit(dst, d, bit_at(src, s));
    const std::uint64_t whole = n / 8;
    const unsigned char* from = src + (s >> 3);
    unsigned char* to = dst + (d >> 3);
    const unsigned shift = unsigned(s & 7);
    std::uint64_t k = 0;
    // With both sides aligned the bytes go over unchanged, and k = whole makes the two shifting
    // loops below do nothing. Those loops also read the source byte after the current one, which
    // may not exist when shift is 0.
    if (shift == 0) {
        std::memcpy(to, from, whole);
        k = whole;
    }
    // Eight bytes at a time as one big-endian word, whose high bit is the
    // first pixel; then the rest a byte at a time.
    for (; k + 8 < whole; k += 8)
        pm_store_be64(to + k, pm_load_be64(from + k) << shift | from[k + 8] >> (8 - shift));
    // With shift = 3 a byte is the low five bits of from[k] and the high three of from[k + 1]. As
    // shift is not 0 here, the last byte read always holds bits that belong to the copy.
    for (; k < whole; ++k)
        to[k] = static_cast<unsigned char>(from[k] << shift | from[k + 1] >> (8 - shift));
    s += 8 * whole;
    d += 8 * whole;
    // At most seven bits are left; they go one by one so that the rest of dst's last byte keeps
    // its value.
    for (n -= 8 * whole; n > 0; ++s, ++d, --n)
        set_bit(dst, d, bit_at(src, s));
}

// The run holds whole pixels and n is a whole number of pixels, so each piece starts on a pixel
// boundary. An empty run goes only with n = 0, since otherwise n would never shrink.
void write_padding_bytes(pm_stream* out, std::size_t n, const raw_padding& pad)
{
    while (n > 0) {
        const std::size_t k = std::min(n, pad.run.size());
        pm_write(out, pad.run.data(), k);
        n -= k;
    }
}

// A bitmap row: padding bits, count bits of src from bit first on, padding
// bits, put together in the output buffer.
void write_bit_row(pm_stream* out, const unsigned char* src, std::int64_t first, std::int64_t count,
                   std::int64_t left_pad, std::int64_t right_pad, const raw_padding& pad)
{
    const std::uint64_t cols = std::uint64_t(left_pad + count + right_pad);
    const std::size_t bytes = std::size_t((cols + 7) / 8);
    unsigned char* row = pm_space(out, bytes);
    // The whole row starts as padding and the image's bits are then laid over it, so neither
    // padding side needs bit arithmetic of its own.
    std::memset(row, pad.run[0], bytes);
    // A row of padding alone comes with a null src and count 0, so src must not be touched then.
    if (count > 0)
        copy_bits(src, std::uint64_t(first), row, std::uint64_t(left_pad), std::uint64_t(count));
    // For 10 columns the mask is 0xff00 >> 2, whose low byte 0xc0 keeps two pixels and clears the
    // six unused bits, which black padding would have left at 1.
    if (cols % 8)
        row[bytes - 1] = static_cast<unsigned char>(row[bytes - 1] & (0xff00u >> (cols % 8)));
    pm_commit(out, bytes);
}

} // namespace

raw_layout pnm_raw_layout(std::uint32_t maxval, int format)
{
    // The maxval passed in plays no part for a bitmap. checked stays false, since a bit can't
    // exceed 1; this also keeps the zero pixel_bytes out of the division in check_samples.
    if (pnm_is_bitmap(format))
        return raw_layout{.bits = true, .pixel_bytes = 0, .sample_bytes = 1, .maxval = 1};
    return pnm_raw_tuple_layout(maxval, pnm_channels(format));
}

raw_layout pnm_raw_tuple_layout(std::uint32_t maxval, int depth)
{
    // A maxval of 1023 with depth 3 gives two-byte samples, six bytes a pixel and checked rows;
    // 255 and 65535 fill their bytes, so no sample can exceed them.
    const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    return raw_layout{.bits = false,
                      .pixel_bytes = sample_bytes * std::size_t(depth),
                      .sample_bytes = sample_bytes,
                      .maxval = maxval,
                      .checked = maxval != 255 && maxval != 65535};
}

raw_layout pnm_image_layout(const image_info& image)
{
    if (image.format == PAM_FORMAT)
        return pnm_raw_tuple_layout(image.maxval, image.depth);
    return pnm_raw_layout(image.maxval, image.format);
}

std::size_t pnm_raw_row_bytes(const raw_layout& f, std::int64_t cols)
{
    // Ten bitmap pixels round up to (10 + 7) / 8 = 2 bytes; ten pixels of six bytes take 60.
    const std::uint64_t bytes =
        f.bits ? (std::uint64_t(cols) + 7) / 8 : std::uint64_t(cols) * std::uint64_t(f.pixel_bytes);
    if (bytes > SIZE_MAX / 2)
        pm_error("Out of memory: a row of %lld pixels takes more bytes than memory can hold.",
                 static_cast<long long>(cols));
    return std::size_t(bytes);
}

const unsigned char* pnm_read_raw_row(pm_stream* s, int cols, const raw_layout& f)
{
    const std::size_t bytes = pnm_raw_row_bytes(f, cols);
    const unsigned char* row = pm_need(s, bytes);
    if (!row)
        ended_early(s, s->row);
    if (f.checked)
        check_samples(s, s->row, row, bytes, f);
    pm_skip(s, bytes);
    // The counter moves only after the checks, so that their messages name the row just read.
    ++s->row;
    return row;
}

bool pnm_raw_rows_copy_as_they_are(const raw_layout& f, int cols)
{
    return !f.bits || cols % 8 == 0;
}

const unsigned char* pnm_read_raw_rows(pm_stream* s, int cols, const raw_layout& f, int most,
                                       int* n)
{
    const std::size_t row_bytes = pnm_raw_row_bytes(f, cols);
    const unsigned char* rows = pm_need(s, row_bytes);
    if (!rows)
        ended_early(s, s->row);
    // pm_need has made sure of one whole row, so this is at least 1. What else is already buffered
    // is used without asking for more: 65536 bytes with rows of 3000 give 21 rows, before the
    // limit of most.
    const std::size_t there = (s->end - s->pos) / row_bytes;
    *n = int(std::min<std::size_t>(there, std::size_t(most)));
    for (int k = 0; f.checked && k < *n; ++k)
        check_samples(s, s->row + k, rows + std::size_t(k) * row_bytes, row_bytes, f);
    pm_skip(s, std::size_t(*n) * row_bytes);
    s->row += *n;
    return rows;
}

raw_padding pnm_raw_padding(const raw_layout& f, const std::uint32_t* samples,
                            std::int64_t most_pixels)
{
    raw_padding pad;
    // This comes before the test for no padding because write_bit_row reads run[0] even for rows
    // without any. The value is inverted: sample 0 is black, which a bitmap stores as 1 bits.
    if (f.bits) {
        // A bitmap row is put together in place from this one byte.
        pad.run.assign(1, samples[0] == 0 ? 0xff : 0x00);
        return pad;
    }
    if (most_pixels <= 0)
        return pad;
    std::vector<unsigned char> pixel(f.pixel_bytes);
    for (std::size_t k = 0; k < f.pixel_bytes / f.sample_bytes; ++k) {
        if (f.sample_bytes == 1) {
            pixel[k] = static_cast<unsigned char>(samples[k]);
        } else {
            pixel[2 * k] = static_cast<unsigned char>(samples[k] >> 8);
            pixel[2 * k + 1] = static_cast<unsigned char>(samples[k]);
        }
    }
    // Rounded up to whole pixels: three-byte pixels give 4098 / 3 = 1366 copies, 4098 bytes. When
    // rows need less padding, say 10 pixels, only those 10 are built.
    const std::size_t copies = std::min<std::size_t>(
        (padding_run_bytes + f.pixel_bytes - 1) / f.pixel_bytes, std::size_t(most_pixels));
    pad.run.resize(copies * f.pixel_bytes);
    for (std::size_t i = 0; i < copies; ++i)
        std::memcpy(pad.run.data() + i * f.pixel_bytes, pixel.data(), f.pixel_bytes);
    return pad;
}

void pnm_write_raw_row(pm_stream* out, const raw_layout& f, const unsigned char* src,
                       std::int64_t first, std::int64_t count, std::int64_t left_pad,
                       std::int64_t right_pad, const raw_padding& pad)
{
    // Bitmap padding may end inside a byte, so the three parts can't be written one after the
    // other as below; the row is built as a whole instead.
    if (f.bits) {
        write_bit_row(out, src, first, count, left_pad, right_pad, pad);
        return;
    }
    write_padding_bytes(out, std::size_t(left_pad) * f.pixel_bytes, pad);
    pm_write(out, src + std::size_t(first) * f.pixel_bytes, std::size_t(count) * f.pixel_bytes);
    write_padding_bytes(out, std::size_t(right_pad) * f.pixel_bytes, pad);
}

void pnm_write_raw_padding(pm_stream* out, const raw_layout& f, std::int64_t cols,
                           const raw_padding& pad)
{
    if (f.bits)
        write_bit_row(out, nullptr, 0, 0, cols, 0, pad);
    else
        write_padding_bytes(out, std::size_t(cols) * f.pixel_bytes, pad);
}

void pnm_check_raw_size(pm_stream* s, const raw_layout& f, int cols, int rows)
{
    std::int64_t size = 0;
    if (f.checked || !pm_is_regular_file(s, &size))
        return;
    const std::int64_t data_start = pm_tell(s);
    // Keeps the unsigned difference from wrapping when the data would start at or past the end of
    // the file.
    const std::uint64_t there = size > data_start ? std::uint64_t(size - data_start) : 0;
    const std::uint64_t whole_rows = there / pnm_raw_row_bytes(f, cols);
    // The count of whole rows is also the index of the first incomplete one: 25 bytes in rows of
    // 10 hold rows 0 and 1, and the message names row 2.
    if (whole_rows < std::uint64_t(rows))
        ended_early(s, int(whole_rows));
}

bool pnm_open_raw_file(pm_stream* s, const raw_layout& f, int cols, int rows, raw_file* file)
{
    std::int64_t size = 0;
    if (f.checked || !pm_is_regular_file(s, &size))
        return false;
    pnm_check_raw_size(s, f, cols, rows);
    file->s = s;
    file->f = f;
    // Taken from the stream's present position, so this must run after the header is read and
    // before any row is. Every later offset is counted from here.
    file->data_start = pm_tell(s);
    file->row_bytes = pnm_raw_row_bytes(f, cols);
    return true;
}

bool pnm_position_pays(const raw_layout& f, int cols, int rows, std::int64_t span_cols,
                       std::int64_t span_rows)
{
    constexpr std::uint64_t call_cost = 16 * 1024;
    // For a 1000 x 1000 image of three-byte pixels, 100 rows of 100 columns cost 100 * (300 +
    // 16384) = 1668400, below the 3000000 of a full read; 200 such rows cost 3336800 and do not
    // pay.
    const std::uint64_t span = pnm_raw_row_bytes(f, span_cols) + call_cost;
    return std::uint64_t(span_rows) * span <
           std::uint64_t(rows) * std::uint64_t(pnm_raw_row_bytes(f, cols));
}

const unsigned char* pnm_pread_raw_span(raw_file* file, int y, std::int64_t first_col,
                                        std::int64_t last_col, std::int64_t* offset)
{
    std::uint64_t from = 0;
    std::uint64_t to = 0; // one past the last byte
    if (file->f.bits) {
        // last_col is included, hence the + 1 below. Columns 10 to 20 take bytes 1 and 2, and
        // column 10 is then bit 2 of what is returned.
        from = std::uint64_t(first_col) / 8;
        to = std::uint64_t(last_col) / 8 + 1;
        *offset = first_col % 8;
    } else {
        from = std::uint64_t(first_col) * file->f.pixel_bytes;
        to = std::uint64_t(last_col + 1) * file->f.pixel_bytes;
        *offset = 0;
    }
    const std::size_t n = std::size_t(to - from);
    // The buffer only grows and is shared by all calls, so the next call overwrites the bytes
    // returned by this one.
    if (file->span.size() < n)
        file->span.resize(n);
    file->s->row = y;
    const std::int64_t at =
        file->data_start + std::int64_t(std::uint64_t(y) * file->row_bytes + from);
    if (pm_readat(file->s, file->span.data(), n, at) < n)
        ended_early(file->s, y);
    return file->span.data();
}

void pnm_skip_raw_file(raw_file* file, int rows)
{
    pm_seek(file->s, file->data_start + std::int64_t(std::uint64_t(rows) * file->row_bytes));
    // Leaves the counter where reading all rows in turn would have left it.
    file->s->row = rows;
}

void pnm_pad_raw_span(unsigned char* row, const raw_layout& f, std::int64_t at, std::int64_t n,
                      const raw_padding& pad)
{
    if (f.bits) {
        const unsigned black = pad.run[0] != 0;
        // Bit by bit, because the span may start and end inside bytes whose other pixels must
        // stay.
        for (std::int64_t i = at; i < at + n; ++i)
            set_bit(row, std::uint64_t(i), black);
        return;
    }
    unsigned char* to = row + std::size_t(at) * f.pixel_bytes;
    for (std::size_t left = std::size_t(n) * f.pixel_bytes; left > 0;) {
        const std::size_t k = std::min(left, pad.run.size());
        std::memcpy(to, pad.run.data(), k);
        to += k;
        left -= k;
    }
}

void pnm_convert_raw(const raw_layout& from, const unsigned char* src, std::int64_t first,
                     std::int64_t count, const raw_layout& to, unsigned char* row, std::int64_t at)
{
    if (from.bits && to.bits) {
        copy_bits(src, std::uint64_t(first), row, std::uint64_t(at), std::uint64_t(count));
    } else if (from.bits) {
        // A bitmap's 1 is black, a gray or colour sample's 0.
        unsigned char* p = row + std::size_t(at) * to.pixel_bytes;
        // Filling bytes with 0 or 1 gives right samples only because the target has maxval 1 and
        // so one byte a sample; a colour pixel gets all three at once.
        for (std::int64_t i = 0; i < count; ++i, p += to.pixel_bytes)
            std::memset(p, bit_at(src, std::uint64_t(first + i)) ? 0 : 1, to.pixel_bytes);
    } else if (to.bits) {
        const unsigned char* p = src + std::size_t(first) * from.pixel_bytes;
        // Only the first byte of each source pixel is looked at, which is the whole pixel for one
        // sample of maxval 1. Zero is black and sets the bit.
        for (std::int64_t i = 0; i < count; ++i, p += from.pixel_bytes)
            set_bit(row, std::uint64_t(at + i), *p == 0);
    } else if (from.pixel_bytes == to.pixel_bytes) {
        std::memcpy(row + std::size_t(at) * to.pixel_bytes,
                    src + std::size_t(first) * from.pixel_bytes,
                    std::size_t(count) * to.pixel_bytes);
    } else {
        // Gray to colour: the sample three times.
        const std::size_t sb = from.sample_bytes;
        const unsigned char* p = src + std::size_t(first) * from.pixel_bytes;
        unsigned char* q = row + std::size_t(at) * to.pixel_bytes;
        for (std::int64_t i = 0; i < count; ++i, p += from.pixel_bytes, q += to.pixel_bytes)
            for (std::size_t c = 0; c < 3; ++c)
                std::memcpy(q + c * sb, p, sb);
    }
}

void pnm_end_raw_row(unsigned char* row, const raw_layout& f, std::int64_t cols)
{
    // Padding and converting leave bits outside their span alone, so this belongs after them. cols
    // / 8 is the last byte only when cols is no multiple of 8; otherwise it would lie past the
    // row.
    if (f.bits && cols % 8)
        row[cols / 8] = static_cast<unsigned char>(row[cols / 8] & (0xff00u >> (cols % 8)));
}
