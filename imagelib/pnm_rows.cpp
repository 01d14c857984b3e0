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

#include "messages.h"
#include "pnm_header.h"
#include "pnm_syntax.h"

namespace {

constexpr int plain_line_limit = 70;

inline std::uint32_t bit_to_gray(unsigned bit) { return bit ? 0 : 1; }

[[noreturn]] void ended_early(const pm_stream* s)
{
    pm_error("Unexpected end of file in row %d of %s.", s->row, s->name.c_str());
}

[[noreturn]] void above_maxval(const pm_stream* s, std::uint64_t value, int col, std::uint32_t maxval)
{
    pm_error("Sample value %llu in row %d, column %d of %s is above the maxval %u.",
             static_cast<unsigned long long>(value), s->row, col, s->name.c_str(), maxval);
}

// ---- raw rows ----

void decode_bytes(const unsigned char* in, pixel* out, int n, int channels)
{
    if (channels == 3) {
        for (int i = 0; i < n; ++i)
            out[i] = pixel{in[3 * i], in[3 * i + 1], in[3 * i + 2]};
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = pixel{in[i], in[i], in[i]};
    }
}

inline std::uint32_t be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; }

void decode_words(const unsigned char* in, pixel* out, int n, int channels)
{
    if (channels == 3) {
        for (int i = 0; i < n; ++i)
            out[i] = pixel{be16(in + 6 * i), be16(in + 6 * i + 2), be16(in + 6 * i + 4)};
    } else {
        for (int i = 0; i < n; ++i) {
            std::uint32_t v = be16(in + 2 * i);
            out[i] = pixel{v, v, v};
        }
    }
}

void check_maxval(const pm_stream* s, const pixel* row, int first, int n, std::uint32_t maxval)
{
    std::uint32_t highest = 0;
    for (int i = first; i < first + n; ++i)
        highest = std::max({highest, row[i].r, row[i].g, row[i].b});
    if (highest <= maxval)
        return;
    for (int i = first;; ++i) {
        std::uint32_t v = std::max({row[i].r, row[i].g, row[i].b});
        if (v > maxval)
            above_maxval(s, v, i, maxval);
    }
}

void read_raw_samples(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    int channels = pnm_channels(format);
    std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    std::size_t pixel_bytes = sample_bytes * std::size_t(channels);
    int per_chunk = int(pm_chunk / pixel_bytes);
    for (int done = 0; done < cols;) {
        int n = std::min(cols - done, per_chunk);
        const unsigned char* in = pm_need(s, std::size_t(n) * pixel_bytes);
        if (!in)
            ended_early(s);
        if (sample_bytes == 1)
            decode_bytes(in, row + done, n, channels);
        else
            decode_words(in, row + done, n, channels);
        pm_skip(s, std::size_t(n) * pixel_bytes);
        if (maxval != 255 && maxval != 65535)
            check_maxval(s, row, done, n, maxval);
        done += n;
    }
}

