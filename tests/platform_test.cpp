// Tests of what differs between platforms, each a fault that one of them showed or could show.
//
// Byte order in the plain scanners and the word helpers, sizes past a
// 32-bit size_t, files past 2 and 4 GiB, temporary files and directories,
// UTF-8 file names, wildcards, and the signal cleanup.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "platform.h"
#include "plain_samples.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// ---- the plain scanners read digits in text order on any processor ----

// Numbers of every length from one to five digits, in the scanner's
// window, with enough text after them that it does not leave them to the
// general reader.
TEST(PlainScanner, ReadsNumbersOfEveryLengthInTextOrder)
{
    const std::vector<std::uint32_t> values = {
        0, 7, 10, 42, 99, 100, 305, 999, 1000, 4096, 9999, 10000, 12345, 65535, 1, 20, 300, 4000};
    std::string text;
    for (std::uint32_t v : values)
        text += std::to_string(v) + (v % 2 ? "\n" : " ");
    text += std::string(80, ' ');
    std::vector<std::uint32_t> got(values.size(), 0xFFFFFFFFu);
    plain_scan s = scan_plain_samples(reinterpret_cast<const unsigned char*>(text.data()),
                                      text.size(), got.data(), 1, values.size(), 65535);
    ASSERT_EQ(s.samples, values.size());
    EXPECT_EQ(got, values);
}

TEST(PlainScanner, ReadsBitsInTextOrder)
{
    // 0 and 1 in a pattern that is not its own reverse in any byte.
    const std::string bits = "1101000111100000110101110001000011111111000000001010011001110001";
    std::string text = bits + std::string(80, ' ');
    std::vector<pixel> got(bits.size());
    plain_scan s = scan_plain_bits(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   got.data(), bits.size());
    ASSERT_EQ(s.samples, bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i)
        EXPECT_EQ(got[i].r, bits[i] == '1' ? 0u : 1u) << "bit " << i;
}

// ---- words from bytes in either order, on any processor ----

TEST(Words, LoadAndStoreInTheOrderTheyName)
{
    const unsigned char bytes[9] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF};
    // At an odd address too: the helpers must not assume alignment.
    for (const unsigned char* p : {bytes, bytes + 1}) {
        std::uint64_t be = 0, le = 0;
        for (int i = 0; i < 8; ++i) {
            be = be << 8 | p[i];
            le |= std::uint64_t(p[i]) << (8 * i);
        }
        EXPECT_EQ(pm_load_be64(p), be);
        EXPECT_EQ(pm_load_le64(p), le);
        unsigned char out[9] = {};
        pm_store_be64(out + 1, be);
        EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
        pm_store_le64(out + 1, le);
        EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
        EXPECT_EQ(out[0], 0) << "nothing written before the word";
    }
}

// ---- sizes that a 32-bit size_t cannot hold ----

bool size_t_is_32_bits()
{
    return SIZE_MAX <= 0xFFFFFFFFu;
}

TEST(ThirtyTwoBit, RowsTooLargeForMemoryAreRefusedWithAMessage)
{
    if (!size_t_is_32_bits())
        GTEST_SKIP() << "size_t holds these rows' sizes here; the refusal is for 32-bit systems";
    struct {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        // 12 bytes a pixel: 400000000 of them are 4.8 GB. Plain formats, as
        // raw rows are copied as bytes and padded without a row of pixels.
        {{},
         "P3\n400000000 1\n255\n",
         "Out of memory: a row of 400000000 elements of 12 bytes is too large."},
        {{},
         "P1\n2147483647 1\n",
         "Out of memory: a row of 2147483647 elements of 12 bytes is too large."},
        // A padded rectangle wider than memory, on a small image.
        {{"-pad", "-width", "1000000000"},
         encode(pattern_image('2', 3, 2, 255, 1)),
         "Out of memory: a row of 1000000000 elements of 12 bytes is too large."},
    };
    for (const auto& c : cases) {
        run_result r = run_with_input(c.args, c.input);
        EXPECT_EQ(r.status, 1) << command_line(c.args);
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n") << command_line(c.args);
        EXPECT_EQ(r.out, "") << command_line(c.args);
    }
}

