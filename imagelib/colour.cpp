// Colours for padding: names and hexadecimal forms, scaled to an image's maxval.
#include "colour.h"

#include <cstring>

#include "messages.h"

namespace {

struct named_colour {
    const char* name;
    pm_colour colour;
};

const named_colour named_colours[] = {
    {"black",   {0x00, 0x00, 0x00, 8}},
    {"white",   {0xff, 0xff, 0xff, 8}},
    {"gray",    {0x80, 0x80, 0x80, 8}},
    {"grey",    {0x80, 0x80, 0x80, 8}},
    {"red",     {0xff, 0x00, 0x00, 8}},
    {"green",   {0x00, 0xff, 0x00, 8}},
    {"blue",    {0x00, 0x00, 0xff, 8}},
    {"cyan",    {0x00, 0xff, 0xff, 8}},
    {"magenta", {0xff, 0x00, 0xff, 8}},
    {"yellow",  {0xff, 0xff, 0x00, 8}},
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_name(const char* text, const char* name)
{
    for (; *text && *name; ++text, ++name)
        if (lower(*text) != *name)
            return false;
    return *text == *name;
}

// The value of a hexadecimal digit, or -1 for any other byte.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads digits hexadecimal digits from text into *v; false if one is not.
bool read_hex(const char* text, int digits, std::uint32_t* v)
{
    *v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hex_value(text[i]);
        if (d < 0)
            return false;
        *v = *v << 4 | std::uint32_t(d);
    }
    return true;
}

// "#" and three channels of one, two or four digits each; false otherwise.
bool read_hex_colour(const char* text, pm_colour* c)
{
    if (text[0] != '#')
        return false;
    std::size_t n = std::strlen(text + 1);
    if (n != 3 && n != 6 && n != 12)
        return false;
    int digits = int(n / 3);
    c->bits = 4 * digits;
    return read_hex(text + 1, digits, &c->r) && read_hex(text + 1 + digits, digits, &c->g) &&
           read_hex(text + 1 + 2 * digits, digits, &c->b);
}

} // namespace

pm_colour pm_parse_colour(const char* text, const char* option)
{
    for (const named_colour& n : named_colours)
        if (same_name(text, n.name))
            return n.colour;
    pm_colour c;
    if (read_hex_colour(text, &c))
        return c;
    pm_error("%s cannot read the colour '%s'; give a name (black, white, gray, red, green, blue, "
             "cyan, magenta, yellow) or #rgb, #rrggbb or #rrrrggggbbbb.",
             option, text);
}

std::uint32_t pm_scale_channel(std::uint32_t v, int bits, std::uint32_t maxval)
{
    // floor((2 v maxval + top) / (2 top)) rounds v maxval / top to the
    // nearest integer. top = 2^bits - 1 is odd, so the quotient is never
    // exactly halfway and no tie rule is needed. 2 v maxval < 2^33.
    std::uint64_t top = (std::uint64_t(1) << bits) - 1;
    return std::uint32_t((2 * std::uint64_t(v) * maxval + top) / (2 * top));
}

pm_colour_samples pm_colour_at(const pm_colour& c, std::uint32_t maxval)
{
    pm_colour_samples s;
    s.r = pm_scale_channel(c.r, c.bits, maxval);
    s.g = pm_scale_channel(c.g, c.bits, maxval);
    s.b = pm_scale_channel(c.b, c.bits, maxval);
    // The weights in thousandths; + 500 rounds halves up. At most
    // 1000 * 65535 + 500, well within 32 bits.
    s.gray = (299 * s.r + 587 * s.g + 114 * s.b + 500) / 1000;
    s.bitmap_white = 2 * std::uint64_t(s.gray) >= maxval;
    return s;
}
