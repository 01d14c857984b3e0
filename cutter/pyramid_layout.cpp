// Tile pyramids: the levels of each layout, where each tile lies, the name
// of its file and the text of the pyramid's description.
#include "pyramid_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return (a + b - 1) / b;
}

bool is_iiif(pyramid_kind kind)
{
    return kind == pyramid_kind::iiif || kind == pyramid_kind::iiif3;
}

// The level shrunk by shrink, numbered number.
pyramid_level level_of(const pyramid_layout& p, std::int64_t shrink, std::int64_t number)
{
    pyramid_level l{.number = number,
                    .shrink = shrink,
                    .width = ceil_div(p.width, shrink),
                    .height = ceil_div(p.height, shrink),
                    .cols = 0,
                    .rows = 0};
    l.cols = ceil_div(l.width, p.tile);
    l.rows = ceil_div(l.height, p.tile);
    return l;
}

// How many times the image halves (rounding up) before one tile holds it.
int halvings_to_one_tile(const pyramid_layout& p)
{
    int k = 0;
    while (ceil_div(p.width, std::int64_t(1) << k) > p.tile ||
           ceil_div(p.height, std::int64_t(1) << k) > p.tile)
        ++k;
    return k;
}

// Deep Zoom's top level: ceil(log2(max(width, height))), so that the
// level below the top is half of it and level 0 a single pixel.
int deep_zoom_top(const pyramid_layout& p)
{
    const std::int64_t longest = std::max(p.width, p.height);
    int k = 0;
    while ((std::int64_t(1) << k) < longest)
        ++k;
    return k;
}

// Where a Deep Zoom tile starts along an axis of the level, and how long
// it is: overlap pixels more on each side that has a neighbour, as
// OpenSeadragon's tile bounds take them, cut back to the level's edge.
void deep_zoom_span(std::int64_t k, std::int64_t tile, std::int64_t overlap, std::int64_t length,
                    std::int64_t* first, std::int64_t* count)
{
    *first = k == 0 ? 0 : tile * k - overlap;
    *count = std::min(tile + (k == 0 ? 1 : 2) * overlap, length - *first);
}

std::string number(std::int64_t n)
{
    return std::to_string(n);
}

// An IIIF tile's region, as x,y,w,h in the image's own pixels.
std::string iiif_region(const pyramid_layout& p, const pyramid_level& l, std::int64_t col,
                        std::int64_t row)
{
    const std::int64_t span = p.tile * l.shrink;
    const std::int64_t x = col * span, y = row * span;
    return number(x) + "," + number(y) + "," + number(std::min(span, p.width - x)) + "," +
           number(std::min(span, p.height - y));
}

// The size part of an IIIF tile's name: "w," for version 2, "w,h" for 3.
std::string iiif_size(const pyramid_layout& p, const pyramid_tile& t)
{
    return p.kind == pyramid_kind::iiif ? number(t.cols) + ","
                                        : number(t.cols) + "," + number(t.rows);
}

// The name that OpenSeadragon's IIIF tile source (6.1) asks a level 0
// service for, from its getTileUrl: the region "full" where the tile
// holds the whole image (a level that one tile holds, which it asks for
// as "full" whatever its size); the size "full" (version 2) where the
// tile is as wide as the image, "max" (version 3) where it is the whole
// image at full size, else "w," or "w,h" as the implementation notes
// give it.
std::string viewer_iiif_name(const pyramid_layout& p, const pyramid_level& l, std::int64_t col,
                             std::int64_t row, const pyramid_tile& t)
{
    const bool whole =
        col == 0 && row == 0 && p.tile * l.shrink >= p.width && p.tile * l.shrink >= p.height;
    const std::string region = whole ? "full" : iiif_region(p, l, col, row);
    std::string size = iiif_size(p, t);
    if (p.kind == pyramid_kind::iiif && t.cols == p.width)
        size = "full";
    if (p.kind == pyramid_kind::iiif3 && t.cols == p.width && t.rows == p.height)
        size = "max";
    return p.name + "/" + region + "/" + size + "/0/default." + p.ext;
}

