// Runs the built boxcarve binary, or another program, with arguments and input, capturing its
// output; and the scratch directory that the test program's files go to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct run_result {
    int status;             // exit status, or 128 + signal number
    std::string out;        // standard output, when it was captured
    std::string err;        // standard error
    bool timed_out = false; // killed for outliving its time limit
};

// Where a started program's standard input comes from.
enum class input_from {
    null_device,
    file,       // tool_run::stdin_path
    bytes,      // tool_run::input, fed through a pipe by a thread of the test
    descriptor, // tool_run::stdin_fd, the test's own (POSIX only)
    closed,     // none at all (POSIX only)
};

// Where a started program's standard output goes.
enum class output_to {
    captured,   // run_result::out
    file,       // tool_run::stdout_path, created or emptied
    descriptor, // tool_run::stdout_fd, the test's own (POSIX only)
    closed,     // nowhere: the descriptor is closed (POSIX only)
};

constexpr std::uint64_t no_limit = ~std::uint64_t(0);

// Limits the program starts under, on POSIX systems; a test that needs
// the first two skips on Windows.
struct tool_limits {
    std::uint64_t file_size = no_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored: a full disk
    std::uint64_t open_files = no_limit; // RLIMIT_NOFILE, soft and hard
    // RLIMIT_AS, a guard that makes a runaway run fail instead of swapping;
    // not set on Windows, nor under AddressSanitizer or qemu-user, which
    // reserve more address space up front than such a limit leaves.
    std::uint64_t memory = no_limit;
};

// One start of a program, which gets its standard error captured. On POSIX
// systems it also gets the three standard descriptors and no others, the
// default action for SIGPIPE and no blocked signals, whatever the test
// process has.
struct tool_run {
    std::vector<std::string> argv{}; // the program, then its arguments: tool_argv() for boxcarve
    std::string dir{};             // working directory; this process's when empty
    input_from in = input_from::null_device;
    std::string stdin_path{};
    std::string input{};
    int stdin_fd = -1;
    output_to out = output_to::captured;
    std::string stdout_path{};
    int stdout_fd = -1;
    tool_limits limits{};
    // After this long the program is killed and the result says so; zero
    // waits for ever.
    std::chrono::milliseconds time_limit{0};
    // Standard error on a pseudo-terminal in raw mode rather than a pipe,
    // for what the program does on a terminal (POSIX only).
    bool err_on_terminal = false;
};

// Runs the program and waits for it.
run_result run_tool(const tool_run& run);

// The tool as a command: the emulator's words, if the build runs it under
// one, then the binary.
std::vector<std::string> tool_command();

// The tool as a command, followed by args.
std::vector<std::string> tool_argv(const std::vector<std::string>& args);

#ifndef _WIN32
// A program started and not yet waited for, for tests that signal it or
// feed it piece by piece. Not on Windows: the tests that need it skip there.
struct started_tool {
    int pid = -1;
    int err_fd = -1; // the read end of its standard error
    std::string out_path;
    bool out_captured = false;
    std::chrono::steady_clock::time_point deadline;
    bool ended = false; // reaped by tool_has_ended, with its status in wait_status
    int wait_status = 0;
};

// Starts the program; standard input from bytes is not possible here (the
// test holds a test_pipe and passes its read end as a descriptor).
started_tool start_tool(const tool_run& run);

// Whether the program has ended, without waiting.
bool tool_has_ended(started_tool& t);

// Reads the program's standard error to its end, then waits for it (and
// kills it when its time limit passes first).
run_result wait_tool(started_tool& t);

// A pipe whose write end the test holds, for a program's standard input;
// neither end is inherited but as the program's descriptor 0.
struct test_pipe {
    int read_fd = -1;
    int write_fd = -1;
    test_pipe();
    ~test_pipe();
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;
    // Writes all of bytes, or stops when the reader has gone.
    void put(const std::string& bytes);
    void close_read();
    void close_write();
};
#endif

// A path from its UTF-8 spelling, on every system.
std::filesystem::path utf8_path(const std::string& path);

// The whole content of the file at path.
std::string slurp(const std::string& path);

// Every name in dir, hidden ones included, sorted.
std::vector<std::string> directory_names(const std::string& dir);

// Every file under dir but the directories, by its path relative to dir
// with forward slashes.
std::set<std::string> files_under(const std::string& dir);

// The test program's scratch directory, made in the system's temporary
// directory (TMPDIR on POSIX systems) on first use and removed, with all
// it holds, when the program ends.
const std::string& scratch_root();

// A new empty directory in the scratch directory, named after prefix.
std::string fresh_scratch_dir(const std::string& prefix);

// A file in the scratch directory holding content; returns its path.
std::string scratch_file(const std::string& name, const std::string& content);

// Runs boxcarve with args; standard input comes from the file stdin_path
// (the null device when empty), standard output goes to stdout_path when given.
run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path = "",
                        const std::string& stdout_path = "");

// Whether the program name is on PATH; never on Windows, whose programs
// cannot start the host's.
bool have_program(const char* name);

// Runs argv, its first word the program, as run_boxcarve runs boxcarve.
run_result run_command(const std::vector<std::string>& argv, const std::string& stdin_path = "",
                       const std::string& stdout_path = "");

// Runs boxcarve with input as its standard input, a regular file.
run_result run_with_input(const std::vector<std::string>& args, const std::string& input);

// Runs boxcarve with input fed to its standard input through a pipe.
run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input);

// Runs boxcarve with args in the working directory dir (this process's
// when empty); with piped, input is fed to its standard input through a
// pipe, else standard input is the null device.
run_result run_boxcarve_in(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input, bool piped);

// The args as a shell-like line, for failure messages.
std::string command_line(const std::vector<std::string>& args);