// ---- files past 2 GiB and 4 GiB ----

// A sparse file of a given size that starts with head and ends with tail.
std::string sparse_file(const std::string& name, const std::string& head, std::int64_t size,
                        const std::string& tail)
{
    std::string path = scratch_file(name, head);
    std::filesystem::resize_file(utf8_path(path), std::uintmax_t(size));
    std::fstream f(utf8_path(path), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(size - std::int64_t(tail.size())));
    f << tail;
    return path;
}

TEST(LargeFiles, AnImageInAFilePastTwoGibibytesIsRead)
{
    // The image is the first bytes; the rest of the file is never read.
    const std::string image = encode(pattern_image('6', 4, 3, 255, 5));
    std::string path = sparse_file("large.ppm", image, (std::int64_t(1) << 31) + 4096, "end");
    run_result r = run_boxcarve({path});
    std::filesystem::remove(utf8_path(path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, image);
}

TEST(LargeFiles, PositionedReadsReachPastFourGibibytes)
{
    const std::int64_t size = (std::int64_t(1) << 32) + 8;
    std::string path = sparse_file("offsets.bin", "head", size, "tail-end");
    int fd = pm_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct {
        std::int64_t offset;
        std::string expected;
    } reads[] = {
        {0, "head"}, {1, "ead"}, {size - 8, "tail-end"}, {size - 3, "end"}, {size, ""},
    };
    for (const auto& c : reads) {
        char buf[16] = {};
        std::ptrdiff_t got =
            pm_pread(fd, buf, c.expected.size() + (c.offset == size ? 4 : 0), c.offset);
        EXPECT_EQ(std::string(buf, std::size_t(got < 0 ? 0 : got)), c.expected)
            << "at " << c.offset;
    }
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    std::filesystem::remove(utf8_path(path));
}

TEST(LargeFiles, SizesAndPositionsPastFourGibibytes)
{
    const std::int64_t size = (std::int64_t(1) << 32) + 5;
    std::string path = sparse_file("positions.bin", "head", size, "tail");
    int fd = pm_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::int64_t reported = 0;
    EXPECT_TRUE(pm_regular_file_size(fd, &reported));
    EXPECT_EQ(reported, size);
    EXPECT_EQ(pm_lseek(fd, size - 4, SEEK_SET), size - 4);
    EXPECT_EQ(pm_lseek(fd, 1, SEEK_CUR), size - 3);
    EXPECT_EQ(pm_lseek(fd, 0, SEEK_CUR), size - 3);
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    std::filesystem::remove(utf8_path(path));
}

// ---- temporary files and directories ----

TEST(TempFiles, EachIsNewAndNamedByItsPattern)
{
    const std::string dir = scratch_file("temp-dir-marker", "");
    const std::string prefix = dir.substr(0, dir.size() - std::string("temp-dir-marker").size());
    const int held = pm_open_dir(prefix.substr(0, prefix.size() - 1).c_str());
    ASSERT_GE(held, 0) << prefix;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::string pattern = prefix + ".t\xc3\xbc.XXXXXX";
        int fd = pm_create_temp_in(held, pattern.data(), prefix.size());
        ASSERT_GE(fd, 0) << pattern;
        EXPECT_EQ(pattern.find("XXXXXX"), std::string::npos) << pattern;
        EXPECT_EQ(pattern.rfind(prefix + ".t\xc3\xbc.", 0), 0u) << pattern;
        EXPECT_TRUE(std::filesystem::exists(utf8_path(pattern))) << pattern;
        EXPECT_EQ(pm_remove_in(held, fd, pattern.c_str(), prefix.size()), 0) << pattern;
        EXPECT_FALSE(std::filesystem::exists(utf8_path(pattern))) << pattern;
        errno = 0;
        EXPECT_EQ(pm_remove_in(held, -1, pattern.c_str(), prefix.size()), -1) << pattern;
        EXPECT_EQ(errno, ENOENT) << "a file that is gone is not removed again";
#ifndef _WIN32
        close(fd); // pm_remove_in closes it only where it must (Windows)
#endif
        for (const std::string& n : names)
            EXPECT_NE(n, pattern);
        names.push_back(pattern);
    }
    pm_close_dir(held);
}