// An IIIF tile's names: by the implementation notes, then the viewer's
// where it differs.
std::vector<std::string> iiif_names(const pyramid_layout& p, const pyramid_level& l,
                                    std::int64_t col, std::int64_t row)
{
    const pyramid_tile t = pyramid_tile_at(p, l, col, row);
    std::vector<std::string> names{p.name + "/" + iiif_region(p, l, col, row) + "/" +
                                   iiif_size(p, t) + "/0/default." + p.ext};
    const std::string viewer = viewer_iiif_name(p, l, col, row, t);
    if (viewer != names.front())
        names.push_back(viewer);
    return names;
}

// The sizes and scale factors of an info.json, smallest first.
std::string iiif_sizes(const pyramid_layout& p)
{
    std::string text;
    for (auto l = p.levels.rbegin(); l != p.levels.rend(); ++l)
        text += std::string(text.empty() ? "" : ", ") + "{\"width\": " + number(l->width) +
                ", \"height\": " + number(l->height) + "}";
    return text;
}

std::string iiif_scale_factors(const pyramid_layout& p)
{
    std::string text;
    for (const pyramid_level& l : p.levels)
        text += std::string(text.empty() ? "" : ", ") + number(l.shrink);
    return text;
}

// JSON's string syntax for text: quotes, backslashes and control
// characters escaped.
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string xml_attribute(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string iiif_info(const pyramid_layout& p)
{
    const bool v3 = p.kind == pyramid_kind::iiif3;
    std::string text = "{\n";
    if (v3)
        text += "  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n"
                "  \"id\": " +
                json_string(p.id) +
                ",\n"
                "  \"type\": \"ImageService3\",\n"
                "  \"protocol\": \"http://iiif.io/api/image\",\n"
                "  \"profile\": \"level0\",\n";
    else
        text += "  \"@context\": \"http://iiif.io/api/image/2/context.json\",\n"
                "  \"@id\": " +
                json_string(p.id) +
                ",\n"
                "  \"protocol\": \"http://iiif.io/api/image\",\n"
                "  \"profile\": [\"http://iiif.io/api/image/2/level0.json\"],\n";
    // IIIF names JPEG "jpg", which viewers ask for unless told otherwise;
    // OpenSeadragon takes another from preferredFormats, in either version.
    if (p.ext != "jpg")
        text += "  \"preferredFormats\": [" + json_string(p.ext) + "],\n";
    text += "  \"width\": " + number(p.width) + ",\n  \"height\": " + number(p.height) + ",\n" +
            "  \"sizes\": [" + iiif_sizes(p) + "],\n" +
            "  \"tiles\": [{\"width\": " + number(p.tile) + ", \"height\": " + number(p.tile) +
            ", \"scaleFactors\": [" + iiif_scale_factors(p) + "]}]\n}\n";
    return text;
}

} // namespace

std::int64_t pyramid_default_tile(pyramid_kind kind)
{
    if (kind == pyramid_kind::dzi)
        return 254;
    return is_iiif(kind) ? 512 : 256;
}

std::int64_t pyramid_default_overlap(pyramid_kind kind)
{
    return kind == pyramid_kind::dzi ? 1 : 0;
}

bool pyramid_kind_named(const char* text, pyramid_kind* kind)
{
    static const struct {
        const char* name;
        pyramid_kind kind;
    } names[] = {
        {"dzi",    pyramid_kind::dzi   },
        {"iiif",   pyramid_kind::iiif  },
        {"iiif3",  pyramid_kind::iiif3 },
        {"xyz",    pyramid_kind::xyz   },
        {"google", pyramid_kind::google},
    };
    for (const auto& n : names)
        if (std::strcmp(text, n.name) == 0) {
            *kind = n.kind;
            return true;
        }
    return false;
}

