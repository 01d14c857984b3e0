// Tile pyramids: the levels of each layout, where each tile lies, the name
// of its file and the text of the pyramid's description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class pyramid_kind { dzi, iiif, iiif3, xyz, google };

// One level: the image shrunk by shrink (a power of two, 1 at the top), so
// width = ceil(image width / shrink) and the same for the height; number
// is what its names call it (the Deep Zoom level, the IIIF scale factor or
// the web map's zoom); cols x rows tiles.
struct pyramid_level {
    std::int64_t number = 0;
    std::int64_t shrink = 1;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
};

// A pyramid of a width x height image: its tiles tile x tile pixels with
// overlap (Deep Zoom's alone), named after name (the base name of -output,
// with no directory) with the extension ext (no dot), and for IIIF the
// identifier that info.json gives. levels runs from the top (the image
// itself) down.
struct pyramid_layout {
    pyramid_kind kind = pyramid_kind::dzi;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t tile = 254;
    std::int64_t overlap = 0;
    std::string name;
    std::string ext;
    std::string id;
    std::vector<pyramid_level> levels;
};

// The part of a level that a tile holds, in that level's pixels: cols x
// rows of them from (x, y); and the size of its file, which for a web map's
// edge tile is the whole tile, padded.
struct pyramid_tile {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t file_cols = 0;
    std::int64_t file_rows = 0;
};

// The layout's tile size and overlap when -tile and -overlap give none.
std::int64_t pyramid_default_tile(pyramid_kind kind);
std::int64_t pyramid_default_overlap(pyramid_kind kind);

// The layout named by -pyramid ("dzi", "iiif", "iiif3", "xyz", "google");
// false for any other name.
bool pyramid_kind_named(const char* text, pyramid_kind* kind);

// The levels of a width x height image (both at least 1) in the layout:
// Deep Zoom's down to 1 x 1, the others' down to the first that one tile
// holds. Needs 1 <= tile and 0 <= overlap < tile.
pyramid_layout pyramid_plan(pyramid_kind kind, std::int64_t width, std::int64_t height,
                            std::int64_t tile, std::int64_t overlap, const std::string& name,
                            const std::string& ext, const std::string& id);

// The tile in column col and row row of the level.
pyramid_tile pyramid_tile_at(const pyramid_layout& p, const pyramid_level& level, std::int64_t col,
                             std::int64_t row);

// The names of the tile's files, relative to the directory that -output's
// name lies in: the first by the layout's own rules, then any other name
// under which a viewer asks for the same pixels (OpenSeadragon's for an
// IIIF level that one tile holds, or for a tile of the whole width).
std::vector<std::string> pyramid_tile_names(const pyramid_layout& p, const pyramid_level& level,
                                            std::int64_t col, std::int64_t row);

// The directory that the layout's tiles go in ("NAME_files" or "NAME"),
// and the description's file and text: NAME.dzi beside that directory, or
// info.json inside it; none (empty names) for a web map.
std::string pyramid_tree_name(const pyramid_layout& p);
std::string pyramid_description_name(const pyramid_layout& p);
std::string pyramid_description(const pyramid_layout& p);
