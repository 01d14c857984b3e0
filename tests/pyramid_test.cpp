// Pyramids through the tool: every tile that a run writes equals, sample
// for sample, the tile that a plain model makes of the decoded image (each
// level by the slow downsampler, each tile where the layout puts it), no
// other file is left, and a failure leaves nothing behind.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

#include "pyramid_layout.h"
#include "support/pyramid_model.h"
#include "support/run_tool.h"

namespace {

using pyramid_model::model_shrink;
using pyramid_model::plain_image;

// A PNM or PAM file read back: its kind, size and samples, a bitmap's as
// 0 for black and 1 for white.
struct decoded {
    // The first word of the file, such as P5. decode() adds a note to it when bytes are left over
    // after the samples, so such a file equals no model tile.
    std::string magic;
    std::int64_t cols = 0, rows = 0;
    std::uint32_t maxval = 0;
    int depth = 1;
    std::string tupltype;
    // Row by row from the top, and within a row pixel by pixel with a pixel's samples side by
    // side: the order model_tile() builds, since the two vectors are compared element by element.
    std::vector<std::uint64_t> v;
    // All members take part, so a tile with the right samples but another maxval or tuple type
    // still differs.
    bool operator==(const decoded&) const = default;
};

// Lets GoogleTest print both sides of a failed comparison in readable form, cut after 48 samples
// so that a large tile does not flood the log.
std::ostream& operator<<(std::ostream& os, const decoded& d)
{
    os << d.magic << " " << d.cols << "x" << d.rows << " maxval " << d.maxval << " depth "
       << d.depth << " " << d.tupltype << " samples";
    for (std::size_t i = 0; i < d.v.size() && i < 48; ++i)
        os << " " << d.v[i];
    return os << (d.v.size() > 48 ? " ..." : "");
}

// Reads a raw PBM, PGM, PPM or PAM file as the tool writes them; an empty
// magic where the bytes are not one.
decoded decode(const std::string& bytes)
{
    decoded d;
    // The read position, shared by word() and the sample loops: whatever word() consumes, the
    // samples begin after it.
    std::size_t at = 0;
    // Skips white space, then takes all up to the next white space, and leaves the position on
    // that byte and not after it. At the end of the bytes it returns an empty string. Header
    // comments are not understood.
    const auto word = [&]() {
        while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])))
            ++at;
        const std::size_t start = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])))
            ++at;
        return bytes.substr(start, at - start);
    };
    d.magic = word();
    if (d.magic == "P7") {
        // A PAM header is read as pairs of key and value until ENDHDR. The test of the position
        // ends the loop when a header breaks off without that word.
        for (std::string key = word(); key != "ENDHDR" && at < bytes.size(); key = word()) {
            const std::string value = word();
            if (key == "WIDTH")
                d.cols = std::stoll(value);
            if (key == "HEIGHT")
                d.rows = std::stoll(value);
            if (key == "DEPTH")
                d.depth = std::stoi(value);
            if (key == "MAXVAL")
                d.maxval = std::uint32_t(std::stoul(value));
            if (key == "TUPLTYPE")
                d.tupltype = value;
        }
    } else if (d.magic == "P4" || d.magic == "P5" || d.magic == "P6") {
        d.cols = std::stoll(word());
        d.rows = std::stoll(word());
        // A PBM header has no maxval, so no word may be read for it here: that would eat into the
        // pixel bytes. The 1 matches the maxval of the bitmap kind.
        d.maxval = d.magic == "P4" ? 1 : std::uint32_t(std::stoul(word()));
        d.depth = d.magic == "P6" ? 3 : 1;
    } else {
        // Any other first word gives a default decoded, whose empty magic no tile of the model
        // has.
        return decoded{};
    }
    // Steps over the single white space byte that ends the header. Skipping more would be wrong,
    // as a first sample of 10 or 32 looks like white space itself.
    ++at;
    // at() throws on a file that is too short, so a truncated tile fails the test and is not read
    // past its end.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
    if (d.magic == "P4") {
        // Rows of a bitmap are filled up to whole bytes: 23 columns take (23 + 7) / 8 = 3 bytes,
        // the last bit of which is unused.
        const std::size_t stride = std::size_t(d.cols + 7) / 8;
        for (std::int64_t y = 0; y < d.rows; ++y)
            for (std::int64_t x = 0; x < d.cols; ++x)
                d.v.push_back(
                    (byte(at + std::size_t(y) * stride + std::size_t(x / 8)) >> (7 - x % 8) & 1)
                        ? 0
                        : 1);
        at += stride * std::size_t(d.rows);
    } else {
        // Samples above 255 take two bytes, the high one first: the bytes 1 and 2 make 1 * 256 + 2
        // = 258.
        const std::size_t width = d.maxval > 255 ? 2 : 1;
        for (std::int64_t i = 0; i < d.cols * d.rows * d.depth; ++i, at += width)
            d.v.push_back(width == 2 ? std::uint64_t(byte(at)) << 8 | byte(at + 1) : byte(at));
    }
    // The position must now be exactly at the end. The note in magic makes the comparison fail and
    // also shows in its message how many bytes were left.
    if (at != bytes.size())
        d.magic += " with " + std::to_string(bytes.size() - at) + " bytes too many";
    return d;
}

