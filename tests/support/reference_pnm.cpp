// A reference PNM codec for the tests, written apart from the library.
#include "reference_pnm.h"

#include <cctype>
#include <stdexcept>

namespace {

// Breaks the row so that no line passes 70 characters, with line counting those since the last
// break. Between numbers, the blank counts too: at 66 characters "255" still fits (66 + 1 + 3 =
// 70), at 67 it starts a new line without a blank.
void append_plain_row(std::string& s, const test_image& img, int y)
{
    int n = img.cols * img.channels();
    std::size_t line = 0;
    for (int i = 0; i < n; ++i) {
        std::string v =
            std::to_string(img.samples[std::size_t(y) * std::size_t(n) + std::size_t(i)]);
        // Bitmap digits stand side by side. Testing before the digit is added means that a row of
        // exactly 70 pixels leaves no empty line behind it.
        if (img.bitmap()) {
            if (line == 70) {
                s += '\n';
                line = 0;
            }
        } else if (line > 0 && line + 1 + v.size() > 70) {
            s += '\n';
            line = 0;
        } else if (line > 0) {
            s += ' ';
            ++line;
        }
        s += v;
        line += v.size();
    }
    s += '\n';
}

void append_raw_row(std::string& s, const test_image& img, int y)
{
    if (img.bitmap()) {
        for (int x = 0; x < img.cols; x += 8) {
            unsigned byte = 0;
            // The leftmost pixel takes the highest bit, and the row's last byte is filled up with
            // zero bits: with 10 columns, the second byte holds pixels 8 and 9 in bits 7 and 6.
            for (int b = 0; b < 8 && x + b < img.cols; ++b)
                byte |= img.at(x + b, y, 0) << (7 - b);
            s += char(byte);
        }
        return;
    }
    for (int x = 0; x < img.cols; ++x)
        for (int c = 0; c < img.channels(); ++c) {
            std::uint32_t v = img.at(x, y, c);
            if (img.maxval > 255)
                s += char(v >> 8);
            s += char(v & 0xff);
        }
}

struct parser {
    // A reference, so the string must outlive the parser.
    const std::string& s;
    std::size_t pos = 0;

    [[noreturn]] void fail(const std::string& why)
    {
        throw std::runtime_error(why + " at byte " + std::to_string(pos));
    }
    bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip()
    {
        // A comment is skipped up to its line end, which the next pass takes as white space.
        while (pos < s.size() && (space(s[pos]) || s[pos] == '#')) {
            if (s[pos] == '#')
                while (pos < s.size() && s[pos] != '\n' && s[pos] != '\r')
                    ++pos;
            else
                ++pos;
        }
    }
    std::uint64_t number()
    {
        skip();
        if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos])))
            fail("expected a number");
        std::uint64_t v = 0;
        // The bound is tested before each multiplication, so v stays below about 1.1e13 and cannot
        // overflow 64 bits.
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) &&
               v < (1ull << 40))
            v = v * 10 + std::uint64_t(s[pos++] - '0');
        return v;
    }
    unsigned byte()
    {
        if (pos >= s.size())
            fail("truncated raster");
        return static_cast<unsigned char>(s[pos++]);
    }
};

} // namespace

std::string encode(const test_image& img)
{
    std::string s = "P";
    s += img.magic;
    s += '\n';
    s += std::to_string(img.cols);
    s += ' ';
    s += std::to_string(img.rows);
    s += '\n';
    if (!img.bitmap()) {
        s += std::to_string(img.maxval);
        s += '\n';
    }
    for (int y = 0; y < img.rows; ++y) {
        if (img.magic <= '3')
            append_plain_row(s, img, y);
        else
            append_raw_row(s, img, y);
    }
    return s;
}

test_image decode(const std::string& bytes)
{
    parser p{bytes};
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6')
        p.fail("bad magic");
    test_image img;
    img.magic = bytes[1];
    p.pos = 2;
    img.cols = int(p.number());
    img.rows = int(p.number());
    // A bitmap's header has no maxval, so none is read; 1 lets both bit values pass the range
    // check below.
    img.maxval = img.bitmap() ? 1 : std::uint32_t(p.number());
    bool plain = img.magic <= '3';
    // Not skip(): the first raster bytes may themselves look like white space or '#'.
    if (!plain)
        ++p.pos; // the single white-space byte before the raster
    std::size_t n = std::size_t(img.cols) * std::size_t(img.rows) * std::size_t(img.channels());
    img.samples.reserve(n);
    for (int y = 0; y < img.rows; ++y) {
        for (int x = 0; x < img.cols * img.channels(); ++x) {
            std::uint32_t v = 0;
            // Digits may touch here, and number() would read "0110" as one value, so each pixel
            // takes a single character.
            if (plain && img.bitmap()) {
                p.skip();
                if (p.pos >= bytes.size() || (bytes[p.pos] != '0' && bytes[p.pos] != '1'))
                    p.fail("expected a bit");
                v = std::uint32_t(bytes[p.pos++] - '0');
            } else if (plain) {
                v = std::uint32_t(p.number());
            } else if (img.bitmap()) {
                // One byte serves eight pixels: it is fetched at x = 0, 8, 16 and so on, then read
                // again through pos - 1. As x restarts with each row, the padding bits of the row
                // before are dropped.
                if (x % 8 == 0)
                    p.byte();
                v = (static_cast<unsigned char>(bytes[p.pos - 1]) >> (7 - x % 8)) & 1;
            } else {
                v = p.byte();
                if (img.maxval > 255)
                    v = v << 8 | p.byte();
            }
            if (v > img.maxval)
                p.fail("sample above maxval");
            img.samples.push_back(v);
        }
    }
    return img;
}

test_image pattern_image(char magic, int cols, int rows, std::uint32_t maxval, std::uint32_t seed)
{
    test_image img;
    img.magic = magic;
    img.cols = cols;
    img.rows = rows;
    img.maxval = img.bitmap() ? 1 : maxval;
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same samples on every platform.
    std::uint32_t state = seed * 2654435761u + 1;
    std::size_t n = std::size_t(cols) * std::size_t(rows) * std::size_t(img.channels());
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, hence the shift. With seed
        // 0 and maxval 255 the first state is 1015568748, which gives 3967065 % 256 = 89.
        img.samples.push_back((state >> 8) % (img.maxval + 1));
    }
    return img;
}

test_image crop_reference(const test_image& img, long long first_col, long long last_col,
                          long long first_row, long long last_row)
{
    // The copy keeps magic and maxval; size and samples are replaced.
    test_image out = img;
    out.cols = int(last_col - first_col + 1);
    out.rows = int(last_row - first_row + 1);
    out.samples.clear();
    for (long long y = first_row; y <= last_row; ++y)
        for (long long x = first_col; x <= last_col; ++x)
            for (int c = 0; c < img.channels(); ++c) {
                // Tested in long long before at() narrows to int, so columns -1 to 1 give three
                // columns, the first one black.
                bool inside = x >= 0 && x < img.cols && y >= 0 && y < img.rows;
                out.samples.push_back(inside ? img.at(int(x), int(y), c) : black_sample(img));
            }
    return out;
}
