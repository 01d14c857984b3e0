// Output templates: file names made from a tile's place, as in "t/{row}_{col:03}.ppm".
#include "output_template.h"

#include <algorithm>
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

// The characters that append_number writes for value.
int printed_length(std::int64_t value, int width)
{
    std::uint64_t magnitude = value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
    int length = value < 0 ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10)
        ++length;
    return std::max(length, width);
}

// The fewest and the most characters that a placeholder of the given width
// writes for the values of r: the fewest for the value nearest to 0.
void printed_lengths(const field_range& r, int width, int* fewest, int* most)
{
    *most = std::max(printed_length(r.lo, width), printed_length(r.hi, width));
    *fewest = printed_length(r.lo > 0 ? r.lo : r.hi < 0 ? r.hi : 0, width);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool fixed_length(const template_piece& p, const template_ranges& ranges)
{
    int fewest = 0, most = 0;
    printed_lengths(ranges[int(p.field)], p.width, &fewest, &most);
    return fewest == most;
}

// Whether a reader who knows where piece k starts also knows where it ends:
// it is text, or a number of one length, or one that ends the name or that
// text follows whose first character no number can continue with.
bool end_shows(const output_template& t, const template_ranges& ranges, std::size_t k)
{
    const template_piece& p = t.pieces[k];
    if (p.field == template_field::text || fixed_length(p, ranges) || k + 1 == t.pieces.size())
        return true;
    const template_piece& next = t.pieces[k + 1];
    return next.field == template_field::text && !is_digit(next.text.front());
}

// The same read from the end: a number's start shows where the text before
// it ends in neither a digit nor, for a number that may be negative, a
// minus sign that could be its own.
bool start_shows(const output_template& t, const template_ranges& ranges, std::size_t k)
{
    const template_piece& p = t.pieces[k];
    if (p.field == template_field::text || fixed_length(p, ranges) || k == 0)
        return true;
    const template_piece& before = t.pieces[k - 1];
    if (before.field != template_field::text)
        return false;
    const char last = before.text.back();
    return !is_digit(last) && !(last == '-' && ranges[int(p.field)].lo < 0);
}

// The value of a placeholder that wrote text, when text is exactly what
// append_number writes for a value within r.
bool read_number(std::string_view text, int width, const field_range& r, std::int64_t* value)
{
    const char* end = text.data() + text.size();
    auto [stop, err] = std::from_chars(text.data(), end, *value);
    if (err != std::errc() || stop != end || *value < r.lo || *value > r.hi)
        return false;
    std::string printed;
    append_number(printed, *value, width);
    return printed == text;
}

// Reads the rest of a name from piece k on, with the values read so far,
// adding every complete reading to out.
void read_pieces(const output_template& t, const template_ranges& ranges, std::string_view rest,
                 std::size_t k, const template_values& so_far, std::vector<template_values>* out)
{
    if (k == t.pieces.size()) {
        if (rest.empty())
            out->push_back(so_far);
        return;
    }
    const template_piece& p = t.pieces[k];
    if (p.field == template_field::text) {
        if (rest.substr(0, p.text.size()) == p.text)
            read_pieces(t, ranges, rest.substr(p.text.size()), k + 1, so_far, out);
        return;
    }
    const int f = int(p.field);
    int fewest = 0, most = 0;
    printed_lengths(ranges[f], p.width, &fewest, &most);
    for (std::size_t length = std::size_t(fewest); length <= std::size_t(most) && length <= rest.size();
         ++length) {
        std::int64_t value = 0;
        if (!read_number(rest.substr(0, length), p.width, ranges[f], &value) ||
            (so_far.has[f] && so_far.value[f] != value))
            continue;
        template_values next = so_far;
        next.has[f] = true;
        next.value[f] = value;
        read_pieces(t, ranges, rest.substr(length), k + 1, next, out);
    }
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

bool template_directory_has(const output_template& tmpl, template_field field,
                            const char* separators)
{
    bool seen = false;
    for (const template_piece& p : tmpl.pieces) {
        if (p.field == field)
            seen = true;
        else if (seen && p.field == template_field::text &&
                 p.text.find_first_of(separators) != std::string::npos)
            return true;
    }
    return false;
}

bool template_one_directory(const output_template& tmpl, const char* separators)
{
    for (const field_name& f : field_names)
        if (template_directory_has(tmpl, f.field, separators))
            return false;
    return true;
}

std::size_t longest_last_part(const output_template& tmpl, const template_ranges& ranges,
                              const char* separators)
{
    std::size_t longest = 0;
    for (const template_piece& p : tmpl.pieces) {
        if (p.field != template_field::text) {
            int fewest = 0, most = 0;
            printed_lengths(ranges[int(p.field)], p.width, &fewest, &most);
            longest += std::size_t(most);
            continue;
        }
        const std::size_t separator = p.text.find_last_of(separators);
        longest = separator == std::string::npos ? longest + p.text.size()
                                                 : p.text.size() - separator - 1;
    }
    return longest;
}

bool names_read_back(const output_template& tmpl, const template_ranges& ranges)
{
    // What shows from the start, then from the end: every piece must be
    // placed by one of the two.
    std::size_t from_start = 0;
    while (from_start < tmpl.pieces.size() && end_shows(tmpl, ranges, from_start))
        ++from_start;
    std::size_t from_end = tmpl.pieces.size();
    while (from_end > from_start && start_shows(tmpl, ranges, from_end - 1))
        --from_end;
    return from_end == from_start;
}

std::vector<template_values> read_name(const output_template& tmpl, const template_ranges& ranges,
                                       const std::string& name)
{
    std::vector<template_values> readings;
    read_pieces(tmpl, ranges, name, 0, template_values{}, &readings);
    return readings;
}