// One sort of input image. The flags go into the plain_image that the model works on, while
// tupltype decides between the PAM header and the older ones, in encode() as in model_tile().
struct image_kind {
    const char* what;
    int samples;
    std::uint32_t maxval;
    bool alpha, bitmap;
    const char* tupltype; // a PAM's, or nullptr for PBM, PGM or PPM
};

// Tests pick entries by position (0, 1, 3, 4 and 6), so a new kind belongs at the end. Moving one
// would quietly change what those tests cover.
const image_kind kinds[] = {
    {"bitmap", 1, 1, false, true, nullptr},
    {"gray", 1, 255, false, false, nullptr},
    {"gray of maxval 100", 1, 100, false, false, nullptr},
    {"16-bit RGB", 3, 65535, false, false, nullptr},
    {"RGB", 3, 255, false, false, nullptr},
    {"gray and alpha, 16-bit", 2, 65535, true, false, "GRAYSCALE_ALPHA"},
    {"RGBA", 4, 255, true, false, "RGB_ALPHA"},
};

// The image as the file the tool reads.
std::string encode(const plain_image& im, const image_kind& k)
{
    std::string head;
    if (k.tupltype)
        head = "P7\nWIDTH " + std::to_string(im.cols) + "\nHEIGHT " + std::to_string(im.rows) +
               "\nDEPTH " + std::to_string(im.samples) + "\nMAXVAL " + std::to_string(im.maxval) +
               "\nTUPLTYPE " + k.tupltype + "\nENDHDR\n";
    else
        head = std::string(k.bitmap          ? "P4"
                           : im.samples == 3 ? "P6"
                                             : "P5") +
               "\n" + std::to_string(im.cols) + " " + std::to_string(im.rows) + "\n" +
               (k.bitmap ? "" : std::to_string(im.maxval) + "\n");
    std::string body;
    for (std::int64_t y = 0; y < im.rows; ++y) {
        // A bitmap's row starts at its full length with all bits clear, which is all white, and
        // black pixels are set below. For the other kinds the row starts empty and grows by one or
        // two bytes a sample.
        std::string row(k.bitmap ? std::size_t(im.cols + 7) / 8 : 0, '\0');
        for (std::int64_t x = 0; x < im.cols; ++x)
            for (int s = 0; s < im.samples; ++s) {
                const std::uint64_t v = im.at(x, y, s);
                // Turns the sample round, as 0 is black in the model but a set bit in the file.
                // Column 10 sets bit 0x80 >> 2 = 0x20 of byte 1.
                if (k.bitmap && v == 0)
                    row[std::size_t(x / 8)] = char(row[std::size_t(x / 8)] | (0x80 >> (x % 8)));
                else if (!k.bitmap && im.maxval > 255)
                    row += {char(v >> 8), char(v & 0xff)};
                else if (!k.bitmap)
                    row += char(v);
            }
        body += row;
    }
    return head + body;
}

// Draws from the caller's generator and moves it on, so successive calls give different images
// while the whole sequence repeats from run to run with the same seed.
plain_image random_image(const image_kind& k, std::int64_t cols, std::int64_t rows,
                         std::mt19937* random)
{
    plain_image im{.cols = cols,
                   .rows = rows,
                   .samples = k.samples,
                   .maxval = k.maxval,
                   .alpha = k.alpha,
                   .bitmap = k.bitmap,
                   .v = {}};
    std::uniform_int_distribution<std::uint32_t> any(0, k.maxval);
    // About a quarter of the samples are forced to 0 and a quarter to maxval, the rest drawn from
    // the full range. An even draw from 65536 values would hardly ever reach the ends, which here
    // matter for rounding and for fully clear or opaque alpha.
    std::uniform_int_distribution<int> pick(0, 3);
    for (std::int64_t i = 0; i < cols * rows * k.samples; ++i) {
        const int p = pick(*random);
        im.v.push_back(p == 0 ? 0 : p == 1 ? k.maxval : any(*random));
    }
    return im;
}

// The tile of the model's level as its file holds it: the level's pixels
// where the layout puts the tile, pad beyond the level.
decoded model_tile(const plain_image& level, const image_kind& k, const pyramid_tile& t,
                   const std::vector<std::uint64_t>& pad)
{
    decoded d;
    // The size of the file, which may exceed t.cols by t.rows, the part that the level covers.
    d.cols = t.file_cols;
    d.rows = t.file_rows;
    d.maxval = level.maxval;
    d.depth = level.samples;
    if (k.tupltype) {
        d.magic = "P7";
        d.tupltype = k.tupltype;
    } else {
        d.magic = level.bitmap ? "P4" : level.samples == 3 ? "P6" : "P5";
    }
    for (std::int64_t y = 0; y < t.file_rows; ++y)
        for (std::int64_t x = 0; x < t.file_cols; ++x)
            for (int s = 0; s < level.samples; ++s)
                d.v.push_back(x < t.cols && y < t.rows ? level.at(t.x + x, t.y + y, s)
                                                       : pad[std::size_t(s)]);
    return d;
}

