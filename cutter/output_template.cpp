// Output templates: file names made from a tile's place, as in "t/{row}_{col:03}.ppm".
#include "output_template.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "../imagelib/messages.h"

namespace {

struct field_name {
    const char* name;
    template_field field;
};

const field_name field_names[] = {
    {"row",   template_field::row  },
    {"col",   template_field::col  },
    {"x",     template_field::x    },
    {"y",     template_field::y    },
    {"n",     template_field::n    },
    {"image", template_field::image},
};

[[noreturn]] void unknown_placeholder(const output_template& t, std::string_view inside)
{
    pm_error("The output template '%s' has an unknown placeholder {%.*s}; the placeholders are "
             "{row}, {col}, {x}, {y}, {n} and {image}.",
             t.source.c_str(), int(inside.size()), inside.data());
}

[[noreturn]] void bad_width(const output_template& t, std::string_view inside)
{
    pm_error("The output template '%s' has a bad width in {%.*s}; a width is a whole number "
             "from 1 to %d, as in {row:04}.",
             t.source.c_str(), int(inside.size()), inside.data(), template_max_width);
}

// Positions in messages count characters from 1, as a reader would.
[[noreturn]] void lone_brace(const output_template& t, std::size_t at)
{
    char brace = t.source[at];
    if (brace == '{')
        pm_error("The output template '%s' has a '{' at character %zu that opens no "
                 "placeholder; write {{ for a literal brace.",
                 t.source.c_str(), at + 1);
    pm_error("The output template '%s' has a lone '}' at character %zu; write }} for a literal "
             "brace.",
             t.source.c_str(), at + 1);
}

// The width after the colon: digits only, from 1 to the widest allowed. A
// leading zero is allowed and changes nothing: padding is always with zeros.
int parse_width(const output_template& t, std::string_view inside, std::string_view digits)
{
    int width = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, err] = std::from_chars(digits.data(), end, width);
    bool only_digits = !digits.empty() && digits[0] >= '0' && digits[0] <= '9';
    if (!only_digits || err != std::errc() || stop != end || width < 1 ||
        width > template_max_width)
        bad_width(t, inside);
    return width;
}

// One placeholder from what stands between its braces, such as "row:04".
template_piece parse_placeholder(const output_template& t, std::string_view inside)
{
    std::size_t colon = inside.find(':');
    std::string_view name = inside.substr(0, colon);
    template_piece piece;
    bool known = false;
    for (const field_name& f : field_names)
        if (name == f.name) {
            piece.field = f.field;
            known = true;
        }
    if (!known)
        unknown_placeholder(t, inside);
    if (colon != std::string_view::npos)
        piece.width = parse_width(t, inside, inside.substr(colon + 1));
    return piece;
}

void append_text(output_template& t, char c)
{
    if (t.pieces.empty() || t.pieces.back().field != template_field::text)
        t.pieces.push_back(template_piece{});
    t.pieces.back().text += c;
}

std::int64_t value_of(template_field field, const tile_place& place)
{
    switch (field) {
    case template_field::row:
        return place.row;
    case template_field::col:
        return place.col;
    case template_field::x:
        return place.x;
    case template_field::y:
        return place.y;
    case template_field::n:
        return place.n;
    case template_field::image:
        return place.image;
    case template_field::text:
        break;
    }
    return 0;
}

// The value in decimal, zeros after the sign up to width characters, as
// printf's "%0*lld" would write it.
void append_number(std::string& out, std::int64_t value, int width)
{
    char digits[24];
    auto [end, err] = std::to_chars(digits, digits + sizeof digits, value);
    (void)err; // 24 characters hold every 64-bit value
    std::size_t length = std::size_t(end - digits);
    std::size_t sign = value < 0 ? 1 : 0;
    out.append(digits, sign);
    if (std::size_t(width) > length)
        out.append(std::size_t(width) - length, '0');
    out.append(digits + sign, length - sign);
}

} // namespace

output_template parse_output_template(const char* text)
{
    output_template t;
    t.source = text;
    if (t.source.empty())
        pm_error("The output template is empty; give a file name such as 'tile_{row}_{col}.ppm'.");
    const std::string& s = t.source;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '{' && s[i] != '}') {
            append_text(t, s[i]);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == s[i]) {
            append_text(t, s[i++]);
            continue;
        }
        if (s[i] == '}')
            lone_brace(t, i);
        std::size_t close = s.find_first_of("{}", i + 1);
        if (close == std::string::npos || s[close] == '{')
            lone_brace(t, i);
        t.pieces.push_back(parse_placeholder(t, std::string_view(s).substr(i + 1, close - i - 1)));
        i = close;
    }
    return t;
}

bool template_has(const output_template& tmpl, template_field field)
{
    for (const template_piece& p : tmpl.pieces)
        if (p.field == field)
            return true;
    return false;
}

std::string expand_template(const output_template& tmpl, const tile_place& place)
{
    std::string name;
    for (const template_piece& p : tmpl.pieces) {
        if (p.field == template_field::text)
            name += p.text;
        else
            append_number(name, value_of(p.field, place), p.width);
    }
    return name;
}
