// Plain samples: the inner loops between decimal text and sample values.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <cstring>

#include "rows.h"

// How far a scan got: the bytes it consumed and the samples it read.
struct plain_scan {
    std::size_t bytes;
    std::size_t samples;
};

// Reads up to wanted decimal samples from text[0, length), each preceded by
// white space or by nothing, into out (copies times each; out may be null).
// It stops, leaving the rest to a reader that handles every case, before
// anything other than digits and white space (comments, faults), before a
// number of eight digits or more or above maxval, and within 72 bytes of
// the end, where a number may go on past the text.
plain_scan scan_plain_samples(const unsigned char* text, std::size_t length, std::uint32_t* out,
                              int copies, std::size_t wanted, std::uint32_t maxval);

// The same for the characters 0 and 1 of a plain bitmap, with or without
// white space between them, into pixels: 1 (black) reads as 0, 0 as 1.
plain_scan scan_plain_bits(const unsigned char* text, std::size_t length, pixel* out,
                           std::size_t wanted);

// The digits of 0 to 999, left-aligned, and how many there are.
struct small_number {
    unsigned char digits[3];
    unsigned char length;
};

constexpr std::array<small_number, 1000> make_small_numbers()
{
    std::array<small_number, 1000> table{};
    for (unsigned v = 0; v < 1000; ++v) {
        unsigned char len = v < 10 ? 1 : v < 100 ? 2 : 3;
        unsigned x = v;
        for (int i = len - 1; i >= 0; --i, x /= 10)
            table[v].digits[i] = static_cast<unsigned char>('0' + x % 10);
        table[v].length = len;
    }
    return table;
}

inline constexpr std::array<small_number, 1000> small_numbers = make_small_numbers();

unsigned char* print_large_sample(unsigned char* out, std::uint32_t v);

// Writes v (at most 65535) in decimal at out, which has room for eight
// bytes, and returns the end of its digits. Small values copy all three
// digit bytes whatever their length: what comes next overwrites the rest.
inline unsigned char* print_sample(unsigned char* out, std::uint32_t v)
{
    if (v >= 1000)
        return print_large_sample(out, v);
    std::memcpy(out, small_numbers[v].digits, 3);
    return out + small_numbers[v].length;
}