// A layout under both its names: the word given to -pyramid, and the value that pyramid_plan()
// takes for the model.
struct layout_case {
    const char* name;
    pyramid_kind kind;
};

// Picked by position too: 3 and 4 are the web maps whose edges are padded, and 0 to 2 are those
// that the viewer test reads.
const layout_case layouts[] = {
    {"dzi", pyramid_kind::dzi}, {"iiif", pyramid_kind::iiif},     {"iiif3", pyramid_kind::iiif3},
    {"xyz", pyramid_kind::xyz}, {"google", pyramid_kind::google},
};

// An image's size with the tile size to cut it by. The overlap must stay below the tile size, as
// the tool refuses it otherwise.
struct size_case {
    std::int64_t cols, rows, tile, overlap; // the overlap for Deep Zoom alone
};

// Chosen for their edges: a single pixel, a single column and row, sizes that the tile divides
// evenly (16 by 8) and sizes that leave a sliver (33 by 8 leaves one column), and overlaps up to
// 3.
const size_case sizes[] = {
    {1, 1, 8, 1},  {1, 23, 4, 1},  {23, 1, 4, 2},  {16, 16, 8, 0},
    {17, 9, 8, 3}, {33, 40, 8, 1}, {64, 8, 16, 0}, {9, 31, 5, 2},
};

// The files that the run must write, each with its decoded content, and
// the description's text.
std::map<std::string, decoded> model_pyramid(const pyramid_layout& p, const plain_image& image,
                                             const image_kind& k,
                                             const std::vector<std::uint64_t>& pad)
{
    std::map<std::string, decoded> files;
    // The plan's levels run from the full size downwards, so the model starts with the image
    // itself and shrinks it once for each further level.
    plain_image level = image;
    for (std::size_t n = 0; n < p.levels.size(); ++n) {
        const pyramid_level& l = p.levels[n];
        // Checks the plan's level sizes against the model's, which come from shrinking real
        // pixels. If they differed, the tiles below would be cut from the wrong places.
        EXPECT_EQ(level.cols, l.width);
        EXPECT_EQ(level.rows, l.height);
        for (std::int64_t row = 0; row < l.rows; ++row)
            for (std::int64_t col = 0; col < l.cols; ++col)
                for (const std::string& name : pyramid_tile_names(p, l, col, row))
                    files[name] = model_tile(level, k, pyramid_tile_at(p, l, col, row), pad);
        // Nothing is shrunk after the last level, as no further level would use the result.
        if (n + 1 < p.levels.size())
            level = model_shrink(level);
    }
    return files;
}

// Runs the tool once on a random image and compares the whole output directory with the model. Its
// ASSERT macros return from this function alone, so a caller that loops has to ask
// HasFatalFailure() itself.
void check_run(const layout_case& layout, const image_kind& k, const size_case& c,
               std::mt19937* random, const std::vector<std::string>& extra,
               const std::vector<std::uint64_t>& pad)
{
    const plain_image image = random_image(k, c.cols, c.rows, random);
    // An empty directory for each run, because the set of files found in it is compared as a whole
    // further down.
    const std::string dir = fresh_scratch_dir("pyramid");
    const std::string input = scratch_file("pyramid-input", encode(image, k));
    // The other layouts are given 0, since a nonzero overlap is an error for them, as Refusals
    // shows for xyz.
    const std::int64_t overlap = layout.kind == pyramid_kind::dzi ? c.overlap : 0;
    std::vector<std::string> args{"-pyramid", layout.name,
                                  "-output",  dir + "/pic",
                                  "-tile",    std::to_string(c.tile),
                                  "-overlap", std::to_string(overlap),
                                  "-format",  "pnm"};
    // Extra options go before the input, which has to come last on the command line.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    const run_result r = run_boxcarve(args);
    ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.err;
    // Names and positions of the expected tiles come from pyramid_plan(), their samples from the
    // model. The arguments must agree with those given to the tool above, down to the name pic and
    // the extension pnm.
    const pyramid_layout p =
        pyramid_plan(layout.kind, c.cols, c.rows, c.tile, overlap, "pic", "pnm", "pic");
    std::map<std::string, decoded> want = model_pyramid(p, image, k, pad);
    std::set<std::string> names;
    for (const auto& [name, tile] : want)
        names.insert(name);
    const std::string description = pyramid_description_name(p);
    // Not every layout needs to have a description file; an empty name stands for none.
    if (!description.empty())
        names.insert(description);
    // Equal sets rule out both a missing file and a stray one. It is an ASSERT so that the loop
    // below reads only files known to be there.
    ASSERT_EQ(files_under(dir), names) << command_line(args);
    for (const auto& [name, tile] : want)
        ASSERT_EQ(decode(slurp(dir + "/" + name)), tile) << name << "\n" << command_line(args);
    if (!description.empty()) {
        EXPECT_EQ(slurp(dir + "/" + description), pyramid_description(p));
    }
}

