// Colours for padding: names and hexadecimal forms, scaled to an image's maxval.
#include "colour.h"

#include <cstring>

#include "messages.h"

namespace {

// Turns a colour given as text into channel values with a bit width, and those into samples for an
// image's maxval. Parsing tries the name table first, then the word transparent, then the
// hexadecimal form, and ends in an error when none fits. The parsed colour keeps its channels as
// they were written, so scaling is a separate, later step that can be repeated for another maxval
// without adding up rounding errors. The same unscaled channels serve the black or white decision
// and the text form used in messages.
struct named_colour {
    // Must be in lower case, as same_name folds only the text that it compares with this.
    const char* name;
    std::uint32_t rgb; // 0xrrggbb
};

// The named colours of CSS, which SVG and the web share: 148 names, in
// alphabetical order, gray and grey spelt both ways.
const named_colour named_colours[] = {
    {"aliceblue",            0xf0f8ff},
    {"antiquewhite",         0xfaebd7},
    {"aqua",                 0x00ffff},
    {"aquamarine",           0x7fffd4},
    {"azure",                0xf0ffff},
    {"beige",                0xf5f5dc},
    {"bisque",               0xffe4c4},
    {"black",                0x000000},
    {"blanchedalmond",       0xffebcd},
    {"blue",                 0x0000ff},
    {"blueviolet",           0x8a2be2},
    {"brown",                0xa52a2a},
    {"burlywood",            0xdeb887},
    {"cadetblue",            0x5f9ea0},
    {"chartreuse",           0x7fff00},
    {"chocolate",            0xd2691e},
    {"coral",                0xff7f50},
    {"cornflowerblue",       0x6495ed},
    {"cornsilk",             0xfff8dc},
    {"crimson",              0xdc143c},
    {"cyan",                 0x00ffff},
    {"darkblue",             0x00008b},
    {"darkcyan",             0x008b8b},
    {"darkgoldenrod",        0xb8860b},
    {"darkgray",             0xa9a9a9},
    {"darkgreen",            0x006400},
    {"darkgrey",             0xa9a9a9},
    {"darkkhaki",            0xbdb76b},
    {"darkmagenta",          0x8b008b},
    {"darkolivegreen",       0x556b2f},
    {"darkorange",           0xff8c00},
    {"darkorchid",           0x9932cc},
    {"darkred",              0x8b0000},
    {"darksalmon",           0xe9967a},
    {"darkseagreen",         0x8fbc8f},
    {"darkslateblue",        0x483d8b},
    {"darkslategray",        0x2f4f4f},
    {"darkslategrey",        0x2f4f4f},
    {"darkturquoise",        0x00ced1},
    {"darkviolet",           0x9400d3},
    {"deeppink",             0xff1493},
    {"deepskyblue",          0x00bfff},
    {"dimgray",              0x696969},
    {"dimgrey",              0x696969},
    {"dodgerblue",           0x1e90ff},
    {"firebrick",            0xb22222},
    {"floralwhite",          0xfffaf0},
    {"forestgreen",          0x228b22},
    {"fuchsia",              0xff00ff},
    {"gainsboro",            0xdcdcdc},
    {"ghostwhite",           0xf8f8ff},
    {"gold",                 0xffd700},
    {"goldenrod",            0xdaa520},
    {"gray",                 0x808080},
    {"green",                0x008000},
    {"greenyellow",          0xadff2f},
    {"grey",                 0x808080},
    {"honeydew",             0xf0fff0},
    {"hotpink",              0xff69b4},
    {"indianred",            0xcd5c5c},
    {"indigo",               0x4b0082},
    {"ivory",                0xfffff0},
    {"khaki",                0xf0e68c},
    {"lavender",             0xe6e6fa},
    {"lavenderblush",        0xfff0f5},
    {"lawngreen",            0x7cfc00},
    {"lemonchiffon",         0xfffacd},
    {"lightblue",            0xadd8e6},
    {"lightcoral",           0xf08080},
    {"lightcyan",            0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray",            0xd3d3d3},
    {"lightgreen",           0x90ee90},
    {"lightgrey",            0xd3d3d3},
    {"lightpink",            0xffb6c1},
    {"lightsalmon",          0xffa07a},
    {"lightseagreen",        0x20b2aa},
    {"lightskyblue",         0x87cefa},
    {"lightslategray",       0x778899},
    {"lightslategrey",       0x778899},
    {"lightsteelblue",       0xb0c4de},
    {"lightyellow",          0xffffe0},
    {"lime",                 0x00ff00},
    {"limegreen",            0x32cd32},
    {"linen",                0xfaf0e6},
    {"magenta",              0xff00ff},
    {"maroon",               0x800000},
    {"mediumaquamarine",     0x66cdaa},
    {"mediumblue",           0x0000cd},
    {"mediumorchid",         0xba55d3},
    {"mediumpurple",         0x9370db},
    {"mediumseagreen",       0x3cb371},
    {"mediumslateblue",      0x7b68ee},
    {"mediumspringgreen",    0x00fa9a},
    {"mediumturquoise",      0x48d1cc},
    {"mediumvioletred",      0xc71585},
    {"midnightblue",         0x191970},
    {"mintcream",            0xf5fffa},
    {"mistyrose",            0xffe4e1},
    {"moccasin",             0xffe4b5},
    {"navajowhite",          0xffdead},
    {"navy",                 0x000080},
    {"oldlace",              0xfdf5e6},
    {"olive",                0x808000},
    {"olivedrab",            0x6b8e23},
    {"orange",               0xffa500},
    {"orangered",            0xff4500},
    {"orchid",               0xda70d6},
    {"palegoldenrod",        0xeee8aa},
    {"palegreen",            0x98fb98},
    {"paleturquoise",        0xafeeee},
    {"palevioletred",        0xdb7093},
    {"papayawhip",           0xffefd5},
    {"peachpuff",            0xffdab9},
    {"peru",                 0xcd853f},
    {"pink",                 0xffc0cb},
    {"plum",                 0xdda0dd},
    {"powderblue",           0xb0e0e6},
    {"purple",               0x800080},
    {"rebeccapurple",        0x663399},
    {"red",                  0xff0000},
    {"rosybrown",            0xbc8f8f},
    {"royalblue",            0x4169e1},
    {"saddlebrown",          0x8b4513},
    {"salmon",               0xfa8072},
    {"sandybrown",           0xf4a460},
    {"seagreen",             0x2e8b57},
    {"seashell",             0xfff5ee},
    {"sienna",               0xa0522d},
    {"silver",               0xc0c0c0},
    {"skyblue",              0x87ceeb},
    {"slateblue",            0x6a5acd},
    {"slategray",            0x708090},
    {"slategrey",            0x708090},
    {"snow",                 0xfffafa},
    {"springgreen",          0x00ff7f},
    {"steelblue",            0x4682b4},
    {"tan",                  0xd2b48c},
    {"teal",                 0x008080},
    {"thistle",              0xd8bfd8},
    {"tomato",               0xff6347},
    {"turquoise",            0x40e0d0},
    {"violet",               0xee82ee},
    {"wheat",                0xf5deb3},
    {"white",                0xffffff},
    {"whitesmoke",           0xf5f5f5},
    {"yellow",               0xffff00},
    {"yellowgreen",          0x9acd32},
};

// Folds ASCII letters only, whatever the locale; any other byte, including those above 127, comes
// back unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Ignores the case of text but not of name, so name has to be in lower case already.
bool same_name(const char* text, const char* name)
{
    for (; *text && *name; ++text, ++name)
        if (lower(*text) != *name)
            return false;
    // At least one string has ended here, so they are equal only if both have: "gold" against
    // "goldenrod" compares the terminator with 'e' and fails, and neither a prefix nor a longer
    // word passes for a name.
    return *text == *name;
}

// The value of a hexadecimal digit, or -1 for any other byte.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // With the case folded, one range covers both: 'F' becomes 'f', which gives 5 + 10 = 15.
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads digits hexadecimal digits from text into *v; false if one is not.
bool read_hex(const char* text, int digits, std::uint32_t* v)
{
    *v = 0;
    // Each digit shifts the earlier ones up by four bits: "8c" gives 8, then 8 * 16 + 12 = 140.
    // Callers ask for four digits at most, so the value stays below 2^16.
    for (int i = 0; i < digits; ++i) {
        int d = hex_value(text[i]);
        // A terminator is no digit either, so a text that is too short stops here and is not read
        // past its end. *v then holds only the digits before it.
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
    // Divisibility by three would not do as the test: 9 digits would pass it, with a channel width
    // that is not among the accepted forms.
    if (n != 3 && n != 6 && n != 12)
        return false;
    int digits = int(n / 3);
    c->bits = 4 * digits;
    // The channels follow one another without separators: in "#ff8000" they start at offsets 1, 3
    // and 5 and give 255, 128 and 0. After a bad digit *c is partly filled, so it is usable only
    // when this returns true.
    return read_hex(text + 1, digits, &c->r) && read_hex(text + 1 + digits, digits, &c->g) &&
           read_hex(text + 1 + 2 * digits, digits, &c->b);
}

} // namespace

pm_colour pm_parse_colour(const char* text, const char* option)
{
    // A match unpacks the table's 24-bit value: 0xff8c00 gives 255, 140 and 0. Red needs no mask,
    // as nothing lies above it.
    for (const named_colour& n : named_colours)
        if (same_name(text, n.name))
            return pm_colour{
                .r = n.rgb >> 16, .g = n.rgb >> 8 & 0xff, .b = n.rgb & 0xff, .bits = 8};
    // The channels keep their default of 0, so code that must tell this from black has to look at
    // the flag.
    if (same_name(text, "transparent"))
        return pm_colour{.transparent = true};
    pm_colour c;
    if (read_hex_colour(text, &c))
        return c;
    pm_error("%s cannot read the colour '%s'; give one of the CSS colour names that "
             "%s(1) lists, such as white or darkslategray, transparent, or #rgb, #rrggbb or "
             "#rrrrggggbbbb.",
             option, text, pm_program_name);
}

std::uint32_t pm_scale_channel(std::uint32_t v, int bits, std::uint32_t maxval)
{
    // floor((2 v maxval + top) / (2 top)) rounds v maxval / top to the
    // nearest integer. top = 2^bits - 1 is odd, so the quotient is never
    // exactly halfway and no tie rule is needed. 2 v maxval < 2^33.
    std::uint64_t top = (std::uint64_t(1) << bits) - 1;
    // Widening v before the multiplication matters, as 2 * 65535 * 65535 does not fit in 32 bits.
    // For v = 128, 8 bits and maxval 15 this is (3840 + 255) / 510 = 8. The ends are exact: 0
    // stays 0, and the highest v gives maxval.
    return std::uint32_t((2 * std::uint64_t(v) * maxval + top) / (2 * top));
}

// Does not look at the transparent flag: such a colour, as parsed, has zero channels and so gets 0
// in each sample and no white.
pm_colour_samples pm_colour_at(const pm_colour& c, std::uint32_t maxval)
{
    pm_colour_samples s;
    s.r = pm_scale_channel(c.r, c.bits, maxval);
    s.g = pm_scale_channel(c.g, c.bits, maxval);
    s.b = pm_scale_channel(c.b, c.bits, maxval);
    // The weights in thousandths; + 500 rounds halves up. At most
    // 1000 * 65535 + 500, well within 32 bits.
    s.gray = (299 * s.r + 587 * s.g + 114 * s.b + 500) / 1000;
    // The same weights on the channels as written, before any rounding: a
    // channel rounded to 0 or 1 first would turn a dark green white and a
    // light pink black. At most 2 * 1000 * 65535.
    std::uint64_t top = (std::uint64_t(1) << c.bits) - 1;
    // The weights add up to 1000, so this runs from 0 for black to 1000 * top for white.
    std::uint64_t luma =
        299 * std::uint64_t(c.r) + 587 * std::uint64_t(c.g) + 114 * std::uint64_t(c.b);
    // Doubling the luma avoids halving top, which is odd. With 8 bits the limit is 255000: #808080
    // gives 256000 and is white, #7f7f7f gives 254000 and is not.
    s.bitmap_white = 2 * luma >= 1000 * top;
    return s;
}

// The result can be parsed again to the same colour, but a name is not kept: orange comes back as
// "#ffa500".
std::string pm_colour_text(const pm_colour& c)
{
    // Has to come first, as the zero channels would otherwise print as black.
    if (c.transparent)
        return "transparent";
    const int digits = c.bits / 4;
    // Each * takes its width from the argument before the value. The zero padding keeps the
    // channels apart: without it, 0, 128 and 0 would print as "#0800" instead of "#008000".
    return pm_format("#%0*x%0*x%0*x", digits, unsigned(c.r), digits, unsigned(c.g), digits,
                     unsigned(c.b));
}
