// The streams around boxcarve failing: a full disk, a reader that goes away,
// input that trickles in or stops short, inputs that are not files.
//
// The pipe and signal cases are POSIX ones; on Windows they skip and say why.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#endif

#include "support/in_process.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

const char variants[] = {'1', '2', '3', '4', '5', '6'};

TEST(Output, AFullDiskFailsTheRun)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full, like /dev/full";
#else
    struct stat full;
    if (stat("/dev/full", &full) != 0)
        GTEST_SKIP() << "this system has no /dev/full, the device that is always full";
    std::string input = scratch_file("full.ppm", encode(pattern_image('6', 300, 300, 255, 1)));
    run_result r = run_boxcarve({}, input, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot write to standard output: No space left on device.\n");
#endif
}

TEST(Output, AReaderThatGoesAwayEndsTheRunPromptly)
{
#ifdef _WIN32
    GTEST_SKIP() << "the case is written with POSIX pipes and SIGPIPE, which Windows does not have";
#else
    std::string input = scratch_file("big.ppm", encode(pattern_image('6', 1500, 1500, 255, 2)));
    test_pipe out;
    started_tool t = start_tool({.argv = tool_command(),
                                 .in = input_from::file,
                                 .stdin_path = input,
                                 .out = output_to::descriptor,
                                 .stdout_fd = out.write_fd,
                                 .time_limit = std::chrono::seconds(20)});
    out.close_write();
    char some[16];
    ASSERT_GT(read(out.read_fd, some, sizeof some), 0);
    out.close_read();
    run_result r = wait_tool(t);
    ASSERT_FALSE(r.timed_out) << "boxcarve went on after its reader had gone";
    EXPECT_TRUE(r.status == 128 + SIGPIPE || r.status == 1) << "status " << r.status << r.err;
#endif
}

TEST(Input, ATrickleGivesTheSameImageAsAFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "the case feeds the tool byte by byte through a pipe that it holds, which "
                    "only POSIX systems give the tests";
#else
    for (char magic : variants) {
        std::string bytes = encode(pattern_image(magic, 13, 4, 300, 3));
        test_pipe in;
        std::string out_path = scratch_file("trickle.out", "");
        started_tool t = start_tool({.argv = tool_command(),
                                     .in = input_from::descriptor,
                                     .stdin_fd = in.read_fd,
                                     .out = output_to::file,
                                     .stdout_path = out_path,
                                     .time_limit = std::chrono::seconds(20)});
        in.close_read();
        // boxcarve stops reading after the last sample, so the final
        // newline may find the pipe closed.
        for (char c : bytes) {
            in.put(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        in.close_write();
        run_result r = wait_tool(t);
        ASSERT_EQ(r.status, 0) << "P" << magic << r.err;
        run_result from_file = run_with_input({}, bytes);
        EXPECT_EQ(slurp(out_path), from_file.out) << "P" << magic;
    }
#endif
}

// The offset where the last sample starts: a plain image cut short inside
// it still reads, with a shorter last number, as the format cannot tell.
std::size_t last_sample_start(const std::string& bytes, char magic)
{
    std::size_t end = bytes.find_last_not_of(" \n");
    if (magic == '1')
        return end; // a plain bit is one character
    return bytes.find_last_of(" \n", end) + 1;
}

TEST(Input, EveryTruncationFailsAndSaysWhere)
{
    const std::regex where(
        "^boxcarve: .*(header|row [0-9]+|is empty|not a PBM, PGM, PPM, PAM, PNG, TIFF or JPEG).*\n$");
    for (char magic : variants) {
        std::string bytes = encode(pattern_image(magic, 11, 3, magic == '5' ? 1000 : 200, 4));
        bool plain = magic <= '3';
        std::size_t readable_from = plain ? last_sample_start(bytes, magic) + 1 : bytes.size();
        for (std::size_t n = 0; n <= bytes.size(); ++n) {
            // Cut in this process, but for every twentieth length, which
            // runs the binary.
            const std::string input = bytes.substr(0, n);
            run_result r = n % 20 == 0 ? run_with_input({}, input) : cut_with_input({}, input);
            if (n >= readable_from) {
                EXPECT_EQ(r.status, 0) << "P" << magic << " cut to " << n << " bytes: " << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1) << "P" << magic << " cut to " << n << " bytes";
            EXPECT_TRUE(std::regex_match(r.err, where))
                << "P" << magic << " cut to " << n << ": " << r.err;
        }
    }
}

TEST(Input, ADirectoryIsRefused)
{
    run_result r = run_boxcarve({"/"});
    EXPECT_EQ(r.status, 1);
#ifdef _WIN32
    // Windows refuses to open a directory as a file at all.
    EXPECT_EQ(r.err, "boxcarve: Cannot open '/': Permission denied.\n");
#else
    EXPECT_EQ(r.err, "boxcarve: Cannot read the header of '/': Is a directory.\n");
#endif
    EXPECT_EQ(r.out, "");
}

TEST(Input, AnUnreadableFileIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "file modes on Windows cannot take reading away from the owner";
#else
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string path = scratch_file("locked.pgm", "P2 1 1 1 1\n");
    chmod(path.c_str(), 0);
    run_result r = run_boxcarve({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot open '" + path + "': Permission denied.\n");
#endif
}

} // namespace
