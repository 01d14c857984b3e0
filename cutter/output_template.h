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
