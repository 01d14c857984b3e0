// PNM rows: reading and writing one row of pixels, and the black pixel.
//
// Raw rows hold samples of one byte (maxval up to 255) or two bytes, most
// significant first; red, green, blue for a pixel map. A raw bitmap row packs
// eight pixels a byte, the first in the high bit, 1 for black, and pads the
// last byte. Plain rows are decimal samples between white space; a plain
// bitmap is the characters 0 and 1, with or without white space.
#include "pnm_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "messages.h"
#include "pam_header.h"
#include "pnm_header.h"
#include "plain_samples.h"
#include "pnm_syntax.h"
#include "raw_samples.h"

namespace {

constexpr int plain_line_limit = 70;

[[noreturn]] void ended_early(const pm_stream* s)
{
    pm_error("Unexpected end of file in row %d of %s.", s->row, s->name.c_str());
}

[[noreturn]] void above_maxval(const pm_stream* s, const char* value, int col, std::uint32_t maxval)
{
    pm_error("Sample value %s in row %d, column %d of %s is above the maxval %u.", value, s->row,
             col, s->name.c_str(), maxval);
}

// ---- raw rows ----

void read_raw_samples(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    const int channels = pnm_channels(format);
    const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    const std::size_t pixel_bytes = sample_bytes * std::size_t(channels);
    // A maxval that fills its sample size leaves no sample to refuse.
    const bool checked = maxval != 255 && maxval != 65535;
    const std::size_t per_chunk = pm_chunk / pixel_bytes;
    for (std::size_t done = 0; done < std::size_t(cols);) {
        std::size_t n = std::min(std::size_t(cols) - done, per_chunk);
        const unsigned char* in = pm_need(s, n * pixel_bytes);
        if (!in)
            ended_early(s);
        if (checked) {
            std::size_t bad = first_above(in, n * std::size_t(channels), sample_bytes, maxval);
            if (bad < n * std::size_t(channels)) {
                const unsigned char* at = in + bad * sample_bytes;
                std::string value = std::to_string(sample_bytes == 1 ? at[0] : at[0] << 8 | at[1]);
                above_maxval(s, value.c_str(), int(done + bad / std::size_t(channels)), maxval);
            }
        }
        if (row && sample_bytes == 1)
            unpack_bytes(in, row + done, n, channels);
        else if (row)
            unpack_words(in, row + done, n, channels);
        pm_skip(s, n * pixel_bytes);
        done += n;
    }
}

void read_raw_bits(pm_stream* s, pixel* row, int cols)
{
    const std::size_t per_chunk = pm_chunk * 8;
    for (std::size_t done = 0; done < std::size_t(cols);) {
        std::size_t n = std::min(std::size_t(cols) - done, per_chunk);
        std::size_t bytes = (n + 7) / 8;
        const unsigned char* in = pm_need(s, bytes);
        if (!in)
            ended_early(s);
        if (row)
            unpack_bits(in, row + done, n);
        pm_skip(s, bytes);
        done += n;
    }
}

// ---- plain rows ----

[[noreturn]] void bad_character(const pm_stream* s, int c, const char* expected)
{
    if (c >= 0x21 && c <= 0x7e)
        pm_error("Unexpected character '%c' in row %d of %s, where %s should be.", c, s->row,
                 s->name.c_str(), expected);
    pm_error("Unexpected byte 0x%02X in row %d of %s, where %s should be.", unsigned(c), s->row,
             s->name.c_str(), expected);
}

// Comments are skipped in the samples as in the header: writers put them
// there, and readers have always taken them.
int next_token(pm_stream* s)
{
    int c = pnm_skip_blanks(s);
    if (c < 0)
        ended_early(s);
    return c;
}

// The general reader of a plain sample: any white space and comments
// before it, any number of digits, the buffer's edge anywhere.
std::uint32_t read_plain_sample(pm_stream* s, int col, std::uint32_t maxval)
{
    int c = next_token(s);
    if (!pnm_is_digit(c))
        bad_character(s, c, "a sample value");
    pnm_number n = pnm_read_number(s, c);
    if (n.value > maxval)
        above_maxval(s, n.digits.c_str(), col, maxval);
    return std::uint32_t(n.value);
}

// Each reader fills row, or only checks and consumes the samples when row
// is null. The scanners take what they can straight from the buffer; the
// general readers take the rest, one sample at a time.
void read_plain_samples(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    const int channels = pnm_channels(format);
    const int copies = channels == 3 ? 1 : 3;
    const std::size_t wanted = std::size_t(cols) * std::size_t(channels);
    std::uint32_t* out = row ? pixel_samples(row) : nullptr;
    for (std::size_t k = 0; k < wanted;) {
        plain_scan got = scan_plain_samples(s->buf + s->pos, s->end - s->pos,
                                            out ? out + k * std::size_t(copies) : nullptr, copies,
                                            wanted - k, maxval);
        s->pos += got.bytes;
        k += got.samples;
        if (k == wanted)
            break;
        std::uint32_t v = read_plain_sample(s, int(k / std::size_t(channels)), maxval);
        for (int c = 0; out && c < copies; ++c)
            out[k * std::size_t(copies) + std::size_t(c)] = v;
        ++k;
    }
}

void read_plain_bits(pm_stream* s, pixel* row, int cols)
{
    for (std::size_t k = 0; k < std::size_t(cols);) {
        plain_scan got = scan_plain_bits(s->buf + s->pos, s->end - s->pos, row ? row + k : nullptr,
                                         std::size_t(cols) - k);
        s->pos += got.bytes;
        k += got.samples;
        if (k == std::size_t(cols))
            break;
        int c = next_token(s);
        if (c != '0' && c != '1')
            bad_character(s, c, "a 0 or 1");
        if (row) {
            std::uint32_t v = c == '1' ? 0 : 1;
            row[k] = pixel{v, v, v};
        }
        ++k;
    }
}

// ---- writing ----

// Fills the output buffer through a cursor and hands it back in pieces, so
// that no row needs a buffer of its own size.
struct output_cursor {
    pm_stream* s;
    unsigned char* at;
    unsigned char* limit;
};

output_cursor open_cursor(pm_stream* s)
{
    unsigned char* at = pm_space(s, pm_chunk);
    return {s, at, at + pm_chunk};
}

void close_cursor(output_cursor& c)
{
    pm_commit(c.s, std::size_t(c.at - (c.s->buf + c.s->end)));
}

// Makes room for n more bytes (n <= pm_chunk).
void ensure_room(output_cursor& c, std::size_t n)
{
    if (std::size_t(c.limit - c.at) >= n)
        return;
    close_cursor(c);
    c = open_cursor(c.s);
}

void write_raw_samples(pm_stream* s, const pixel* row, int cols, std::uint32_t maxval, int format)
{
    const int channels = pnm_channels(format);
    const bool words = maxval > 255;
    const std::size_t pixel_bytes = std::size_t(channels) * (words ? 2 : 1);
    const std::size_t per_chunk = pm_chunk / pixel_bytes;
    for (std::size_t done = 0; done < std::size_t(cols);) {
        std::size_t n = std::min(std::size_t(cols) - done, per_chunk);
        unsigned char* out = pm_space(s, n * pixel_bytes);
        if (words)
            pack_words(row + done, out, n, channels);
        else
            pack_bytes(row + done, out, n, channels);
        pm_commit(s, n * pixel_bytes);
        done += n;
    }
}

void write_raw_bits(pm_stream* s, const pixel* row, int cols)
{
    const std::size_t per_chunk = pm_chunk * 8;
    for (std::size_t done = 0; done < std::size_t(cols);) {
        std::size_t n = std::min(std::size_t(cols) - done, per_chunk);
        std::size_t bytes = (n + 7) / 8;
        pack_bits(row + done, pm_space(s, bytes), n);
        pm_commit(s, bytes);
        done += n;
    }
}

void write_plain_bits(pm_stream* s, const pixel* row, int cols)
{
    output_cursor c = open_cursor(s);
    for (int start = 0; start < cols; start += plain_line_limit) {
        const int n = std::min(cols - start, plain_line_limit);
        ensure_room(c, plain_line_limit + 1);
        for (int i = 0; i < n; ++i)
            c.at[i] = static_cast<unsigned char>('0' + (row[start + i].r == 0));
        c.at[n] = '\n';
        c.at += n + 1;
    }
    close_cursor(c);
}

void write_plain_samples(pm_stream* s, const pixel* row, int cols, int format)
{
    // Gray rows print one of each pixel's three samples.
    const std::size_t stride = pnm_channels(format) == 3 ? 1 : 3;
    const std::size_t n = std::size_t(cols) * 3 / stride;
    const std::uint32_t* v = pixel_samples(row);
    // A sample takes at most six bytes with its separator, and print_sample
    // may touch eight: room for a batch is made once.
    constexpr std::size_t batch = 1024;
    output_cursor c = open_cursor(s);
    unsigned char* line_start = c.at;
    c.at = print_sample(c.at, v[0]);
    for (std::size_t k = 1; k < n;) {
        std::ptrdiff_t line = c.at - line_start;
        ensure_room(c, 6 * batch + 8);
        line_start = c.at - line;
        for (std::size_t stop = std::min(n, k + batch); k < stop; ++k) {
            // Print first, then choose the separator in front of the
            // number: a line end where it would pass the line's limit.
            unsigned char* end = print_sample(c.at + 1, v[k * stride]);
            bool wrap = end - line_start > plain_line_limit;
            *c.at = wrap ? '\n' : ' ';
            line_start = wrap ? c.at + 1 : line_start;
            c.at = end;
        }
    }
    ensure_room(c, 1);
    *c.at++ = '\n';
    close_cursor(c);
}

// Reads the next row into row, or checks and drops it when row is null.
void read_row(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    switch (format) {
    case RPBM_FORMAT:
        read_raw_bits(s, row, cols);
        break;
    case PBM_FORMAT:
        read_plain_bits(s, row, cols);
        break;
    case PGM_FORMAT:
    case PPM_FORMAT:
        read_plain_samples(s, row, cols, maxval, format);
        break;
    default:
        read_raw_samples(s, row, cols, maxval, format);
        break;
    }
    ++s->row;
}

} // namespace