TEST(Pyramid, EveryTileIsTheModels)
{
    // One fixed seed for all 5 * 7 * 8 = 280 runs. Adding or removing a case changes the images of
    // those after it, but not whether they must pass.
    std::mt19937 random(18);
    for (const layout_case& layout : layouts)
        for (const image_kind& k : kinds)
            for (const size_case& c : sizes) {
                SCOPED_TRACE(std::string(layout.name) + ", " + k.what + ", " +
                             std::to_string(c.cols) + "x" + std::to_string(c.rows));
                // Without -padcolor the padding is 0 in all samples, alpha included, so it is
                // black, and fully transparent where there is alpha.
                check_run(layout, k, c, &random, {},
                          std::vector<std::uint64_t>(std::size_t(k.samples), 0));
                // Stops at the first run that failed fatally, so that one fault does not repeat
                // itself through the remaining runs.
                if (HasFatalFailure())
                    return;
            }
}

// The pyramid of a rectangle is that of the rectangle cut out first, a
// bitmap's columns too, off its bytes' edges.
TEST(Pyramid, OfARectangle)
{
    std::mt19937 random(5);
    for (const image_kind& k : {kinds[0], kinds[3], kinds[6]}) {
        SCOPED_TRACE(k.what);
        const plain_image image = random_image(k, 30, 20, &random);
        // The copy keeps the kind's properties; its size and samples are then replaced by those of
        // the rectangle.
        plain_image cut = image;
        cut.cols = 13;
        cut.rows = 9;
        cut.v.clear();
        // Rows 5 to 13 and columns 3 to 15, that is 9 rows and 13 columns, which must match the
        // -top, -left, -height and -width given below.
        for (std::int64_t y = 5; y < 14; ++y)
            for (std::int64_t x = 3; x < 16; ++x)
                for (int s = 0; s < k.samples; ++s)
                    cut.v.push_back(image.at(x, y, s));
        const std::string input = scratch_file("pyramid-rectangle", encode(image, k));
        const std::string dir = fresh_scratch_dir("pyramid-rectangle");
        const std::vector<std::string> args{
            "-pyramid", "dzi",   "-tile",   "4",          "-overlap", "1",      "-format",
            "pnm",      "-left", "3",       "-top",       "5",        "-width", "13",
            "-height",  "9",     "-output", dir + "/pic", input};
        const run_result r = run_boxcarve(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Planned for the 13x9 rectangle and not for the 30x20 image, as the levels and the tile
        // grid start from the cut.
        const pyramid_layout p = pyramid_plan(pyramid_kind::dzi, 13, 9, 4, 1, "pic", "pnm", "pic");
        for (const auto& [name, tile] :
             model_pyramid(p, cut, k, std::vector<std::uint64_t>(std::size_t(k.samples), 0)))
            ASSERT_EQ(decode(slurp(dir + "/" + name)), tile) << name;
    }
}

// A web map's edge tiles take the padding colour, opaque where there is
// alpha.
TEST(Pyramid, WebMapEdgesTakeThePaddingColour)
{
    std::mt19937 random(7);
    const image_kind& rgb = kinds[4];
    const image_kind& rgba = kinds[6];
    // Neither 21 nor 10 is a multiple of 8, so the full image ends inside a tile both on the right
    // and at the bottom. The colour #ff8000 is 255, 128, 0, the samples expected in the padding.
    check_run(layouts[3], rgb, {21, 10, 8, 0}, &random, {"-padcolor", "#ff8000"}, {255, 128, 0});
    check_run(layouts[4], rgba, {10, 21, 8, 0}, &random, {"-padcolor", "#ff8000"},
              {255, 128, 0, 255});
}

// An existing pyramid stays as it was when a run fails, and is replaced
// whole, stale files and all, when one completes.
TEST(Pyramid, ReplacedOnlyWhenComplete)
{
    const std::string dir = fresh_scratch_dir("pyramid-replace");
    // A 20x40 or 20x3 image has no Deep Zoom level 9: the larger needs levels 0 to 6, as 2 to the
    // 6th is 64. The stale file could therefore survive only if new tiles were merged into the old
    // tree.
    std::filesystem::create_directories(utf8_path(dir + "/pic_files/9"));
    const std::string stale = dir + "/pic_files/9/stale.pnm";
    {
        // The stream is a temporary, so the file is written and closed by the end of the
        // statement, before the tool starts.
        std::ofstream(utf8_path(stale)) << "old";
    }
    {
        std::ofstream(utf8_path(dir + "/pic.dzi")) << "old";
    }
    // The header promises 40 rows, the pipe brings 3: the run fails at the end of the input.
    const std::string cut_short = "P5\n20 40\n255\n" + std::string(60, '\x40');
    const std::vector<std::string> args{"-pyramid", "dzi",        "-tile",   "4",
                                        "-output",  dir + "/pic", "-format", "pnm"};
    const run_result failed = run_through_pipe(args, cut_short);
    EXPECT_EQ(failed.status, 1);
    // The temporary tree is named as the system joins names (a backslash on Windows).
    const std::u8string temp = (utf8_path(dir) / ".pic.part0").u8string();
    EXPECT_EQ(failed.err, "boxcarve: Unexpected end of file in row 3 of standard input.\n"
                          "boxcarve: The unfinished '" +
                              std::string(temp.begin(), temp.end()) + "' was removed.\n");
    EXPECT_EQ(files_under(dir), (std::set<std::string>{"pic.dzi", "pic_files/9/stale.pnm"}));
    EXPECT_EQ(slurp(dir + "/pic.dzi"), "old");
    // Looks at the names directly in dir as well, because an empty temporary tree would not show
    // up in a list of files.
    EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"pic.dzi", "pic_files"}));

    // The same 60 samples, now under a header that asks for just the 3 rows they fill, so that
    // this run completes.
    const std::string whole = "P5\n20 3\n255\n" + std::string(60, '\x40');
    const run_result done = run_through_pipe(args, whole);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"pic.dzi", "pic_files"}));
    EXPECT_FALSE(std::filesystem::exists(utf8_path(stale)));
    EXPECT_NE(slurp(dir + "/pic.dzi"), "old");
}

