// Raw samples: the inner loops between raw PNM bytes and pixels.
//
// These run once for every byte of every image. The sample loops are flat
// loops that the compiler turns into vector code, built for the baseline
// instruction set and for AVX2 and picked at run time; the loops that it
// does not vectorize well (bitmaps, gray rows) have AVX2 versions written
// out, taken where the processor has it.
#include "raw_samples.h"

#include <array>
#include <cstring>

#include "compiler.h"

// A baseline build leaves the AVX2 versions out (platform.h), so that the
// suite can test the baseline loops on a processor that has AVX2.
#ifdef PM_HAVE_AVX2_PATHS
#include <immintrin.h>
#define HAVE_AVX2_PATHS 1
#endif
#define VECTOR_CLONES PM_TARGET_CLONES

namespace {

// For every byte of a raw bitmap, the 24 samples of its eight pixels.
using bit_pixels = std::array<std::uint32_t, 24>;

constexpr std::array<bit_pixels, 256> make_bit_table()
{
    std::array<bit_pixels, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned b = 0; b < 8; ++b)
            for (unsigned c = 0; c < 3; ++c)
                table[byte][3 * b + c] = (byte >> (7 - b)) & 1 ? 0 : 1;
    return table;
}

alignas(32) constexpr std::array<bit_pixels, 256> bit_table = make_bit_table();

#ifdef HAVE_AVX2_PATHS
const bool has_avx2 = [] {
    __builtin_cpu_init(); // this may run before the runtime's own constructors
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}();
#endif

#ifdef HAVE_AVX2_PATHS
// Sixteen gray bytes make 48 samples, six stores of eight: each takes its
// bytes, widened to 32 bits, from the sixteen by one shuffle.
using shuffle_mask = std::array<std::uint8_t, 32>;

constexpr std::array<shuffle_mask, 6> make_gray_masks()
{
    std::array<shuffle_mask, 6> masks{};
    for (unsigned j = 0; j < 6; ++j)
        for (unsigned m = 0; m < 8; ++m)
            for (unsigned b = 0; b < 4; ++b)
                masks[j][4 * m + b] = b == 0 ? static_cast<std::uint8_t>((8 * j + m) / 3) : 0x80;
    return masks;
}

alignas(32) constexpr std::array<shuffle_mask, 6> gray_masks = make_gray_masks();

// Unpacks the pixels of whole groups of sixteen; returns how many.
__attribute__((target("avx2"))) std::size_t unpack_gray_bytes_avx2(const std::uint8_t* in,
                                                                   std::uint32_t* o, std::size_t n)
{
    __m256i masks[6];
    for (int j = 0; j < 6; ++j)
        masks[j] =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(gray_masks[std::size_t(j)].data()));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i gray =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        __m256i* to = reinterpret_cast<__m256i*>(o + 3 * i);
        for (int j = 0; j < 6; ++j)
            _mm256_storeu_si256(to + j, _mm256_shuffle_epi8(gray, masks[j]));
    }
    return i;
}

#endif

void unpack_whole_bytes(const std::uint8_t* in, std::uint32_t* o, std::size_t whole)
{
    for (std::size_t j = 0; j < whole; ++j)
        std::memcpy(o + 24 * j, bit_table[in[j]].data(), sizeof(bit_pixels));
}

#ifdef HAVE_AVX2_PATHS
// The same in 32-byte moves, half as many stores as the baseline's.
__attribute__((target("avx2"))) void unpack_whole_bytes_avx2(const std::uint8_t* in,
                                                             std::uint32_t* o, std::size_t whole)
{
    for (std::size_t j = 0; j < whole; ++j) {
        const __m256i* from = reinterpret_cast<const __m256i*>(bit_table[in[j]].data());
        __m256i* to = reinterpret_cast<__m256i*>(o + 24 * j);
        for (int k = 0; k < 3; ++k)
            _mm256_storeu_si256(to + k, _mm256_loadu_si256(from + k));
    }
}
#endif

// Packs the first `whole` groups of eight pixels, one byte each.
void pack_whole_bytes(const std::uint32_t* s, std::uint8_t* out, std::size_t whole)
{
    for (std::size_t j = 0; j < whole; ++j) {
        const std::uint32_t* p = s + 24 * j;
        out[j] = static_cast<std::uint8_t>((p[0] == 0) << 7 | (p[3] == 0) << 6 | (p[6] == 0) << 5 |
                                           (p[9] == 0) << 4 | (p[12] == 0) << 3 |
                                           (p[15] == 0) << 2 | (p[18] == 0) << 1 | (p[21] == 0));
    }
}

#ifdef HAVE_AVX2_PATHS
// The same with AVX2: compare 24 samples with zero at once, keep the bits
// of every third (the red ones) with pext, and reverse them with a table,
// since the first pixel goes in the high bit.
constexpr std::array<std::uint8_t, 256> make_reversed()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if (b & (1u << i))
                table[b] = static_cast<std::uint8_t>(table[b] | (0x80u >> i));
    return table;
}

constexpr std::array<std::uint8_t, 256> reversed = make_reversed();