void pnm_read_row(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    read_row(s, row, cols, maxval, format);
}

void pnm_skip_row(pm_stream* s, int cols, std::uint32_t maxval, int format)
{
    read_row(s, nullptr, cols, maxval, format);
}

void pnm_write_row(pm_stream* s, const pixel* row, int cols, std::uint32_t maxval, int format,
                   int forceplain)
{
    if (forceplain)
        format = pnm_plain_format(format);
    switch (format) {
    case RPBM_FORMAT:
        write_raw_bits(s, row, cols);
        break;
    case PBM_FORMAT:
        write_plain_bits(s, row, cols);
        break;
    case PGM_FORMAT:
    case PPM_FORMAT:
        write_plain_samples(s, row, cols, format);
        break;
    default:
        write_raw_samples(s, row, cols, maxval, format);
        break;
    }
}

pixel pnm_black_pixel(std::uint32_t, int)
{
    return pixel{0, 0, 0};
}

std::vector<std::uint32_t> pnm_padding_samples(const image_info& image, const pm_colour* colour,
                                               const std::string& where)
{
    if (image.format != PAM_FORMAT && !colour) {
        const pixel black = pnm_black_pixel(image.maxval, image.format);
        return image.depth == 3 ? std::vector<std::uint32_t>{black.r, black.g, black.b}
                                : std::vector<std::uint32_t>{black.r};
    }
    std::vector<std::uint32_t> samples(std::size_t(image.depth), 0);
    if (!colour)
        return samples; // every plane 0: black, and transparent
    if (colour->transparent) {
        if (image.format != PAM_FORMAT || !pam_has_alpha(image.tupltype))
            pm_error("-padcolor cannot make the padding of %s transparent: it has no alpha plane "
                     "(a PAM image whose tuple type ends in _ALPHA has one).",
                     where.c_str());
        return samples;
    }
    const pm_colour_samples c = pm_colour_at(*colour, image.maxval);
    const pam_planes planes = image.format == PAM_FORMAT    ? pam_colour_planes(image.tupltype)
                              : pnm_is_bitmap(image.format) ? pam_planes::bitmap
                              : image.depth == 3            ? pam_planes::rgb
                                                            : pam_planes::gray;
    switch (planes) {
    case pam_planes::rgb:
        samples[0] = c.r, samples[1] = c.g, samples[2] = c.b;
        break;
    case pam_planes::gray:
        samples[0] = c.gray;
        break;
    case pam_planes::bitmap:
        samples[0] = c.bitmap_white ? 1 : 0;
        break;
    case pam_planes::other:
        if (image.tupltype.empty())
            pm_error("-padcolor cannot colour the padding of %s: the PAM image has no tuple type, "
                     "so its planes have no known colours.",
                     where.c_str());
        pm_error("-padcolor cannot colour the padding of %s: its tuple type '%s' has no known "
                 "colour planes (GRAYSCALE, RGB and BLACKANDWHITE have, with or without _ALPHA).",
                 where.c_str(), image.tupltype.c_str());
    }
    if (image.format == PAM_FORMAT && pam_has_alpha(image.tupltype))
        samples.back() = image.maxval; // opaque
    return samples;
}