#ifndef _WIN32
// Every file under dir with its content, by its path relative to dir.
std::map<std::string, std::string> contents_under(const std::string& dir)
{
    std::map<std::string, std::string> contents;
    for (const std::string& name : files_under(dir))
        contents[name] = slurp(dir + "/" + name);
    return contents;
}

// Waits until the pyramid's temporary tree in dir holds count files, or
// the tool has ended, or a minute has passed.
// Starts boxcarve with args in dir, its standard input the pipe p, and
// puts part of the input in: the run then waits for the rest, which the
// caller gives through p or withholds.
started_tool start_fed_in_part(const std::string& dir, const std::vector<std::string>& args,
                               const std::string& part, test_pipe* p)
{
    // The time limit ends a run that would otherwise wait for ever for input that is not coming.
    started_tool t = start_tool({.argv = tool_argv(args),
                                 .dir = dir,
                                 .in = input_from::descriptor,
                                 .stdin_fd = p->read_fd,
                                 .time_limit = std::chrono::seconds(60)});
    // This side only writes. Were its read end left open, a write after the tool has ended could
    // block on a full pipe and not fail.
    p->close_read();
    p->put(part);
    return t;
}

// Looks every 5 milliseconds. On giving up it records a failure and returns false, and the caller
// decides whether to go on.
bool wait_for_tiles(started_tool& t, const std::string& dir, std::size_t count)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up && !tool_has_ended(t)) {
        std::error_code error;
        // Counted afresh in each round, as the tree grows between them.
        std::size_t files = 0;
        // The tree may not exist yet, and it changes while it is walked. The error code turns both
        // into an early end of this count, without an exception, and the next round tries again.
        for (auto e = std::filesystem::recursive_directory_iterator(dir + "/.pic.part0", error);
             !error && e != std::filesystem::recursive_directory_iterator(); e.increment(error))
            files += e->is_regular_file(error);
        if (files >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "boxcarve did not write the tiles";
    return false;
}
#endif

// A signal part-way leaves what was there before, an older pyramid whole,
// and no temporary tree.
TEST(Pyramid, ASignalLeavesWhatWasThereBefore)
{
#ifdef _WIN32
    GTEST_SKIP() << "the case signals a run whose input it feeds through a pipe, which the test "
                    "support does on POSIX systems only";
#else
    // Each signal is paired with a different layout, so three kinds of tree are covered without
    // running all combinations.
    const struct {
        int sig;
        const char* name;
        const layout_case& layout;
    } cases[] = {
        {SIGINT, "SIGINT", layouts[0]},
        {SIGTERM, "SIGTERM", layouts[1]},
        {SIGHUP, "SIGHUP", layouts[4]},
    };
    std::mt19937 random(23);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.layout.name);
        const std::string dir = fresh_scratch_dir("pyramid-signal");
        const std::vector<std::string> args{"-pyramid", c.layout.name, "-tile", "8",
                                            "-format",  "pnm",         "-output", "pic"};
        const std::string older = encode(random_image(kinds[1], 20, 40, &random), kinds[1]);
        ASSERT_EQ(run_boxcarve_in(dir, args, older, true).status, 0);
        // Three views of the finished older pyramid: the bytes of its files, their paths, and the
        // top-level names, among which a temporary tree left behind would appear.
        const std::map<std::string, std::string> before = contents_under(dir);
        const std::set<std::string> files = files_under(dir);
        const std::vector<std::string> names = directory_names(dir);

        // Half the rows, then the input waits: the tiles of two rows of
        // tiles are written, and the signal comes.
        const std::string newer = encode(random_image(kinds[1], 20, 40, &random), kinds[1]);
        test_pipe p;
        // Holds back 20 rows of 20 one-byte samples, the last 400 bytes. The header and the first
        // 20 of 40 rows go in.
        started_tool t = start_fed_in_part(dir, args, newer.substr(0, newer.size() - 20 * 20), &p);
        // Twenty columns in tiles of 8 make 3 tiles across, so two rows of tiles are 6 files, and
        // the 20 rows supplied are enough for them.
        if (wait_for_tiles(t, dir, 6))
            kill(t.pid, c.sig);
        // Closed only after the signal, so that the run cannot fail for lack of input first. If no
        // signal was sent, the end of the input still lets the tool finish, and wait_tool()
        // returns.
        p.close_write();
        const run_result r = wait_tool(t);
        // The shell's convention for a process stopped by a signal: SIGINT, which is 2, gives 130.
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_EQ(r.err, std::string("boxcarve: Stopped by ") + c.name +
                             ".\nboxcarve: The unfinished '.pic.part0' was removed.\n");
        EXPECT_EQ(directory_names(dir), names);
        EXPECT_EQ(files_under(dir), files);
        // Compared as a plain bool, so a failure does not print the bytes of all the tiles.
        EXPECT_TRUE(contents_under(dir) == before) << "a file of the older pyramid changed";
    }
