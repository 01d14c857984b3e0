// Grids that cost what they write: runs whose grid has millions or billions
// of tiles, or whose rectangle lies two billion rows from the image, end in
// moments and in little memory when they fail early or write little; and
// no name is written twice in a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_kind.h"
#include "support/run_tool.h"

#ifndef _WIN32
#include <sys/statvfs.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
#define SKIP_WITHOUT_LIMITS()                                                                      \
    GTEST_SKIP() << "the runs go under a limit on memory, set with setrlimit between fork and "   \
                    "exec, which Windows lacks"
#else
#define SKIP_WITHOUT_LIMITS() static_cast<void>(0)
#endif

// A directory of its own for a test, removed with what it holds.
struct work_dir {
    fs::path path;
    work_dir()
    {
        static int serial = 0;
        path = fs::path(scratch_file("grid-cost-" + std::to_string(++serial), "")).string() + ".d";
        fs::create_directories(path);
    }
    ~work_dir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct timed_result {
    run_result r;
    double seconds;
};

// Runs boxcarve with args in dir, killed after seconds and, where one can
// be set (not under AddressSanitizer or qemu-user), under a limit of
// memory_mib of address space; standard input from the null device.
timed_result run_limited(const work_dir& dir, const std::vector<std::string>& args, int seconds,
                         int memory_mib)
{
    const auto start = std::chrono::steady_clock::now();
    run_result r = run_tool({.argv = tool_argv(args),
                             .dir = dir.path.string(),
                             .limits = {.memory = std::uint64_t(memory_mib) << 20},
                             .time_limit = std::chrono::seconds(seconds)});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return timed_result{r, took.count()};
}

// A raw PGM of cols x rows pixels, all of value 7.
std::string raw_pgm(int cols, int rows)
{
    return "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n" +
           std::string(std::size_t(cols) * std::size_t(rows), '\x07');
}

void write_file(const std::string& path, const std::string& content)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Generous for a build under sanitizers or an emulator; what the grids
// cost before was 9 s and 1 GB, or memory without end.
constexpr int time_limit = 60;
constexpr int memory_limit_mib = 256;
// Walking the two billion rows between took 58 s.
constexpr int walk_time_limit = 15;

TEST(GridCost, MillionsOfTilesIntoAMissingDirectoryFailAtOnceNamingTheFirst)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    write_file(dir / "big.pgm", raw_pgm(3000, 3000));
    const timed_result t = run_limited(
        dir, {"-tile", "1", "-output", "missing/{row}_{col}.pgm", "big.pgm"}, time_limit,
        memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err, "boxcarve: Cannot create 'missing/0_0.pgm' in the directory 'missing': "
                       "No such file or directory.\n");
    EXPECT_LT(t.seconds, time_limit);
}

TEST(GridCost, BillionsOfRowsOfTilesArePlannedInLittleMemory)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    write_file(dir / "small.pgm", raw_pgm(2, 2));
    const timed_result t =
        run_limited(dir,
                    {"-pad", "-width", "1000", "-height", "2000000000", "-tile", "1", "-output",
                     "o/{row}_{col}.pgm", "small.pgm"},
                    time_limit, memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err, "boxcarve: Cannot create 'o/0_0.pgm' in the directory 'o': No such file "
                       "or directory.\n");
    EXPECT_LT(t.seconds, time_limit);
}

TEST(GridCost, MoreTilesThanTheFileSystemHoldsAreRefusedBeforeAnyFile)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
#ifndef _WIN32
    const std::int64_t tiles = 2000000000000LL;
    struct statvfs held;
    if (statvfs(dir.path.c_str(), &held) != 0 || held.f_files == 0 ||
        std::uint64_t(held.f_files) >= std::uint64_t(tiles))
        GTEST_SKIP() << "the file system of the scratch directory does not say how many files "
                        "it holds, or holds two trillion";
#endif
    write_file(dir / "small.pgm", raw_pgm(2, 2));
    fs::create_directories(dir.path / "o");
    const timed_result t =
        run_limited(dir,
                    {"-pad", "-width", "1000", "-height", "2000000000", "-tile", "1", "-output",
                     "o/{row}_{col}.pgm", "small.pgm"},
                    time_limit, memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err.rfind("boxcarve: The 2000000000000 tiles cannot all be written to 'o': "
                            "its file system holds ",
                            0),
              0u)
        << t.r.err;
    EXPECT_TRUE(fs::is_empty(dir.path / "o"));
}

