// Halving rows: each pixel of a row of the level below a pyramid's level
// is the exact integer mean of a 2 x 2 block of the level above.
#include "shrink_rows.h"

namespace {

// A bitmap's pixel k as gray: white (bit 0 in PBM) is 255.
unsigned bit_gray(const unsigned char* row, std::int64_t k)
{
    // Pixels run from a byte's high bit down: k = 10 reads byte 1 and shifts it right by 5 before
    // the mask.
    return (row[k >> 3] >> (7 - (k & 7)) & 1) ? 0 : 255;
}

void shrink_bits(const unsigned char* upper, const unsigned char* lower, std::int64_t cols,
                 unsigned char* out)
{
    for (std::int64_t x = 0; x < cols; x += 2) {
        // An odd last column is paired with itself: with cols 5, x = 4 counts its two pixels twice
        // and fills out[2].
        const std::int64_t right = x + 1 < cols ? x + 1 : x;
        const unsigned sum = bit_gray(upper, x) + bit_gray(upper, right) + bit_gray(lower, x) +
                             bit_gray(lower, right);
        // Adding half the divisor rounds half up: two white pixels of four give (510 + 2) / 4 =
        // 128.
        out[x >> 1] = static_cast<unsigned char>((sum + 2) / 4);
    }
}

// Rows of one byte a sample and no alpha, the common case, in one plain
// loop over the samples.
void shrink_bytes(const unsigned char* upper, const unsigned char* lower, std::int64_t cols,
                  int samples, unsigned char* out)
{
    // Leaves out an odd last column, so that i + samples below stays inside the row.
    const std::int64_t pairs = cols / 2;
    const std::int64_t step = 2 * samples;
    for (std::int64_t x = 0; x < pairs; ++x)
        for (int s = 0; s < samples; ++s) {
            // The left pixel's sample; its right neighbour lies samples bytes on. For RGB, x = 1
            // and s = 2 read bytes 8 and 11 and write byte 5.
            const std::int64_t i = x * step + s;
            const unsigned sum =
                unsigned(upper[i]) + upper[i + samples] + lower[i] + lower[i + samples];
            out[x * samples + s] = static_cast<unsigned char>((sum + 2) / 4);
        }
    if (cols % 2 != 0)
        for (int s = 0; s < samples; ++s) {
            const std::int64_t i = pairs * step + s;
            // Doubling stands for taking the last column twice, so the divisor stays 4.
            const unsigned sum = 2 * (unsigned(upper[i]) + lower[i]);
            out[pairs * samples + s] = static_cast<unsigned char>((sum + 2) / 4);
        }
}

// The index i counts samples, not bytes; a wide sample is two bytes, the high one first.
std::uint32_t sample_at(const unsigned char* row, std::int64_t i, bool wide)
{
    return wide ? std::uint32_t(row[2 * i]) << 8 | row[2 * i + 1] : row[i];
}

// The casts drop higher bits, so value must fit the sample; a rounded mean does, as it cannot
// exceed the largest sample averaged.
void put_sample(unsigned char* row, std::int64_t i, bool wide, std::uint64_t value)
{
    if (wide) {
        row[2 * i] = static_cast<unsigned char>(value >> 8);
        row[2 * i + 1] = static_cast<unsigned char>(value);
    } else {
        row[i] = static_cast<unsigned char>(value);
    }
}

// Any other rows: samples of one byte or two, with or without alpha. With
// 16-bit samples a block's Σ c·a reaches 4 × 65535², so the sums are 64-bit.
void shrink_samples(const shrink_form& f, const unsigned char* upper, const unsigned char* lower,
                    std::int64_t cols, unsigned char* out)
{
    const bool wide = f.from.sample_bytes == 2;
    const int n = f.samples;
    const int colours = f.alpha ? n - 1 : n;
    for (std::int64_t x = 0; x < cols; x += 2) {
        const std::int64_t left = x * n;
        const std::int64_t right = (x + 1 < cols ? x + 1 : x) * n;
        const std::int64_t at = (x / 2) * n;
        std::uint64_t alphas = 0;
        // The opacity is a plain mean, but its unrounded sum is kept as the divisor for the
        // colours.
        if (f.alpha) {
            const std::int64_t a = n - 1;
            alphas = std::uint64_t(sample_at(upper, left + a, wide)) +
                     sample_at(upper, right + a, wide) + sample_at(lower, left + a, wide) +
                     sample_at(lower, right + a, wide);
            put_sample(out, at + a, wide, (alphas + 2) / 4);
        }
        for (int s = 0; s < colours; ++s) {
            const std::int64_t l = left + s, r = right + s;
            if (!f.alpha) {
                const std::uint64_t sum = std::uint64_t(sample_at(upper, l, wide)) +
                                          sample_at(upper, r, wide) + sample_at(lower, l, wide) +
                                          sample_at(lower, r, wide);
                put_sample(out, at + s, wide, (sum + 2) / 4);
                continue;
            }
            // The distance from colour sample s to its own pixel's alpha: for RGBA, s = 1 gives 2,
            // so l + a is left + 3.
            const std::int64_t a = n - 1 - s;
            const std::uint64_t weighted =
                std::uint64_t(sample_at(upper, l, wide)) * sample_at(upper, l + a, wide) +
                std::uint64_t(sample_at(upper, r, wide)) * sample_at(upper, r + a, wide) +
                std::uint64_t(sample_at(lower, l, wide)) * sample_at(lower, l + a, wide) +
                std::uint64_t(sample_at(lower, r, wide)) * sample_at(lower, r + a, wide);
            // The test for 0 avoids dividing by zero. Transparent pixels carry no weight: one
            // pixel of colour 200 and alpha 255 beside three of alpha 0 gives (102000 + 255) / 510
            // = 200, not a darkened mean.
            put_sample(out, at + s, wide, alphas == 0 ? 0 : (2 * weighted + alphas) / (2 * alphas));
        }
    }
}

} // namespace

shrink_form shrink_form_of(const raw_layout& from, int samples, bool alpha)
{
    shrink_form f{.from = from, .to = from, .samples = samples, .alpha = alpha};
    // Averaging black and white makes grays that a bit cannot hold, so only a bitmap changes its
    // layout.
    if (from.bits)
        f.to = pnm_raw_tuple_layout(255, 1);
    return f;
}

void shrink_row(const shrink_form& f, const unsigned char* upper, const unsigned char* lower,
                std::int64_t cols, unsigned char* out)
{
    // Bitmaps must be told apart first, since the other loops index whole samples, not bits.
    if (f.from.bits)
        shrink_bits(upper, lower, cols, out);
    else if (f.from.sample_bytes == 1 && !f.alpha)
        shrink_bytes(upper, lower, cols, f.samples, out);
    else
        shrink_samples(f, upper, lower, cols, out);
}