#endif
}

// A .dzi that cannot take its name when the tree already has it: a
// directory came there while the pyramid was made. The older tree goes
// back beside it, and only the new pyramid is removed.
TEST(Pyramid, AnOlderPyramidStaysWholeWhenTheDziCannotBePut)
{
#ifdef _WIN32
    GTEST_SKIP() << "the case feeds its run through a pipe, which the test support does on POSIX "
                    "systems only";
#else
    std::mt19937 random(29);
    const std::string dir = fresh_scratch_dir("pyramid-dzi-taken");
    const std::vector<std::string> args{"-pyramid", "dzi", "-tile", "8", "-format", "pnm",
                                        "-output", "pic"};
    ASSERT_EQ(
        run_boxcarve_in(dir, args, encode(random_image(kinds[1], 20, 40, &random), kinds[1]), true)
            .status,
        0);
    std::map<std::string, std::string> before = contents_under(dir);
    // The test itself removes this file below, so what must survive is the older tree without it.
    before.erase("pic.dzi");
    const std::string newer = encode(random_image(kinds[1], 20, 40, &random), kinds[1]);
    test_pipe p;
    started_tool t = start_fed_in_part(dir, args, newer.substr(0, newer.size() - 20 * 20), &p);
    ASSERT_TRUE(wait_for_tiles(t, dir, 6));
    // Done while the tool waits for the rest of its input, so the obstacle appears in the middle
    // of the run; Refusals covers a directory that is there beforehand. The inner directory makes
    // pic.dzi non-empty, so a plain remove cannot clear it out of the way.
    std::filesystem::remove(utf8_path(dir + "/pic.dzi"));
    std::filesystem::create_directories(utf8_path(dir + "/pic.dzi/kept"));
    // The 400 bytes held back complete the image, so the run gets through all its tiles and can
    // fail only at putting them in place.
    p.put(newer.substr(newer.size() - 20 * 20));
    p.close_write();
    const run_result r = wait_tool(t);
    EXPECT_EQ(r.status, 1);
    // The search starts at 11 to pass the colon after the program's name, at index 8, and so cuts
    // at the next one. What follows there is not compared.
    EXPECT_EQ(r.err.substr(0, r.err.find(':', 11)),
              "boxcarve: Cannot put the pyramid's '.pic.part0/pic.dzi' in place as 'pic.dzi'")
        << r.err;
    EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"pic.dzi", "pic_files"}));
    // The directory kept holds no file and so does not appear in the contents, which leaves just
    // the older tree's tiles to compare.
    EXPECT_TRUE(contents_under(dir) == before) << "a file of the older pyramid changed";
#endif
}

