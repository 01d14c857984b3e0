// Rows: the pixel record and the buffers that hold a row of them.
#pragma once

#include <cstddef>
#include <cstdint>

// A pixel: red, green and blue samples. Gray formats keep the gray value in
// all three; in a bitmap 0 is black and 1 is white.
struct pixel {
    std::uint32_t r = 0;
    std::uint32_t g = 0;
    std::uint32_t b = 0;
};

static_assert(sizeof(pixel) == 3 * sizeof(std::uint32_t), "a pixel is three packed samples");

// A row of n pixels as a row of 3 n samples: the struct is standard-layout
// and packed, so its samples lie side by side. Loops over samples vectorize
// where loops over pixels would not.
inline std::uint32_t* pixel_samples(pixel* row)
{
    return reinterpret_cast<std::uint32_t*>(row);
}
inline const std::uint32_t* pixel_samples(const pixel* row)
{
    return reinterpret_cast<const std::uint32_t*>(row);
}

// A buffer of count elements of size bytes each (its contents undefined).
// Never returns without one: an impossible size or a failed allocation ends
// the program through pm_error. The caller frees it with pm_freerow.
void* pm_allocrow(int count, std::size_t size);

void pm_freerow(void* row);
