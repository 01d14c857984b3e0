// Byte order: multi-byte words read from and stored to bytes, whatever the processor's order.
//
// Read words from bytes with these, never by copying bytes into an integer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Eight bytes as a little-endian word, whatever the processor's byte order.
inline std::uint64_t pm_load_le64(const unsigned char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        w = 0;
        for (int i = 7; i >= 0; --i)
            w = w << 8 | p[i];
    }
    return w;
}

// Stores w at p as eight little-endian bytes.
inline void pm_store_le64(unsigned char* p, std::uint64_t w)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < 8; ++i, w >>= 8)
            p[i] = static_cast<unsigned char>(w);
        return;
    }
    std::memcpy(p, &w, 8);
}

// Eight bytes as a big-endian word, the first byte the most significant.
// On a little-endian processor with GCC or clang, one load and a bswap.
inline std::uint64_t pm_load_be64(const unsigned char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
        w = __builtin_bswap64(w);
#else
        w = 0;
        for (int i = 0; i < 8; ++i)
            w = w << 8 | p[i];
#endif
    }
    return w;
}

// Stores w at p as eight big-endian bytes.
inline void pm_store_be64(unsigned char* p, std::uint64_t w)
{
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
        w = __builtin_bswap64(w);
#else
        for (int i = 7; i >= 0; --i, w >>= 8)
            p[i] = static_cast<unsigned char>(w);
        return;
#endif
    }
    std::memcpy(p, &w, 8);
}