// Tiles are JPEG at quality 75 unless -suffix or -format says otherwise:
// the same bytes as -quality 75 asks for, not those of 90.
TEST(Pyramid, TilesAreJpegAtQuality75ByDefault)
{
#if !defined(BOXCARVE_JPEG) || !defined(BOXCARVE_PNG)
    GTEST_SKIP() << "needs a build with libjpeg and libpng";
#endif
    std::mt19937 random(3);
    const plain_image image = random_image(kinds[4], 40, 30, &random);
    const std::string input = scratch_file("pyramid-jpeg.ppm", encode(image, kinds[4]));
    const std::string dir = fresh_scratch_dir("pyramid-jpeg");
    // Makes a pyramid under its own name from the shared input and returns the bytes of one tile,
    // so results differ by the options alone. Level 6 is the full size for 40x30, since 40 lies
    // between 32 and 64, and tile 1_1 starts within the image at tile size 16.
    const auto tile_of = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args{"-pyramid", "dzi",     "-tile",
                                      "16",       "-output", dir + "/" + name};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        const run_result r = run_boxcarve(args);
        EXPECT_EQ(r.status, 0) << command_line(args) << "\n" << r.err;
        // The extension expected follows from the options: jpg for none or for -quality, png for
        // the one call that gives -suffix.
        return slurp(dir + "/" + name + "_files/6/1_1." +
                     (extra.empty() || extra[0] == "-quality" ? "jpg" : "png"));
    };
    const std::string plain = tile_of("plain", {});
    ASSERT_GE(plain.size(), 3u);
    // A JPEG file starts with these bytes: its start marker, ff d8, and the first byte of the next
    // marker.
    EXPECT_EQ(plain.substr(0, 3), "\xff\xd8\xff");
    EXPECT_EQ(tile_of("q75", {"-quality", "75"}), plain);
    EXPECT_NE(tile_of("q90", {"-quality", "90"}), plain);
    EXPECT_EQ(tile_of("png", {"-suffix", ".png"}).substr(0, 4), "\x89PNG");
    EXPECT_NE(slurp(dir + "/plain.dzi").find("Format=\"jpg\""), std::string::npos);
}

// Every URL that OpenSeadragon's own IIIF and Deep Zoom tile sources ask
// for, at every level, is a file of the pyramid: its code run by node, from
// the openseadragon.js that npm installs into build/npm for the build
// (node_modules/openseadragon/build/openseadragon/), or that the
// environment's BOXCARVE_OPENSEADRAGON names.
TEST(Pyramid, EveryUrlTheViewerAsksForIsThere)
{
    const char* named = std::getenv("BOXCARVE_OPENSEADRAGON");
#ifdef BOXCARVE_OPENSEADRAGON_JS
    // An empty environment variable counts as unset here, and the path built in is used.
    const std::string library = named && *named ? named : BOXCARVE_OPENSEADRAGON_JS;
#else
    // With no path built in, an unset variable must become an empty string, as a std::string
    // cannot be made from a null pointer. The test is then skipped.
    const std::string library = named ? named : "";
#endif
    if (library.empty() || !std::filesystem::is_regular_file(utf8_path(library)))
        GTEST_SKIP() << "needs OpenSeadragon's openseadragon.js (npm install openseadragon), at '"
                     << library << "' or where BOXCARVE_OPENSEADRAGON says";
    if (!have_program("node"))
        GTEST_SKIP() << "needs node";
#ifndef BOXCARVE_PNG
    GTEST_SKIP() << "needs a build with libpng";
#endif
    const std::string script =
        std::string(BOXCARVE_SOURCE_DIR) + "/tests/support/openseadragon_urls.js";
    std::mt19937 random(11);
    // Includes tile sizes that are no power of two, such as 254 and 3, and a tile of a single
    // pixel, which is allowed only with an overlap of 0.
    const size_case cases[] = {
        {1, 1, 16, 1},     {1, 37, 3, 1},       {37, 1, 2, 0}, {65, 129, 16, 2},
        {300, 200, 64, 1}, {1023, 600, 254, 1}, {5, 3, 1, 0},
    };
    for (const layout_case& layout : {layouts[0], layouts[1], layouts[2]})
        for (const size_case& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(c.cols) + "x" +
                         std::to_string(c.rows) + " tile " + std::to_string(c.tile));
            const plain_image image = random_image(kinds[4], c.cols, c.rows, &random);
            const std::string input = scratch_file("pyramid-viewer.ppm", encode(image, kinds[4]));
            const std::string dir = fresh_scratch_dir("pyramid-viewer");
            const std::int64_t overlap = layout.kind == pyramid_kind::dzi ? c.overlap : 0;
            const run_result r = run_boxcarve(
                {"-pyramid", layout.name, "-tile", std::to_string(c.tile), "-overlap",
                 std::to_string(overlap), "-suffix", ".png", "-output", dir + "/pic", input});
            ASSERT_EQ(r.status, 0) << r.err;
            const bool dzi = layout.kind == pyramid_kind::dzi;
            // Both IIIF layouts are given to the script as iiif, with their info.json; Deep Zoom's
            // description lies beside its tree and not in it.
            const run_result urls = run_command({"node", script, library, dzi ? "dzi" : "iiif",
                                                 dir + (dzi ? "/pic.dzi" : "/pic/info.json")});
            ASSERT_EQ(urls.status, 0) << urls.err;
            std::size_t count = 0;
            // Splits the output into lines, each a path relative to dir. A last line without a
            // newline is still checked, and the position is then set to the end to stop the loop.
            for (std::size_t at = 0; at < urls.out.size();) {
                const std::size_t end = urls.out.find('\n', at);
                const std::string url = urls.out.substr(at, end - at);
                at = end == std::string::npos ? urls.out.size() : end + 1;
                EXPECT_TRUE(std::filesystem::is_regular_file(utf8_path(dir + "/" + url))) << url;
                ++count;
            }
            // Guards against a script that prints nothing, for which the loop above would pass
            // without checking a single URL.
            EXPECT_GT(count, 0u);
        }
}

