// A reference PNM codec for the tests, written apart from the library: it
// encodes images exactly as boxcarve lays them out and decodes any layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_image {
    char magic = '6'; // '1' to '6'
    int cols = 0;
    int rows = 0;
    std::uint32_t maxval = 255;         // 1 for a bitmap
    std::vector<std::uint32_t> samples; // row-major, channels() a pixel; bitmap: 1 is black

    int channels() const { return magic == '3' || magic == '6' ? 3 : 1; }
    bool bitmap() const { return magic == '1' || magic == '4'; }
    std::uint32_t at(int x, int y, int c) const
    {
        return samples[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) *
                           std::size_t(channels()) +
                       std::size_t(c)];
    }
};

// Header "P<magic>\n<cols> <rows>\n[<maxval>\n]", then the rows; plain rows
// start on a line of their own and wrap before 70 characters.
std::string encode(const test_image& img);

// Decodes one image; throws std::runtime_error on anything malformed.
test_image decode(const std::string& bytes);

// A deterministic image whose samples vary with seed and position.
test_image pattern_image(char magic, int cols, int rows, std::uint32_t maxval, std::uint32_t seed);

// The black sample value of an image: 1 (a set bit) in a bitmap, 0 otherwise.
inline std::uint32_t black_sample(const test_image& img)
{
    return img.bitmap() ? 1 : 0;
}

// The rectangle from column first_col to last_col and row first_row to
// last_row (inclusive) of img, black wherever it lies outside img.
test_image crop_reference(const test_image& img, long long first_col, long long last_col,
                          long long first_row, long long last_row);