void read_raw_bits(pm_stream* s, pixel* row, int cols)
{
    int per_chunk = int(pm_chunk) * 8;
    for (int done = 0; done < cols;) {
        int n = std::min(cols - done, per_chunk);
        std::size_t bytes = (std::size_t(n) + 7) / 8;
        const unsigned char* in = pm_need(s, bytes);
        if (!in)
            ended_early(s);
        for (int i = 0; i < n; ++i) {
            std::uint32_t v = bit_to_gray((in[i >> 3] >> (7 - (i & 7))) & 1);
            row[done + i] = pixel{v, v, v};
        }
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

std::uint32_t read_plain_sample(pm_stream* s, int col, std::uint32_t maxval)
{
    int c = next_token(s);
    if (!pnm_is_digit(c))
        bad_character(s, c, "a sample value");
    std::uint64_t v = 0;
    for (; pnm_is_digit(c); c = pm_getc(s))
        v = std::min<std::uint64_t>(v * 10 + std::uint64_t(c - '0'), std::uint64_t(1) << 40);
    if (c >= 0)
        pm_ungetc(s);
    if (v > maxval)
        above_maxval(s, v, col, maxval);
    return std::uint32_t(v);
}

void read_plain_samples(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
{
    bool color = pnm_channels(format) == 3;
    for (int i = 0; i < cols; ++i) {
        std::uint32_t r = read_plain_sample(s, i, maxval);
        if (color) {
            std::uint32_t g = read_plain_sample(s, i, maxval);
            std::uint32_t b = read_plain_sample(s, i, maxval);
            row[i] = pixel{r, g, b};
        } else {
            row[i] = pixel{r, r, r};
        }
    }
}

void read_plain_bits(pm_stream* s, pixel* row, int cols)
{
    for (int i = 0; i < cols; ++i) {
        int c = next_token(s);
        if (c != '0' && c != '1')
            bad_character(s, c, "a 0 or 1");
        std::uint32_t v = bit_to_gray(unsigned(c - '0'));
        row[i] = pixel{v, v, v};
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
    int channels = pnm_channels(format);
    bool words = maxval > 255;
    std::size_t pixel_bytes = std::size_t(channels) * (words ? 2 : 1);
    int per_chunk = int(pm_chunk / pixel_bytes);
    for (int done = 0; done < cols;) {
        int n = std::min(cols - done, per_chunk);
        unsigned char* out = pm_space(s, std::size_t(n) * pixel_bytes);
        const pixel* in = row + done;
        if (!words && channels == 3) {
            for (int i = 0; i < n; ++i) {
                out[3 * i] = static_cast<unsigned char>(in[i].r);
                out[3 * i + 1] = static_cast<unsigned char>(in[i].g);
                out[3 * i + 2] = static_cast<unsigned char>(in[i].b);
            }
        } else if (!words) {
            for (int i = 0; i < n; ++i)
                out[i] = static_cast<unsigned char>(in[i].r);
        } else if (channels == 3) {
            for (int i = 0; i < n; ++i) {
                const std::uint32_t v[3] = {in[i].r, in[i].g, in[i].b};
                for (int k = 0; k < 3; ++k) {
                    out[6 * i + 2 * k] = static_cast<unsigned char>(v[k] >> 8);
                    out[6 * i + 2 * k + 1] = static_cast<unsigned char>(v[k]);
                }
            }
        } else {
            for (int i = 0; i < n; ++i) {
                out[2 * i] = static_cast<unsigned char>(in[i].r >> 8);
                out[2 * i + 1] = static_cast<unsigned char>(in[i].r);
            }
        }
        pm_commit(s, std::size_t(n) * pixel_bytes);
        done += n;
    }
}

void write_raw_bits(pm_stream* s, const pixel* row, int cols)
{
    int per_chunk = int(pm_chunk) * 8;
    for (int done = 0; done < cols;) {
        int n = std::min(cols - done, per_chunk);
        std::size_t bytes = (std::size_t(n) + 7) / 8;
        unsigned char* out = pm_space(s, bytes);
        std::fill(out, out + bytes, 0);
        for (int i = 0; i < n; ++i)
            out[i >> 3] |= static_cast<unsigned char>((row[done + i].r == 0) << (7 - (i & 7)));
        pm_commit(s, bytes);
        done += n;
    }
}

void write_plain_bits(pm_stream* s, const pixel* row, int cols)
{
    output_cursor c = open_cursor(s);
    for (int i = 0; i < cols; ++i) {
        ensure_room(c, 2);
        *c.at++ = row[i].r == 0 ? '1' : '0';
        if ((i + 1) % plain_line_limit == 0 && i + 1 < cols)
            *c.at++ = '\n';
    }
    ensure_room(c, 1);
    *c.at++ = '\n';
    close_cursor(c);
}

void write_plain_samples(pm_stream* s, const pixel* row, int cols, int format)
{
    int channels = pnm_channels(format);
    output_cursor c = open_cursor(s);
    int line = 0;
    for (int i = 0; i < cols; ++i) {
        const std::uint32_t v[3] = {row[i].r, row[i].g, row[i].b};
        for (int k = 0; k < channels; ++k) {
            char digits[10];
            int len = 0;
            std::uint32_t x = v[k];
            do {
                digits[len++] = char('0' + x % 10);
                x /= 10;
            } while (x);
            ensure_room(c, std::size_t(len) + 1);
            if (line > 0 && line + 1 + len > plain_line_limit) {
                *c.at++ = '\n';
                line = 0;
            } else if (line > 0) {
                *c.at++ = ' ';
                ++line;
            }
            line += len;
            while (len)
                *c.at++ = static_cast<unsigned char>(digits[--len]);
        }
    }
    ensure_room(c, 1);
    *c.at++ = '\n';
    close_cursor(c);
}

} // namespace

void pnm_readpnmrow(pm_stream* s, pixel* row, int cols, std::uint32_t maxval, int format)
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

void pnm_writepnmrow(pm_stream* s, const pixel* row, int cols, std::uint32_t maxval, int format,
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

pixel pnm_blackxel(std::uint32_t, int)
{
    return pixel{0, 0, 0};
}
