// Raw samples: the inner loops between raw PNM bytes and pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rows.h"

// Each unpacks n pixels from in to out; a gray sample fills all three of a
// pixel's samples. Words are two bytes, most significant first. Bits are
// eight pixels a byte, high bit first, 1 for black (0) and 0 for white (1).
void unpack_bytes(const std::uint8_t* in, pixel* out, std::size_t n, int channels);
void unpack_words(const std::uint8_t* in, pixel* out, std::size_t n, int channels);
void unpack_bits(const std::uint8_t* in, pixel* out, std::size_t n);

// Each packs n pixels from in to out, the inverse of its unpack; bits pads
// the last byte with 0.
void pack_bytes(const pixel* in, std::uint8_t* out, std::size_t n, int channels);
void pack_words(const pixel* in, std::uint8_t* out, std::size_t n, int channels);
void pack_bits(const pixel* in, std::uint8_t* out, std::size_t n);

// The position of the first of n samples of one or two bytes that is above
// maxval, or n when none is.
std::size_t first_above(const std::uint8_t* in, std::size_t n, std::size_t sample_bytes,
                        std::uint32_t maxval);