pyramid_layout pyramid_plan(pyramid_kind kind, std::int64_t width, std::int64_t height,
                            std::int64_t tile, std::int64_t overlap, const std::string& name,
                            const std::string& ext, const std::string& id)
{
    pyramid_layout p{.kind = kind,
                     .width = width,
                     .height = height,
                     .tile = tile,
                     .overlap = overlap,
                     .name = name,
                     .ext = ext,
                     .id = id,
                     .levels = {}};
    const int top = kind == pyramid_kind::dzi ? deep_zoom_top(p) : halvings_to_one_tile(p);
    for (int k = 0; k <= top; ++k) {
        const std::int64_t shrink = std::int64_t(1) << k;
        // Deep Zoom and web maps count their levels from the smallest up,
        // IIIF by the scale factor.
        p.levels.push_back(level_of(p, shrink, is_iiif(kind) ? shrink : top - k));
    }
    return p;
}

pyramid_tile pyramid_tile_at(const pyramid_layout& p, const pyramid_level& level, std::int64_t col,
                             std::int64_t row)
{
    pyramid_tile t;
    if (p.kind == pyramid_kind::dzi) {
        deep_zoom_span(col, p.tile, p.overlap, level.width, &t.x, &t.cols);
        deep_zoom_span(row, p.tile, p.overlap, level.height, &t.y, &t.rows);
    } else {
        t.x = col * p.tile;
        t.y = row * p.tile;
        t.cols = std::min(p.tile, level.width - t.x);
        t.rows = std::min(p.tile, level.height - t.y);
    }
    const bool padded = p.kind == pyramid_kind::xyz || p.kind == pyramid_kind::google;
    t.file_cols = padded ? p.tile : t.cols;
    t.file_rows = padded ? p.tile : t.rows;
    return t;
}

std::vector<std::string> pyramid_tile_names(const pyramid_layout& p, const pyramid_level& level,
                                            std::int64_t col, std::int64_t row)
{
    const std::string dir = pyramid_tree_name(p) + "/" + number(level.number) + "/";
    const std::string ext = "." + p.ext;
    switch (p.kind) {
    case pyramid_kind::dzi:
        return {dir + number(col) + "_" + number(row) + ext};
    case pyramid_kind::xyz:
        return {dir + number(col) + "/" + number(row) + ext};
    case pyramid_kind::google:
        return {dir + number(row) + "/" + number(col) + ext};
    case pyramid_kind::iiif:
    case pyramid_kind::iiif3:
        break;
    }
    std::vector<std::string> names = iiif_names(p, level, col, row);
    // A 1 x 1 tile in the image's last columns and rows may ask for the
    // same region at the same size as the tile of the level above that
    // starts where it does, and then holds the same pixel: that tile's
    // files serve it, under both its names.
    const std::size_t k = std::size_t(std::countr_zero(std::uint64_t(level.shrink)));
    if (k > 0 && names == iiif_names(p, p.levels[k - 1], 2 * col, 2 * row))
        names.clear();
    return names;
}

std::string pyramid_tree_name(const pyramid_layout& p)
{
    return p.kind == pyramid_kind::dzi ? p.name + "_files" : p.name;
}

std::string pyramid_description_name(const pyramid_layout& p)
{
    if (p.kind == pyramid_kind::dzi)
        return p.name + ".dzi";
    return is_iiif(p.kind) ? p.name + "/info.json" : std::string();
}

std::string pyramid_description(const pyramid_layout& p)
{
    if (is_iiif(p.kind))
        return iiif_info(p);
    if (p.kind != pyramid_kind::dzi)
        return std::string();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
           xml_attribute(p.ext) + "\" Overlap=\"" + number(p.overlap) + "\" TileSize=\"" +
           number(p.tile) + "\">\n  <Size Width=\"" + number(p.width) + "\" Height=\"" +
           number(p.height) + "\"/>\n</Image>\n";
}