TEST(Directories, WritableOrWhyNot)
{
    const std::string file = scratch_file("not-a-dir", "x");
    const std::string dir = file.substr(0, file.size() - std::string("/not-a-dir").size());
    struct {
        std::string name;
        int err;
    } cases[] = {
        {dir, 0},
        {file, ENOTDIR},
        {dir + "/no-such-dir", ENOENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pm_writable_dir(c.name.c_str()), c.err) << c.name;
}

TEST(Directories, NameLengthsCountWhatTheLimitCounts)
{
    EXPECT_EQ(pm_name_length("0_0.ppm"), 7u);
#ifdef _WIN32
    EXPECT_EQ(pm_name_length("gr\xc3\xbc\xc3\x9f" "e"), 5u) << "UTF-16 units";
#else
    EXPECT_EQ(pm_name_length("gr\xc3\xbc\xc3\x9f" "e"), 7u) << "bytes";
#endif
}

// ---- trees removed as a signal handler may ----

// A tree of directories and files under root, each file holding its name.
void make_tree(const std::string& root, const std::vector<std::string>& dirs,
               const std::vector<std::string>& files)
{
    std::filesystem::create_directories(utf8_path(root));
    for (const std::string& d : dirs)
        std::filesystem::create_directories(utf8_path(root + "/" + d));
    for (const std::string& f : files)
        std::ofstream(utf8_path(root + "/" + f)) << f;
}

// Directories nested depth deep below the tree's own, as "d/d/d".
std::string nested(int depth)
{
    std::string path = "d";
    for (int k = 1; k < depth; ++k)
        path += "/d";
    return path;
}

// Wide directories: more entries, with long names, than one read of a
// directory takes, so that the walk goes on in a directory after coming
// back from one below it.
std::vector<std::string> wide_dirs()
{
    std::vector<std::string> dirs;
    for (int k = 0; k < 150; ++k)
        dirs.push_back(std::to_string(k) + std::string(100, 'w'));
    return dirs;
}

std::vector<std::string> wide_files()
{
    std::vector<std::string> files;
    for (const std::string& d : wide_dirs())
        files.push_back(d + "/tile.ppm");
    files.push_back("info.json");
    return files;
}

TEST(Trees, RemovedWholeOrLeftWhenTooDeep)
{
    const std::string probe = fresh_scratch_dir("tree-probe");
    if (pm_remove_tree(probe.c_str()) != 0 && errno == ENOSYS)
        GTEST_SKIP() << "this system reads directories only in ways a signal handler may not";
    const struct {
        const char* name;
        std::vector<std::string> dirs, files;
        int result; // and errno, when -1
    } cases[] = {
        {"empty", {}, {}, 0},
        {"files and directories", {"a/b", "c"}, {"x", "a/y", "a/b/z", "c/w"}, 0},
        {"as deep as it goes", {nested(pm_tree_depth_most - 1)},
         {nested(pm_tree_depth_most - 1) + "/f"}, 0},
        {"deeper", {nested(pm_tree_depth_most)}, {nested(pm_tree_depth_most) + "/f"}, ELOOP},
        {"wide", wide_dirs(), wide_files(), 0},
    };
    for (const auto& c : cases) {
        const std::string root = fresh_scratch_dir("tree") + "/.pic.part0";
        make_tree(root, c.dirs, c.files);
        errno = 0;
        const int result = pm_remove_tree(root.c_str());
        if (c.result == 0) {
            EXPECT_EQ(result, 0) << c.name << ": " << std::strerror(errno);
            EXPECT_FALSE(std::filesystem::exists(utf8_path(root))) << c.name;
        } else {
            EXPECT_EQ(result, -1) << c.name;
            EXPECT_EQ(errno, c.result) << c.name;
            // The deepest directory is never reached.
            EXPECT_EQ(slurp(root + "/" + c.files.back()), c.files.back()) << c.name;
        }
    }
    EXPECT_EQ(pm_remove_tree(probe.c_str()), 0) << "nothing there any more";
}

TEST(Trees, ALinkIsRemovedNotFollowed)
{
#ifdef _WIN32
    GTEST_SKIP() << "making symbolic links on Windows takes a privilege that tests may not have";
#else
    const std::string outside = fresh_scratch_dir("tree-outside");
    make_tree(outside, {"sub"}, {"sub/kept"});
    const std::string root = fresh_scratch_dir("tree-links") + "/.pic.part0";
    make_tree(root, {"a"}, {});
    std::filesystem::create_directory_symlink(outside, root + "/a/to-dir");
    std::filesystem::create_symlink(outside + "/sub/kept", root + "/to-file");
    ASSERT_EQ(pm_remove_tree(root.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(slurp(outside + "/sub/kept"), "sub/kept");
#endif
}

// ---- file names ----

TEST(FileNames, UTF8NamesOpenAsTyped)
{
    const std::string image = encode(pattern_image('2', 3, 2, 9, 6));
    std::string path = scratch_file("gr\xc3\xbc\xc3\x9f"
                                    "e-\xce\xbb.pgm",
                                    image);
    run_result r = run_boxcarve({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, image);
    r = run_boxcarve({"n\xc3\xb6.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot open 'n\xc3\xb6.pgm': No such file or directory.\n");
}

TEST(FileNames, AWildcardTheShellLeftIsExpandedOnWindows)
{
#ifndef _WIN32
    GTEST_SKIP() << "shells here expand wildcards before the tool starts";
#else
    const std::string image = encode(pattern_image('4', 11, 3, 1, 7));
    std::string path = scratch_file("only-one-wild.pbm", image);
    std::string pattern =
        path.substr(0, path.size() - std::string("one-wild.pbm").size()) + "*-wild.pbm";
    run_result r = run_boxcarve({pattern});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, image);
    // A wildcard that matches nothing stays as typed, and Windows says that
    // a name with a * in it is not a valid name.
    std::string none =
        path.substr(0, path.size() - std::string("only-one-wild.pbm").size()) + "none-*.pbm";
    r = run_boxcarve({none});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot open '" + none + "': Invalid argument.\n");
#endif
}

// ---- signals ----

TEST(Signals, TheCleanupRunsAndTheSignalEndsTheProcess)
{
    struct {
        const char* name;
        int number;
    } signals[] = {
        {"INT", SIGINT},
        {"TERM", SIGTERM},
#ifdef SIGHUP
        {"HUP", SIGHUP},
#endif
    };
    for (const auto& s : signals) {
        std::string doomed = scratch_file(std::string("doomed-") + s.name, "x");
        std::vector<std::string> command = tool_command();
        command.back() = BOXCARVE_SIGNAL_PROBE;
        command.push_back(doomed);
        command.push_back(s.name);
        run_result r = run_command(command);
        EXPECT_FALSE(std::filesystem::exists(utf8_path(doomed))) << "SIG" << s.name;
#ifdef _WIN32
        // The runtime's default action for a raised signal: exit status 3.
        EXPECT_EQ(r.status, 3) << "SIG" << s.name;
#else
        EXPECT_EQ(r.status, 128 + s.number) << "SIG" << s.name;
#endif
    }
}

} // namespace