TEST(GridCost, APaddedCutFarFromTheImageWalksOnlyTheRowsItWrites)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    // Raw and plain, each through its own row loop.
    std::string plain = "P2\n128 128\n255\n";
    for (int k = 0; k < 128 * 128; ++k)
        plain += "7\n";
    write_file(dir / "raw.pgm", raw_pgm(128, 128));
    write_file(dir / "plain.pgm", plain);
    // Three rows of padding far above or below the image come out as the
    // three just above it do.
    const std::vector<std::string> far_above = {"-pad", "-top", "-2147483648", "-height", "3",
                                                "-right", "3"};
    const std::vector<std::string> far_below = {"-pad", "-top", "2147483645", "-height", "3",
                                                "-right", "3"};
    // Negative edges count from the far side: row -131 of 128 is 3 above.
    const std::vector<std::string> near = {"-pad", "-top", "-131", "-height", "3", "-right", "3"};
    for (const char* image : {"raw.pgm", "plain.pgm"}) {
        std::vector<std::string> args = near;
        args.push_back(image);
        const std::string expected = run_limited(dir, args, walk_time_limit, memory_limit_mib).r.out;
        for (const auto& where : {far_above, far_below}) {
            args = where;
            args.push_back(image);
            const timed_result t = run_limited(dir, args, walk_time_limit, memory_limit_mib);
            EXPECT_EQ(t.r.status, 0) << image << ": " << t.r.err;
            EXPECT_EQ(t.r.out, expected) << image;
            EXPECT_LT(t.seconds, walk_time_limit) << image;
        }
    }
    EXPECT_EQ(run_limited(dir, {"-pad", "-top", "-2147483648", "-height", "3", "-right", "3",
                                "raw.pgm"},
                          walk_time_limit, memory_limit_mib)
                  .r.out,
              "P5\n4 3\n255\n" + std::string(12, '\0'));
}

// A tile of one pixel of the given value.
std::string one_pixel(int value)
{
    std::string tile = "P5\n1 1\n255\n";
    tile.push_back(char(value));
    return tile;
}

// A stream of twelve 12 x 1 images, image k's pixels 12 k to 12 k + 11.
std::string twelve_images()
{
    std::string all;
    for (int k = 0; k < 12; ++k) {
        all += "P5\n12 1\n255\n";
        for (int c = 0; c < 12; ++c)
            all.push_back(char(12 * k + c));
    }
    return all;
}

TEST(GridCost, NamesThatRunTogetherAcrossImagesStopTheRunBeforeTheSecondFile)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    write_file(dir / "frames.pgm", twelve_images());
    fs::create_directories(dir.path / "o");
    const timed_result t =
        run_limited(dir, {"-all", "-tile", "1", "-output", "o/{image}{n}.pgm", "frames.pgm"},
                    time_limit, memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err,
              "boxcarve: The output template 'o/{image}{n}.pgm' gives the tile in row 0, column "
              "10 of image 1 and the tile in row 0, column 0 of image 11 the same name "
              "'o/110.pgm'.\n"
              "boxcarve: The run stopped at image 11 of 'frames.pgm'; the cuts of the images "
              "before it stand.\n"
              "boxcarve: 132 tiles were complete and are kept; 0 unfinished were removed.\n");
    // Images 0 to 10 are kept whole, and image 1's tile 10 is its own.
    EXPECT_EQ(directory_names((dir.path / "o").string()).size(), 132u);
    EXPECT_EQ(slurp(dir / "o/110.pgm"), one_pixel(22));
}

TEST(GridCost, NamesKeptApartAcrossImagesAllGetWritten)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    write_file(dir / "frames.pgm", twelve_images());
    fs::create_directories(dir.path / "o");
    const timed_result t =
        run_limited(dir, {"-all", "-tile", "1", "-output", "o/{image}_{n}.pgm", "frames.pgm"},
                    time_limit, memory_limit_mib);
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(directory_names((dir.path / "o").string()).size(), 144u);
    EXPECT_EQ(slurp(dir / "o/11_1.pgm"), one_pixel(133));
}

TEST(GridCost, NamesThatRunTogetherInOneImageAreRefusedBeforeAnyFile)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    write_file(dir / "square.pgm", raw_pgm(12, 12));
    fs::create_directories(dir.path / "o");
    const timed_result t = run_limited(
        dir, {"-tile", "1", "-output", "o/t{row}{col}.pgm", "square.pgm"}, time_limit,
        memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err, "boxcarve: The output template 'o/t{row}{col}.pgm' gives the tiles in row "
                       "1, column 10 and in row 11, column 0 the same name 'o/t110.pgm'.\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "o"));
}

TEST(GridCost, TheSizeOfTheInputIsCheckedBeforeTheGridIsPlanned)
{
    SKIP_WITHOUT_LIMITS();
    work_dir dir;
    // 20 bytes that claim 5 x 1073741824 pixels, cut in a billion tiles.
    write_file(dir / "short.pgm", "P5\n5 1073741824\n255\n");
    fs::create_directories(dir.path / "o");
    const timed_result t =
        run_limited(dir, {"-tile", "5x1", "-output", "o/{n}.pgm", "short.pgm"}, time_limit,
                    memory_limit_mib);
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err, "boxcarve: Unexpected end of file in row 0 of 'short.pgm'.\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "o"));
    EXPECT_LT(t.seconds, time_limit);
}

} // namespace
