// A reference PAM (P7) codec for the tests, written apart from the library:
// it encodes images as boxcarve lays them out and decodes them strictly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_pam {
    int cols = 0;
    int rows = 0;
    int depth = 1;
    std::uint32_t maxval = 255;
    std::string tupltype;               // TUPLTYPE lines joined by blanks; empty: none
    std::vector<std::uint32_t> samples; // row-major, depth samples a tuple, planes in order

    std::uint32_t at(int x, int y, int plane) const
    {
        return samples[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) * std::size_t(depth) +
                       std::size_t(plane)];
    }
};

// "P7\nWIDTH w\nHEIGHT h\nDEPTH d\nMAXVAL m\n[TUPLTYPE t\n]ENDHDR\n", then the
// samples big-endian, one byte each up to maxval 255 and two above.
std::string encode_pam(const test_pam& img);

// Decodes one image; throws std::runtime_error on anything malformed: a
// header line other than WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments
// and blank lines before ENDHDR; a field missing, repeated or out of range
// (depth has no upper bound here); BLACKANDWHITE, GRAYSCALE or RGB, plain
// or _ALPHA, with another depth, or BLACKANDWHITE with a maxval above 1; a
// short raster; a sample above maxval. Bytes after the raster are ignored.
test_pam decode_pam(const std::string& bytes);

// A deterministic image whose samples vary with seed and position.
test_pam pattern_pam(int cols, int rows, int depth, std::uint32_t maxval,
                     const std::string& tupltype, std::uint32_t seed);
