// Deep Zoom pyramids against a peer: vips dzsave, given the same image, tile
// size and overlap and asked for PNM tiles, must write the same tiles under
// the same names, sample for sample, as boxcarve does.
//
// Run as a peer (vips 8.14), dzsave with its defaults (--depth onepixel,
// --region-shrink mean) follows boxcarve's rules for every image without
// alpha, 8-bit and 16-bit, gray and RGB alike: each level below the top
// takes (a + b + c + d + 2) / 4 of every 2 x 2 block, a level of odd width
// or height has its last column or row replicated before the halving (or,
// what gives the same samples, its edge blocks take the rounded mean of the
// pixels they have), the levels run down to 1 x 1 as Deep Zoom's do, the
// top level is the image itself, and each tile carries the overlap on its
// inner sides only. So every tile is compared whole, with no pixel excused.
// A bitmap agrees too, once its top level's bits are read as vips reads
// them, as gray samples of 0 and 255.
//
// Left out are the images where the two differ by rule. vips keeps the
// samples of a maxval such as 100 but writes each tile with the maxval of
// its sample type (255 or 65535), which reads as another image. With alpha
// (8-bit RGBA, as measured), vips rounds down where boxcarve rounds to the
// nearest, the mean of the alphas and the alpha-weighted mean of the colours
// both, and its PNM tiles drop the alpha, each colour put over black, times
// alpha / 255 rounded down; tests/pyramid_test.cpp checks those levels
// against its own model.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

// The value of the attribute name="..." in the .dzi's XML, empty where it
// has none: vips lays its XML out otherwise, so only the values can agree.
std::string attribute(const std::string& xml, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const std::size_t at = xml.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + key.size();
    return xml.substr(start, xml.find('"', start) - start);
}

// Where tile ours first differs from tile theirs, empty where they are
// the same: the whole tiles would be too long a message.
std::string difference(const test_image& ours, const test_image& theirs)
{
    const auto header = [](const test_image& t) {
        return std::string{'P', t.magic} + " " + std::to_string(t.cols) + "x" +
               std::to_string(t.rows) + " maxval " + std::to_string(t.maxval);
    };
    if (header(ours) != header(theirs))
        return header(ours) + " against " + header(theirs);
    for (int y = 0; y < ours.rows; ++y)
        for (int x = 0; x < ours.cols; ++x)
            for (int c = 0; c < ours.channels(); ++c)
                if (ours.at(x, y, c) != theirs.at(x, y, c))
                    return "sample " + std::to_string(c) + " at (" + std::to_string(x) + ", " +
                           std::to_string(y) + "): " + std::to_string(ours.at(x, y, c)) +
                           " against " + std::to_string(theirs.at(x, y, c));
    return "";
}

// A bitmap tile as the gray image that vips makes of it, black 0 and white
// 255; any other tile as it is.
test_image as_vips_reads_it(test_image t)
{
    if (!t.bitmap())
        return t;
    t.magic = '5';
    t.maxval = 255;
    for (std::uint32_t& v : t.samples)
        v = v == 1 ? 0 : 255;
    return t;
}

struct image_kind {
    const char* what;
    char magic;
    std::uint32_t maxval;
};

const image_kind kinds[] = {
    {"bitmap", '4', 1},          {"gray", '5', 255},         {"RGB", '6', 255},
    {"16-bit gray", '5', 65535}, {"16-bit RGB", '6', 65535},
};

struct size_case {
    int cols, rows, tile, overlap;
};

// Powers of two and not, odd at one level or at many, one pixel wide or
// high, and tiles from one pixel to Deep Zoom's own 254.
const size_case sizes[] = {
    {16, 16, 8, 0}, {64, 32, 16, 1}, {17, 9, 8, 3}, {33, 40, 8, 1},    {9, 31, 5, 2},
    {5, 3, 1, 0},   {1, 1, 8, 1},    {23, 1, 4, 2}, {300, 200, 64, 1}, {513, 300, 254, 1},
};

TEST(PyramidAgainstVips, EveryTileIsAsVipsWritesIt)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs vips, a program of the host, which a Windows program cannot start";
#endif
    if (!have_program("vips"))
        GTEST_SKIP() << "needs vips (libvips-tools)";
    std::uint32_t seed = 1;
    for (const image_kind& k : kinds)
        for (const size_case& c : sizes) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(c.cols) + "x" +
                         std::to_string(c.rows) + ", tile " + std::to_string(c.tile) +
                         ", overlap " + std::to_string(c.overlap));
            const test_image image = pattern_image(k.magic, c.cols, c.rows, k.maxval, seed++);
            const std::string input = scratch_file("pyramid-vips.pnm", encode(image));
            const std::string dir = fresh_scratch_dir("pyramid-vips");
            const std::string tile = std::to_string(c.tile);
            const std::string overlap = std::to_string(c.overlap);
            const run_result vips = run_command(
                {"vips", "dzsave", input, dir + "/vips", "--tile-size", tile, "--overlap", overlap,
                 "--depth", "onepixel", "--region-shrink", "mean", "--suffix", ".pnm"});
            ASSERT_EQ(vips.status, 0) << vips.err;
            const run_result ours =
                run_boxcarve({"-pyramid", "dzi", "-output", dir + "/ours", "-tile", tile,
                              "-overlap", overlap, "-format", "pnm", input});
            ASSERT_EQ(ours.status, 0) << ours.err;

            const std::string vips_dzi = slurp(dir + "/vips.dzi");
            const std::string our_dzi = slurp(dir + "/ours.dzi");
            for (const char* name : {"Format", "Overlap", "TileSize", "Width", "Height"}) {
                EXPECT_NE(attribute(our_dzi, name), "") << name;
                EXPECT_EQ(attribute(our_dzi, name), attribute(vips_dzi, name)) << name;
            }

            // vips adds a file of its own metadata beside the levels.
            std::set<std::string> names = files_under(dir + "/vips_files");
            EXPECT_EQ(names.erase("vips-properties.xml"), 1u);
            ASSERT_EQ(files_under(dir + "/ours_files"), names);
            ASSERT_TRUE(names.contains("0/0_0.pnm"));
            for (const std::string& name : names)
                ASSERT_EQ(difference(as_vips_reads_it(decode(slurp(dir + "/ours_files/" + name))),
                                     decode(slurp(dir + "/vips_files/" + name))),
                          "")
                    << name;
        }
}

} // namespace