__attribute__((target("avx2,bmi2"))) void
pack_whole_bytes_avx2(const std::uint32_t* s, std::uint8_t* out, std::size_t whole)
{
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t j = 0; j < whole; ++j) {
        const __m256i* p = reinterpret_cast<const __m256i*>(s + 24 * j);
        unsigned bits = 0;
        for (int k = 0; k < 3; ++k) {
            __m256i black = _mm256_cmpeq_epi32(_mm256_loadu_si256(p + k), zero);
            bits |= unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(black))) << (8 * k);
        }
        out[j] = reversed[_pext_u32(bits, 0x249249u)];
    }
}

#endif

} // namespace

VECTOR_CLONES void unpack_bytes(const std::uint8_t* in, pixel* out, std::size_t n, int channels)
{
    std::uint32_t* o = pixel_samples(out);
    if (channels == 3) {
        for (std::size_t k = 0; k < 3 * n; ++k)
            o[k] = in[k];
        return;
    }
    std::size_t i = 0;
#ifdef HAVE_AVX2_PATHS
    if (has_avx2)
        i = unpack_gray_bytes_avx2(in, o, n);
#endif
    for (; i < n; ++i) {
        std::uint32_t v = in[i];
        o[3 * i] = v;
        o[3 * i + 1] = v;
        o[3 * i + 2] = v;
    }
}

VECTOR_CLONES void unpack_words(const std::uint8_t* in, pixel* out, std::size_t n, int channels)
{
    std::uint32_t* o = pixel_samples(out);
    if (channels == 3) {
        for (std::size_t k = 0; k < 3 * n; ++k)
            o[k] = std::uint32_t(in[2 * k]) << 8 | in[2 * k + 1];
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = std::uint32_t(in[2 * i]) << 8 | in[2 * i + 1];
        o[3 * i] = v;
        o[3 * i + 1] = v;
        o[3 * i + 2] = v;
    }
}

void unpack_bits(const std::uint8_t* in, pixel* out, std::size_t n)
{
    std::uint32_t* o = pixel_samples(out);
    std::size_t whole = n / 8;
#ifdef HAVE_AVX2_PATHS
    if (has_avx2)
        unpack_whole_bytes_avx2(in, o, whole);
    else
#endif
        unpack_whole_bytes(in, o, whole);
    if (n % 8)
        std::memcpy(o + 24 * whole, bit_table[in[whole]].data(), (n % 8) * sizeof(pixel));
}

VECTOR_CLONES void pack_bytes(const pixel* in, std::uint8_t* out, std::size_t n, int channels)
{
    const std::uint32_t* s = pixel_samples(in);
    if (channels == 3) {
        for (std::size_t k = 0; k < 3 * n; ++k)
            out[k] = static_cast<std::uint8_t>(s[k]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(s[3 * i]);
}

VECTOR_CLONES void pack_words(const pixel* in, std::uint8_t* out, std::size_t n, int channels)
{
    const std::uint32_t* s = pixel_samples(in);
    if (channels == 3) {
        for (std::size_t k = 0; k < 3 * n; ++k) {
            out[2 * k] = static_cast<std::uint8_t>(s[k] >> 8);
            out[2 * k + 1] = static_cast<std::uint8_t>(s[k]);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(s[3 * i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(s[3 * i]);
    }
}

void pack_bits(const pixel* in, std::uint8_t* out, std::size_t n)
{
    const std::uint32_t* s = pixel_samples(in);
    std::size_t whole = n / 8;
#ifdef HAVE_AVX2_PATHS
    if (has_avx2)
        pack_whole_bytes_avx2(s, out, whole);
    else
#endif
        pack_whole_bytes(s, out, whole);
    if (n % 8) {
        unsigned byte = 0;
        for (std::size_t b = 0; b < n % 8; ++b)
            byte |= unsigned(s[24 * whole + 3 * b] == 0) << (7 - b);
        out[whole] = static_cast<std::uint8_t>(byte);
    }
}

VECTOR_CLONES std::size_t first_above(const std::uint8_t* in, std::size_t n,
                                      std::size_t sample_bytes, std::uint32_t maxval)
{
    // Find the largest sample first, in a loop without early exit that
    // vectorizes; only a faulty row pays for the search.
    std::uint32_t highest = 0;
    if (sample_bytes == 1) {
        std::uint8_t h = 0;
        for (std::size_t k = 0; k < n; ++k)
            h = in[k] > h ? in[k] : h;
        highest = h;
    } else {
        // The high bytes alone settle it where the maxval's low byte is
        // 0xff (1023, 4095): a loop over bytes, which every vector unit has.
        std::uint8_t high = 0;
        for (std::size_t k = 0; k < n; ++k)
            high = in[2 * k] > high ? in[2 * k] : high;
        if (high < maxval >> 8 || (high == maxval >> 8 && (maxval & 0xff) == 0xff))
            return n;
        std::uint16_t h = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::uint16_t v = static_cast<std::uint16_t>(in[2 * k] << 8 | in[2 * k + 1]);
            h = v > h ? v : h;
        }
        highest = h;
    }
    if (highest <= maxval)
        return n;
    for (std::size_t k = 0;; ++k) {
        std::uint32_t v = sample_bytes == 1 ? in[k] : std::uint32_t(in[2 * k]) << 8 | in[2 * k + 1];
        if (v > maxval)
            return k;
    }
}