// Each refused command must end with a nonzero status, name its reason, and leave the directories
// as they were. Messages are matched as parts of the error output, so the cases may give a
// fragment.
TEST(Pyramid, Refusals)
{
    const std::string input =
        scratch_file("pyramid-refused.pgm", "P5\n4 4\n255\n" + std::string(16, 'x'));
    // The name pic is not created here; only its parent is, and the check at the end relies on
    // that parent staying empty.
    const std::string out = fresh_scratch_dir("pyramid-refused") + "/pic";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-pyramid", "tms", "-output", out},
         "-pyramid needs one of dzi, iiif, iiif3, xyz and google, not 'tms'."},
        {{"-pyramid", "dzi"},
         "-pyramid writes a tree of files: give -output to name it, as in -output slide."},
        {{"-pyramid", "dzi", "-output", out, "-tile", "8x4"},
         "-pyramid takes square tiles: give -tile N, not '8x4'."},
        {{"-pyramid", "xyz", "-output", out, "-overlap", "1"},
         "-overlap is Deep Zoom's: the xyz layout's tiles have none."},
        {{"-pyramid", "dzi", "-output", out, "-tile", "4", "-overlap", "4"},
         "-overlap needs from 0 to one less than the tile size 4, not 4."},
        {{"-pyramid", "dzi", "-output", out, "-tile", "1"},
         "-tile 1 leaves no room for Deep Zoom's overlap of 1: give -overlap 0 too."},
        {{"-pyramid", "dzi", "-output", out, "-suffix", "png"},
         "-suffix needs an extension such as .png, not 'png'."},
        {{"-pyramid", "dzi", "-output", out, "-suffix", ".xyz"},
         "-suffix '.xyz' names no format: give -format too, as in -format png."},
        {{"-suffix", ".png"},
         "-suffix names the extension of a pyramid's tiles: it needs -pyramid."},
        {{"-pyramid", "dzi", "-output", out, "-pad"},
         "-pyramid makes one pyramid of the rectangle of one image: it does not take -pad."},
    };
    // What lies under the pyramid's names may be replaced only by a pyramid.
    const std::string beside = fresh_scratch_dir("pyramid-taken");
    // This file is the input of all the taken cases and, in one of them, also the name given to
    // -output, so its content is compared afterwards.
    const std::string taken =
        scratch_file("pyramid-taken.pgm", "P5\n4 4\n255\n" + std::string(16, 'y'));
    std::filesystem::create_directories(utf8_path(beside + "/pic.dzi"));
    {
        // A regular file under the very name where the xyz layout would put its directory.
        std::ofstream(utf8_path(beside + "/map")) << "a file";
    }
    // The names as the system joins them (with a backslash on Windows).
    const auto joined = [&](const char* name) {
        const std::u8string path = (utf8_path(beside) / name).u8string();
        return std::string(path.begin(), path.end());
    };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } taken_cases[] = {
        {{"-pyramid", "dzi", "-output", beside + "/pic", "-format", "pnm"},
         "Cannot write the output file '" + joined("pic.dzi") + "': it is a directory."},
        {{"-pyramid", "xyz", "-output", beside + "/map", "-format", "pnm"},
         "'" + joined("map") +
             "' is there and is not a directory: a pyramid replaces only the directory of an "
             "older one."},
        {{"-pyramid", "iiif", "-output", taken, "-format", "pnm"},
         "is there and is not a directory"},
        {{"-pyramid", "iiif", "-output", beside + "/none/pic", "-format", "pnm"}, "none"},
    };
    for (const auto& c : taken_cases) {
        std::vector<std::string> args = c.args;
        args.push_back(taken);
        const run_result r = run_boxcarve(args);
        EXPECT_NE(r.status, 0) << command_line(args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << command_line(args) << "\n" << r.err;
    }
    // Just the two obstacles remain: no temporary tree was left, and the parent directory none was
    // not created.
    EXPECT_EQ(directory_names(beside), (std::vector<std::string>{"map", "pic.dzi"}));
    EXPECT_EQ(slurp(taken), "P5\n4 4\n255\n" + std::string(16, 'y'));
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(input);
        const run_result r = run_boxcarve(args);
        EXPECT_NE(r.status, 0) << command_line(args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << command_line(args) << "\n" << r.err;
    }
    // Cutting the four characters of "/pic" off gives the parent directory, which must still be
    // empty after all the refusals.
    EXPECT_TRUE(directory_names(out.substr(0, out.size() - 4)).empty());
}

} // namespace
