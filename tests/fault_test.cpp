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
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

const char variants[] = {'1', '2', '3', '4', '5', '6'};

#ifndef _WIN32

// A child that dies early must fail its test, not end the test process.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Starts boxcarve with the given descriptors as its standard input and output.
pid_t start(int in_fd, int out_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The test may run with SIGPIPE ignored; the child gets the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> command = tool_command();
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Waits up to limit for the child; returns its wait status, or -1 after
// killing it when it did not end in time.
int wait_for(pid_t pid, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A pipe whose ends the child does not inherit but through dup2: pipe2 with
// O_CLOEXEC, where the system has it (macOS does not).
int make_pipe(int fds[2])
{
    if (pipe(fds) != 0)
        return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
}
#endif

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
    int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    ASSERT_EQ(make_pipe(out), 0);
    pid_t pid = start(in_fd, out[1]);
    close(out[1]);
    close(in_fd);
    char some[16];
    ASSERT_GT(read(out[0], some, sizeof some), 0);
    close(out[0]);
    int status = wait_for(pid, std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "boxcarve went on after its reader had gone";
    bool by_sigpipe = WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    bool by_error = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    EXPECT_TRUE(by_sigpipe || by_error) << "status " << status;
#endif
}

TEST(Input, ATrickleGivesTheSameImageAsAFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "the case is written with POSIX pipes and posix_spawn";
#else
    for (char magic : variants) {
        std::string bytes = encode(pattern_image(magic, 13, 4, 300, 3));
        int in[2];
        ASSERT_EQ(make_pipe(in), 0);
        std::string out_path = scratch_file("trickle.out", "");
        int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        pid_t pid = start(in[0], out_fd);
        close(in[0]);
        close(out_fd);
        // boxcarve stops reading after the last sample, so the final
        // newline may find the pipe closed.
        for (char c : bytes) {
            if (write(in[1], &c, 1) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        close(in[1]);
        int status = wait_for(pid, std::chrono::seconds(20));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "P" << magic;
        run_result from_file = run_with_input({}, bytes);
        std::ifstream trickled(out_path, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(trickled)),
                        std::istreambuf_iterator<char>());
        EXPECT_EQ(got, from_file.out) << "P" << magic;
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
    const std::regex where("^boxcarve: .*(header|row [0-9]+|is empty|not a PBM, PGM, PPM or PAM).*\n$");
    for (char magic : variants) {
        std::string bytes = encode(pattern_image(magic, 11, 3, magic == '5' ? 1000 : 200, 4));
        bool plain = magic <= '3';
        std::size_t readable_from = plain ? last_sample_start(bytes, magic) + 1 : bytes.size();
        for (std::size_t n = 0; n <= bytes.size(); ++n) {
            run_result r = run_with_input({}, bytes.substr(0, n));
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
