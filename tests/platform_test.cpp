// Tests of what differs between platforms, each a fault that one of them showed or could show.
//
// Byte order in the plain scanners, sizes past a 32-bit size_t, files past
// 2 and 4 GiB, UTF-8 file names, wildcards, and the signal cleanup.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
        // 12 bytes a pixel: 400000000 of them are 4.8 GB.
        {{},
         "P6\n400000000 1\n255\n",
         "Out of memory: a row of 400000000 elements of 12 bytes is too large."},
        {{},
         "P1\n2147483647 1\n",
         "Out of memory: a row of 2147483647 elements of 12 bytes is too large."},
        // A padded rectangle wider than memory, on a small image.
        {{"-pad", "-width", "1000000000"},
         encode(pattern_image('5', 3, 2, 255, 1)),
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
