// Colours for padding: names and hexadecimal forms, scaled to an image's maxval.
#pragma once

#include <cstdint>
#include <string>

// A colour as it was written: each channel's value and the bit width k it
// was written in (4 for #rgb, 8 for a name or #rrggbb, 16 for
// #rrrrggggbbbb), so a channel runs from 0 to 2^k - 1; or transparent,
// which is no colour but 0 in every plane of an image with an alpha plane.
struct pm_colour {
    std::uint32_t r = 0;
    std::uint32_t g = 0;
    std::uint32_t b = 0;
    int bits = 8;
    bool transparent = false;
};

// Reads one of the 148 colour names of CSS (white, green, rebeccapurple and
// so on; any case), transparent, or #rgb, #rrggbb, #rrrrggggbbbb
// (hexadecimal digits of either case). option names the option in the
// message, e.g. "-padcolor". Never returns when text is none of those.
pm_colour pm_parse_colour(const char* text, const char* option);

// round(v * maxval / (2^bits - 1)) in exact integer arithmetic, for
// 0 <= v <= 2^bits - 1, bits 1 to 16 and maxval 1 to 65535.
std::uint32_t pm_scale_channel(std::uint32_t v, int bits, std::uint32_t maxval);

// A colour's samples in an image of a given maxval.
struct pm_colour_samples {
    std::uint32_t r = 0;
    std::uint32_t g = 0;
    std::uint32_t b = 0;
    std::uint32_t gray = 0;    // round(0.299 r + 0.587 g + 0.114 b) of the scaled r, g, b
    bool bitmap_white = false; // the colour's own luma is at least half of full scale
};

// The channels scaled to maxval, their luma, and whether a bitmap shows the
// colour as white. The gray sample is the luma of the channels already
// scaled and rounded, so that it agrees with the red, green and blue
// samples written into the same image. The white decision is taken of the
// channels as written, at full precision, for no maxval: rounded to 0 or 1
// first, a channel of one half would weigh as much as a full one.
pm_colour_samples pm_colour_at(const pm_colour& c, std::uint32_t maxval);

// The colour as messages give it: "transparent", or in hexadecimal at the
// width it was written in, as "#ff8000".
std::string pm_colour_text(const pm_colour& c);
