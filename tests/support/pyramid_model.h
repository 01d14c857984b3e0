// A plain, slow model of a pyramid's levels: an image as plain samples
// and the level below it, each pixel the mean of a 2 x 2 block by the
// rounding rules stated afresh.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace pyramid_model {

// An image as plain samples: cols x rows pixels of samples each, row by
// row; a bitmap holds 0 for black and 1 for white.
struct plain_image {
    std::int64_t cols = 0, rows = 0;
    int samples = 1;
    std::uint32_t maxval = 255;
    bool alpha = false;
    bool bitmap = false;
    std::vector<std::uint64_t> v;
    std::uint64_t at(std::int64_t x, std::int64_t y, int s) const
    {
        return v[std::size_t((y * cols + x) * samples + s)];
    }
};

// q / d rounded half up, by the remainder: the definition, not the code's
// formula.
inline std::uint64_t round_half_up(std::uint64_t q, std::uint64_t d)
{
    const std::uint64_t r = q / d;
    return 2 * (q - r * d) >= d ? r + 1 : r;
}

// The level below: each pixel from the block at (2x, 2y), a coordinate past
// the edge taken as the last one. Colours weighted by alpha, a transparent
// block black; a bitmap's block the share of white times 255.
inline plain_image model_shrink(const plain_image& in)
{
    plain_image out = in;
    out.cols = (in.cols + 1) / 2;
    out.rows = (in.rows + 1) / 2;
    out.bitmap = false;
    if (in.bitmap)
        out.maxval = 255;
    out.v.assign(std::size_t(out.cols * out.rows * in.samples), 0);
    for (std::int64_t y = 0; y < out.rows; ++y)
        for (std::int64_t x = 0; x < out.cols; ++x) {
            std::vector<std::pair<std::int64_t, std::int64_t>> block;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    block.push_back(
                        {std::min(2 * x + dx, in.cols - 1), std::min(2 * y + dy, in.rows - 1)});
            const int a = in.samples - 1;
            std::uint64_t alpha_sum = 0;
            if (in.alpha)
                for (auto [bx, by] : block)
                    alpha_sum += in.at(bx, by, a);
            for (int s = 0; s < in.samples; ++s) {
                std::uint64_t value = 0;
                if (in.bitmap) {
                    std::uint64_t whites = 0;
                    for (auto [bx, by] : block)
                        whites += in.at(bx, by, 0);
                    value = round_half_up(whites * 255, 4);
                } else if (in.alpha && s != a) {
                    std::uint64_t weighted = 0;
                    for (auto [bx, by] : block)
                        weighted += in.at(bx, by, s) * in.at(bx, by, a);
                    value = alpha_sum == 0 ? 0 : round_half_up(weighted, alpha_sum);
                } else {
                    std::uint64_t sum = 0;
                    for (auto [bx, by] : block)
                        sum += in.at(bx, by, s);
                    value = round_half_up(sum, 4);
                }
                out.v[std::size_t((y * out.cols + x) * in.samples + s)] = value;
            }
        }
    return out;
}

} // namespace pyramid_model
