// Tile pyramids' layouts: the levels, tiles and names of each, against
// the formulas as Deep Zoom, the IIIF implementation notes and
// OpenSeadragon's tile sources state them, worked out here afresh; and
// the .dzi and info.json read back by XML and JSON parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pyramid_layout.h"
#include "support/run_tool.h"

namespace {

struct size_case {
    std::int64_t width, height, tile, overlap;
};

// Powers of two and not, a pixel wide or high, a tile of one pixel and
// overlaps up to one short of the tile.
const size_case cases[] = {
    {1, 1, 254, 1},       {1, 7, 2, 0},       {7, 1, 2, 1},        {256, 256, 256, 0},
    {257, 256, 256, 0},   {300, 200, 512, 0}, {1000, 300, 512, 0}, {1023, 600, 512, 0},
    {1024, 1024, 254, 1}, {5, 3, 1, 0},       {13, 29, 4, 3},      {1, 1000, 64, 0},
    {1000, 1, 64, 2},     {33, 65, 16, 1},    {4096, 64, 256, 0},  {2049, 2047, 300, 8},
};

std::string case_name(const size_case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " tile " +
           std::to_string(c.tile) + " overlap " + std::to_string(c.overlap);
}

// A level as the formulas have it.
struct want_level {
    std::int64_t number, width, height, cols, rows;
};

std::vector<want_level> levels_of(const pyramid_layout& p)
{
    std::vector<want_level> got;
    for (const pyramid_level& l : p.levels)
        got.push_back({l.number, l.width, l.height, l.cols, l.rows});
    return got;
}

bool operator==(const want_level& a, const want_level& b)
{
    return a.number == b.number && a.width == b.width && a.height == b.height && a.cols == b.cols &&
           a.rows == b.rows;
}

std::ostream& operator<<(std::ostream& os, const want_level& l)
{
    return os << "{level " << l.number << ": " << l.width << "x" << l.height << ", " << l.cols
              << "x" << l.rows << " tiles}";
}

// Deep Zoom: maxLevel = ceil(log2(max(w, h))); level L is the image scaled
// by 1 / 2^(maxLevel - L), rounded up, in ceil(size / tile) tiles; tile x
// starts at x == 0 ? 0 : tile * x - overlap and is tile + (x == 0 ? 1 : 2)
// * overlap long, clipped to the level (OpenSeadragon's getTileBounds).
TEST(PyramidLayout, DeepZoomLevelsAndTilesAreOpenSeadragons)
{
    for (const size_case& c : cases) {
        SCOPED_TRACE(case_name(c));
        const pyramid_layout p =
            pyramid_plan(pyramid_kind::dzi, c.width, c.height, c.tile, c.overlap, "pic", "png", "");
        const int max_level = int(std::ceil(std::log2(double(std::max(c.width, c.height)))));
        std::vector<want_level> want;
        for (int level = max_level; level >= 0; --level) {
            const double scale = std::pow(0.5, max_level - level);
            const auto w = std::int64_t(std::ceil(double(c.width) * scale));
            const auto h = std::int64_t(std::ceil(double(c.height) * scale));
            want.push_back({level, w, h, (w + c.tile - 1) / c.tile, (h + c.tile - 1) / c.tile});
        }
        ASSERT_EQ(levels_of(p), want);
        EXPECT_EQ(p.levels.back().width, 1);
        EXPECT_EQ(p.levels.back().height, 1);
        for (const pyramid_level& l : p.levels)
            for (std::int64_t y = 0; y < l.rows; ++y)
                for (std::int64_t x = 0; x < l.cols; ++x) {
                    const pyramid_tile t = pyramid_tile_at(p, l, x, y);
                    const std::int64_t px = x == 0 ? 0 : c.tile * x - c.overlap;
                    const std::int64_t py = y == 0 ? 0 : c.tile * y - c.overlap;
                    const std::int64_t sx =
                        std::min(c.tile + (x == 0 ? 1 : 2) * c.overlap, l.width - px);
                    const std::int64_t sy =
                        std::min(c.tile + (y == 0 ? 1 : 2) * c.overlap, l.height - py);
                    ASSERT_EQ(t.x, px) << "level " << l.number << " tile " << x << "," << y;
                    ASSERT_EQ(t.y, py);
                    ASSERT_EQ(t.cols, sx);
                    ASSERT_EQ(t.rows, sy);
                    ASSERT_EQ(t.file_cols, sx);
                    ASSERT_EQ(t.file_rows, sy);
                    const std::vector<std::string> names = pyramid_tile_names(p, l, x, y);
                    ASSERT_EQ(names, std::vector<std::string>{
                                         "pic_files/" + std::to_string(l.number) + "/" +
                                         std::to_string(x) + "_" + std::to_string(y) + ".png"});
                }
    }
}

// The URL that OpenSeadragon's IIIFTileSource.getTileUrl (6.1) builds for
// a level 0 service whose info.json lists one tile size and the scale
// factors 1 ... 2^m: maxLevel = round(log2(max scale factor)), level L at
// scale 0.5^(maxLevel - L), its size ceil(size * scale); a level smaller
// than a tile both ways is asked for whole, else the tile's region in
// full-size pixels, with "full" for the whole image and for a size as
// wide as the image (version 2), "max" for the whole size (version 3).
std::string viewer_url(bool v3, std::int64_t width, std::int64_t height, std::int64_t tile,
                       int max_level, int level, std::int64_t x, std::int64_t y)
{
    const double scale = std::pow(0.5, max_level - level);
    const auto level_width = std::int64_t(std::ceil(double(width) * scale));
    const auto level_height = std::int64_t(std::ceil(double(height) * scale));
    const auto span = std::int64_t(std::llround(double(tile) / scale));
    std::string region, size;
    if (level_width < tile && level_height < tile) {
        if (!v3 && level_width == width)
            size = "full";
        else if (v3 && level_width == width && level_height == height)
            size = "max";
        else if (v3)
            size = std::to_string(level_width) + "," + std::to_string(level_height);
        else
            size = std::to_string(level_width) + ",";
        region = "full";
    } else {
        const std::int64_t rx = x * span, ry = y * span;
        const std::int64_t rw = std::min(span, width - rx), rh = std::min(span, height - ry);
        region = x == 0 && y == 0 && rw == width && rh == height
                     ? "full"
                     : std::to_string(rx) + "," + std::to_string(ry) + "," + std::to_string(rw) +
                           "," + std::to_string(rh);
        const std::int64_t sw = std::min(tile, level_width - x * tile);
        const std::int64_t sh = std::min(tile, level_height - y * tile);
        if (!v3 && sw == width)
            size = "full";
        else if (v3 && sw == width && sh == height)
            size = "max";
        else if (!v3)
            size = std::to_string(sw) + ",";
        else
            size = std::to_string(sw) + "," + std::to_string(sh);
    }
    return region + "/" + size + "/0/default.jpg";
}

// IIIF: scale factors 1, 2, 4, ... up to the first at which one tile holds
// the image; tile n of scale factor s covers xr = n * tw * s, wr =
// min(tw * s, width - xr) of the image and is ws = ceil(wr / s) wide
// (the implementation notes), named "xr,yr,wr,hr/ws,/0/default.jpg"
// (version 2) or ".../ws,hs/..." (version 3); and, where it differs, the
// name OpenSeadragon asks for. A name that a tile of a finer level has
// taken is that tile's alone.
TEST(PyramidLayout, IiifTilesAreTheImplementationNotesAndTheViewersNames)
{
    for (const bool v3 : {false, true})
        for (const size_case& c : cases) {
            SCOPED_TRACE(case_name(c) + (v3 ? " IIIF 3" : " IIIF 2"));
            const pyramid_layout p = pyramid_plan(v3 ? pyramid_kind::iiif3 : pyramid_kind::iiif,
                                                  c.width, c.height, c.tile, 0, "pic", "jpg", "");
            std::vector<std::int64_t> factors;
            for (std::int64_t s = 1;; s *= 2) {
                factors.push_back(s);
                if (c.width <= c.tile * s && c.height <= c.tile * s)
                    break;
            }
            ASSERT_EQ(p.levels.size(), factors.size());
            const int max_level = int(std::lround(std::log2(double(factors.back()))));
            std::set<std::string> every_name;
            std::size_t files = 0;
            for (std::size_t k = 0; k < factors.size(); ++k) {
                const std::int64_t s = factors[k], tw = c.tile;
                const pyramid_level& l = p.levels[k];
                ASSERT_EQ(l.number, s);
                const std::int64_t cols = (c.width + tw * s - 1) / (tw * s);
                const std::int64_t rows = (c.height + tw * s - 1) / (tw * s);
                ASSERT_EQ(l.cols, cols);
                ASSERT_EQ(l.rows, rows);
                ASSERT_EQ(l.width, (c.width + s - 1) / s);
                ASSERT_EQ(l.height, (c.height + s - 1) / s);
                for (std::int64_t n = 0; n < cols; ++n)
                    for (std::int64_t m = 0; m < rows; ++m) {
                        const std::int64_t xr = n * tw * s, yr = m * tw * s;
                        const std::int64_t wr = std::min(tw * s, c.width - xr);
                        const std::int64_t hr = std::min(tw * s, c.height - yr);
                        const std::int64_t ws = (wr + s - 1) / s, hs = (hr + s - 1) / s;
                        const pyramid_tile t = pyramid_tile_at(p, l, n, m);
                        ASSERT_EQ(t.x, n * tw);
                        ASSERT_EQ(t.y, m * tw);
                        ASSERT_EQ(t.cols, ws);
                        ASSERT_EQ(t.rows, hs);
                        const std::string notes = std::to_string(xr) + "," + std::to_string(yr) +
                                                  "," + std::to_string(wr) + "," +
                                                  std::to_string(hr) + "/" + std::to_string(ws) +
                                                  "," + (v3 ? std::to_string(hs) : "") +
                                                  "/0/default.jpg";
                        std::vector<std::string> want{"pic/" + notes};
                        const std::string viewer = viewer_url(v3, c.width, c.height, tw, max_level,
                                                              max_level - int(k), n, m);
                        if (viewer != notes)
                            want.push_back("pic/" + viewer);
                        // A request that a finer level's tile answers
                        // already: the same region, at 1 x 1.
                        if (every_name.count(want.front())) {
                            ASSERT_EQ(ws, 1);
                            ASSERT_EQ(hs, 1);
                            want.clear();
                        }
                        ASSERT_EQ(pyramid_tile_names(p, l, n, m), want);
                        for (const std::string& name : want)
                            every_name.insert(name);
                        files += want.size();
                    }
            }
            // No two tiles take the same name.
            EXPECT_EQ(every_name.size(), files);
            // The smallest level is asked for whole.
            EXPECT_TRUE(every_name.count(
                "pic/" + viewer_url(v3, c.width, c.height, c.tile, max_level, 0, 0, 0)));
        }
}

// Web maps: zoom 0 is one tile holding the whole image shrunk to fit, each
// zoom twice the one before, to the image itself; tiles cover the image
// from its top-left corner and are padded to full size.
TEST(PyramidLayout, WebMapZoomsAndNames)
{
    for (const bool google : {false, true})
        for (const size_case& c : cases) {
            SCOPED_TRACE(case_name(c) + (google ? " google" : " xyz"));
            const pyramid_layout p = pyramid_plan(google ? pyramid_kind::google : pyramid_kind::xyz,
                                                  c.width, c.height, c.tile, 0, "map", "png", "");
            int top = 0;
            while (std::max(c.width, c.height) > (c.tile << top))
                ++top;
            std::vector<want_level> want;
            for (int z = top; z >= 0; --z) {
                const std::int64_t s = std::int64_t(1) << (top - z);
                const std::int64_t w = (c.width + s - 1) / s, h = (c.height + s - 1) / s;
                want.push_back({z, w, h, (w + c.tile - 1) / c.tile, (h + c.tile - 1) / c.tile});
            }
            ASSERT_EQ(levels_of(p), want);
            EXPECT_EQ(p.levels.back().cols, 1);
            EXPECT_EQ(p.levels.back().rows, 1);
            for (const pyramid_level& l : p.levels)
                for (std::int64_t x = 0; x < l.cols; ++x)
                    for (std::int64_t y = 0; y < l.rows; ++y) {
                        const pyramid_tile t = pyramid_tile_at(p, l, x, y);
                        ASSERT_EQ(t.x, x * c.tile);
                        ASSERT_EQ(t.y, y * c.tile);
                        ASSERT_EQ(t.cols, std::min(c.tile, l.width - x * c.tile));
                        ASSERT_EQ(t.rows, std::min(c.tile, l.height - y * c.tile));
                        ASSERT_EQ(t.file_cols, c.tile);
                        ASSERT_EQ(t.file_rows, c.tile);
                        const std::string z = std::to_string(l.number);
                        const std::string a = std::to_string(google ? y : x);
                        const std::string b = std::to_string(google ? x : y);
                        ASSERT_EQ(
                            pyramid_tile_names(p, l, x, y),
                            std::vector<std::string>{"map/" + z + "/" + a + "/" + b + ".png"});
                    }
            EXPECT_EQ(pyramid_description_name(p), "");
        }
}

// Debian's Python, whose parsers are the ones its packages are tested
// with, rather than one that a PATH of the machine's own puts first.
const char* const python = "/usr/bin/python3";

// The facts a parser reads from a description, as "key=value" lines.
std::map<std::string, std::string> parsed(const std::string& script, const std::string& text)
{
    const std::string file = scratch_file("description", text);
    const run_result r = run_command({python, "-c", script, file});
    std::map<std::string, std::string> facts;
    if (r.status != 0) {
        facts["error"] = std::to_string(r.status) + ": " + r.err;
        return facts;
    }
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        const std::size_t eq = line.find('=');
        facts[line.substr(0, eq)] = line.substr(eq + 1);
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return facts;
}

bool have_python()
{
#ifdef _WIN32
    // A Windows program cannot start the host's python3.
    return false;
#else
    return std::filesystem::exists(python) &&
           run_command({python, "-c", "import json, xml.dom.minidom"}).status == 0;
#endif
}

TEST(PyramidLayout, DziIsDeepZoomXml)
{
    if (!have_python())
        GTEST_SKIP() << "needs /usr/bin/python3 (python3)";
    const char* script = "import sys, xml.dom.minidom as m\n"
                         "d = m.parse(sys.argv[1]).documentElement\n"
                         "s = d.getElementsByTagName('Size')[0]\n"
                         "print('root=' + d.tagName)\n"
                         "print('ns=' + d.namespaceURI if d.namespaceURI else 'ns=' + "
                         "d.getAttribute('xmlns'))\n"
                         "for k in ('Format', 'Overlap', 'TileSize'): print(k + '=' + "
                         "d.getAttribute(k))\n"
                         "for k in ('Width', 'Height'): print(k + '=' + s.getAttribute(k))\n";
    for (const size_case& c : {size_case{1, 1, 254, 1}, size_case{4097, 33, 510, 2}}) {
        const pyramid_layout p = pyramid_plan(pyramid_kind::dzi, c.width, c.height, c.tile,
                                              c.overlap, "pic", "jpeg", "");
        EXPECT_EQ(pyramid_description_name(p), "pic.dzi");
        const std::map<std::string, std::string> want{
            {"root", "Image"},
            {"ns", "http://schemas.microsoft.com/deepzoom/2008"},
            {"Format", "jpeg"},
            {"Overlap", std::to_string(c.overlap)},
            {"TileSize", std::to_string(c.tile)},
            {"Width", std::to_string(c.width)},
            {"Height", std::to_string(c.height)},
        };
        EXPECT_EQ(parsed(script, pyramid_description(p)), want);
    }
}

TEST(PyramidLayout, InfoJsonIsIiifLevelZero)
{
    if (!have_python())
        GTEST_SKIP() << "needs /usr/bin/python3 (python3)";
    const char* script = "import sys, json\n"
                         "j = json.load(open(sys.argv[1]))\n"
                         "for k in sorted(j):\n"
                         "  print(k + '=' + (j[k] if isinstance(j[k], str) else json.dumps(j[k], "
                         "separators=(',', ':'))))\n";
    // A quote and a backslash in the identifier come back as they are.
    const std::string id = "https://example.org/iiif/a \"b\\c";
    const pyramid_layout v2 = pyramid_plan(pyramid_kind::iiif, 1500, 700, 512, 0, "pic", "jpg", id);
    EXPECT_EQ(pyramid_description_name(v2), "pic/info.json");
    const std::map<std::string, std::string> want2{
        {"@context", "http://iiif.io/api/image/2/context.json"},
        {"@id", id},
        {"protocol", "http://iiif.io/api/image"},
        {"profile", "[\"http://iiif.io/api/image/2/level0.json\"]"},
        {"width", "1500"},
        {"height", "700"},
        {"sizes", "[{\"width\":375,\"height\":175},{\"width\":750,\"height\":350},"
                  "{\"width\":1500,\"height\":700}]"},
        {"tiles", "[{\"width\":512,\"height\":512,\"scaleFactors\":[1,2,4]}]"},
    };
    EXPECT_EQ(parsed(script, pyramid_description(v2)), want2);
    const pyramid_layout v3 = pyramid_plan(pyramid_kind::iiif3, 3, 1, 1, 0, "pic", "png", id);
    const std::map<std::string, std::string> want3{
        {"@context", "http://iiif.io/api/image/3/context.json"},
        {"id", id},
        {"type", "ImageService3"},
        {"preferredFormats", "[\"png\"]"},
        {"protocol", "http://iiif.io/api/image"},
        {"profile", "level0"},
        {"width", "3"},
        {"height", "1"},
        {"sizes", "[{\"width\":1,\"height\":1},{\"width\":2,\"height\":1},"
                  "{\"width\":3,\"height\":1}]"},
        {"tiles", "[{\"width\":1,\"height\":1,\"scaleFactors\":[1,2,4]}]"},
    };
    EXPECT_EQ(parsed(script, pyramid_description(v3)), want3);
}

TEST(PyramidLayout, LayoutsByName)
{
    const struct {
        const char* name;
        pyramid_kind kind;
        std::int64_t tile, overlap;
    } named[] = {
        {"dzi", pyramid_kind::dzi, 254, 1},       {"iiif", pyramid_kind::iiif, 512, 0},
        {"iiif3", pyramid_kind::iiif3, 512, 0},   {"xyz", pyramid_kind::xyz, 256, 0},
        {"google", pyramid_kind::google, 256, 0},
    };
    for (const auto& n : named) {
        pyramid_kind kind{};
        ASSERT_TRUE(pyramid_kind_named(n.name, &kind)) << n.name;
        EXPECT_EQ(kind, n.kind);
        EXPECT_EQ(pyramid_default_tile(kind), n.tile);
        EXPECT_EQ(pyramid_default_overlap(kind), n.overlap);
    }
    pyramid_kind kind{};
    for (const char* wrong : {"", "DZI", "iiif2", "tms", "dzi "})
        EXPECT_FALSE(pyramid_kind_named(wrong, &kind)) << wrong;
}

} // namespace
