// Plain samples: the inner loops between decimal text and sample values.
//
// A byte-at-a-time reader waits at every byte for the one before it. These
// scanners instead classify 64 bytes at once into bit masks (digits, white
// space, others), find where the numbers start and end in the masks, and
// convert each number from eight bytes at a time, so that the work on one
// number does not wait for the one before it.
#include "plain_samples.h"

#include "byte_order.h"
#include "raw_samples.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t window = 64;
constexpr std::size_t margin = window + 8; // a window, and eight bytes read past its last number

struct classes {
    std::uint64_t digits; // bit i: text[i] is 0 to 9
    std::uint64_t zeros;  // bit i: text[i] is 0
    std::uint64_t ones;   // bit i: text[i] is 1
    std::uint64_t spaces; // bit i: text[i] is blank, TAB, CR or LF
};

#ifdef __SSE2__
inline std::uint64_t mask16(__m128i v, int at)
{
    return std::uint64_t(unsigned(_mm_movemask_epi8(v))) << at;
}

inline classes classify(const unsigned char* p)
{
    classes c{0, 0, 0, 0};
    for (int at = 0; at < 64; at += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        // Bytes 0x30 to 0x39, as signed bytes: above 0x2F and below 0x3A.
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x2F)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8(0x3A)));
        __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
        c.digits |= mask16(digit, at);
        c.zeros |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('0')), at);
        c.ones |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('1')), at);
        c.spaces |= mask16(space, at);
    }
    return c;
}
#else
inline classes classify(const unsigned char* p)
{
    classes c{0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        std::uint64_t bit = std::uint64_t(1) << i;
        unsigned char b = p[i];
        c.digits |= b >= '0' && b <= '9' ? bit : 0;
        c.zeros |= b == '0' ? bit : 0;
        c.ones |= b == '1' ? bit : 0;
        c.spaces |= b == ' ' || b == '\n' || b == '\r' || b == '\t' ? bit : 0;
    }
    return c;
}
#endif

// The value of the len (1 to 7) digits at p, from eight bytes read at once:
// shifted to the top bytes, the bottom ones become leading zeros, and pairs,
// fours and eights of digits are combined.
inline std::uint32_t digits_value(const unsigned char* p, int len)
{
    // The first digit in the low byte, on any processor.
    std::uint64_t w = pm_load_le64(p);
    std::uint64_t d = (w - 0x3030303030303030u) << (8 * (8 - len));
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
    d = (d * 10000 + (d >> 32)) & 0x00000000FFFFFFFFu;
    return std::uint32_t(d);
}

template <int copies> inline void put(std::uint32_t* out, std::size_t k, std::uint32_t v)
{
    for (int c = 0; c < copies; ++c)
        out[k * copies + c] = v;
}

// Fills run (at most 64) pixels from a mask of black ones, lowest bit first,
// through the raw bitmap unpacker, which wants the first pixel in the high
// bit of each byte.
inline void unpack_run(std::uint64_t black, pixel* out, std::size_t run)
{
    black = (black >> 1 & 0x5555555555555555u) | (black & 0x5555555555555555u) << 1;
    black = (black >> 2 & 0x3333333333333333u) | (black & 0x3333333333333333u) << 2;
    black = (black >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (black & 0x0F0F0F0F0F0F0F0Fu) << 4;
    // Mask bit 8 i + j goes to byte i, on any processor.
    std::uint8_t bytes[8];
    pm_store_le64(bytes, black);
    unpack_bits(bytes, out, run);
}

// Bits below the first "other" byte; all of them when there is none.
inline std::uint64_t before_first(std::uint64_t others)
{
    return others ? (others & (0 - others)) - 1 : ~std::uint64_t(0);
}

// With out null (a row that is dropped) and copies fixed, the loop below
// does only what that case needs.
template <int copies, bool store>
plain_scan scan_samples(const unsigned char* text, std::size_t length, std::uint32_t* out,
                        std::size_t wanted, std::uint32_t maxval)
{
    std::size_t pos = 0, k = 0;
    while (k < wanted && length - pos >= margin) {
        const unsigned char* p = text + pos;
        const classes c = classify(p);
        const std::uint64_t others = ~(c.digits | c.spaces);
        const std::uint64_t usable = before_first(others);
        // A number starts at a digit after a non-digit. text[pos] is never
        // inside a number: it is the start, white space, or a number's end.
        std::uint64_t starts = c.digits & ~(c.digits << 1) & usable;
        std::size_t taken = 0; // where the last number taken ends
        for (; starts && k < wanted; starts &= starts - 1) {
            const int at = __builtin_ctzll(starts);
            const std::uint64_t after = ~c.digits >> at;
            if (after == 0)
                break; // runs on into the next window
            const int len = __builtin_ctzll(after);
            const std::uint32_t v = len <= 7 ? digits_value(p + at, len) : 0;
            if (len > 7 || v > maxval)
                return {pos + std::size_t(at), k};
            if (store)
                put<copies>(out, k, v);
            ++k;
            taken = std::size_t(at + len);
        }
        if (k == wanted)
            return {pos + taken, k};
        if (starts) {
            // Go on from the start of the number that runs on.
            const int at = __builtin_ctzll(starts);
            if (at == 0)
                return {pos, k}; // 64 digits or more
            pos += std::size_t(at);
            continue;
        }
        if (others)
            return {pos + std::size_t(__builtin_ctzll(others)), k};
        pos += window;
    }
    return {pos, k};
}

} // namespace

plain_scan scan_plain_samples(const unsigned char* text, std::size_t length, std::uint32_t* out,
                              int copies, std::size_t wanted, std::uint32_t maxval)
{
    if (!out)
        return scan_samples<1, false>(text, length, out, wanted, maxval);
    if (copies == 1)
        return scan_samples<1, true>(text, length, out, wanted, maxval);
    return scan_samples<3, true>(text, length, out, wanted, maxval);
}

plain_scan scan_plain_bits(const unsigned char* text, std::size_t length, pixel* out,
                           std::size_t wanted)
{
    std::size_t pos = 0, k = 0;
    while (k < wanted && length - pos >= window) {
        const unsigned char* p = text + pos;
        const classes c = classify(p);
        const std::uint64_t bits = c.zeros | c.ones;
        const std::uint64_t others = ~(bits | c.spaces);
        // Take the runs of 0 and 1 between the white space whole: a bitmap
        // is mostly long runs with a line end now and then.
        std::size_t taken = 0;
        for (std::uint64_t rest = bits & before_first(others); rest && k < wanted;) {
            const int at = __builtin_ctzll(rest);
            const std::uint64_t after = ~bits >> at;
            std::size_t run =
                after ? std::size_t(__builtin_ctzll(after)) : window - std::size_t(at);
            run = std::min(run, wanted - k);
            if (out)
                unpack_run(c.ones >> at, out + k, run);
            k += run;
            taken = std::size_t(at) + run;
            rest = taken < window ? rest & (~std::uint64_t(0) << taken) : 0;
        }
        if (k == wanted)
            return {pos + taken, k};
        if (others)
            return {pos + std::size_t(__builtin_ctzll(others)), k};
        pos += window;
    }
    return {pos, k};
}

unsigned char* print_large_sample(unsigned char* out, std::uint32_t v)
{
    // The thousands, then three digits with leading zeros.
    std::uint32_t high = v / 1000, low = v % 1000;
    out = print_sample(out, high);
    out[0] = static_cast<unsigned char>('0' + low / 100);
    out[1] = static_cast<unsigned char>('0' + low / 10 % 10);
    out[2] = static_cast<unsigned char>('0' + low % 10);
    return out + 3;
}
