// Output templates: file names made from a tile's place, as in "t/{row}_{col:03}.ppm".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a piece of a template stands for.
enum class template_field { text, row, col, x, y, n, image };

// Literal text, or a placeholder printed at least width characters wide with
// leading zeros (0: as wide as the number needs).
struct template_piece {
    template_field field = template_field::text;
    std::string text; // the literal text, braces undoubled; empty for a placeholder
    int width = 0;
};

struct output_template {
    std::string source; // the template as given, for messages
    std::vector<template_piece> pieces;
};

// The numbers a name is made of: the tile's place in the grid (from 0), its
// top-left pixel in image coordinates (negative with padding), its number in
// the order the tiles are cut (from 0) and the image's number in the stream.
struct tile_place {
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t n = 0;
    std::int64_t image = 0;
};

// The widest a placeholder may ask for: a 64-bit number and its sign fit.
constexpr int template_max_width = 20;

// Parses a template: {row} {col} {x} {y} {n} {image}, each with an optional
// width as in {row:04}; {{ and }} stand for single braces. Never returns when
// the template is empty, names an unknown placeholder, has a brace that
// neither opens or closes a placeholder nor is doubled, or a bad width.
output_template parse_output_template(const char* text);

// Whether the placeholder occurs in the template.
bool template_has(const output_template& tmpl, template_field field);

// The file name for a tile at the given place.
std::string expand_template(const output_template& tmpl, const tile_place& place);

// The values that each placeholder takes over a set of names, from lo to
// hi, indexed by template_field (text's entry unused).
struct field_range {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};
using template_ranges = field_range[7];

// Whether every name that the template makes from values within the ranges
// can be read back into those values, so that different values give
// different names: each placeholder either prints the same number of
// characters for every value, or is followed (read from the start) or
// preceded (read from the end) by text that no number can run into.
bool names_read_back(const output_template& tmpl, const template_ranges& ranges);

// Whether the placeholder comes before the last of the separators, in the
// directory part of the names.
bool template_directory_has(const output_template& tmpl, template_field field,
                            const char* separators);

// Whether every name that the template makes lies in one directory: no
// placeholder comes before the last of the separators.
bool template_one_directory(const output_template& tmpl, const char* separators);

// The most bytes that the part of a name after the last of the separators
// may have, for values within the ranges.
std::size_t longest_last_part(const output_template& tmpl, const template_ranges& ranges,
                              const char* separators);

// One way to read a name: the value of each placeholder that the template
// holds, indexed by template_field.
struct template_values {
    bool has[7] = {};
    std::int64_t value[7] = {};
};

// Every way that name can be made from the template with values within the
// ranges (a template whose numbers run together may read it more than one
// way); empty when none.
std::vector<template_values> read_name(const output_template& tmpl, const template_ranges& ranges,
                                       const std::string& name);
