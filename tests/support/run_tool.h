// Runs the built boxcarve binary with arguments and input, capturing its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct run_result {
    int status;      // exit status, or 128 + signal number
    std::string out; // standard output
    std::string err; // standard error
};

// The tool as a command: the emulator's words, if the build runs it under
// one, then the binary.
std::vector<std::string> tool_command();

// A path from its UTF-8 spelling, on every system.
std::filesystem::path utf8_path(const std::string& path);

// The whole content of the file at path.
std::string slurp(const std::string& path);

// Every name in dir, hidden ones included, sorted.
std::vector<std::string> directory_names(const std::string& dir);

// A file in the test run's scratch directory holding content; returns its path.
std::string scratch_file(const std::string& name, const std::string& content);

// Runs boxcarve with args; standard input comes from the file stdin_path
// (the null device when empty), standard output goes to stdout_path when given.
run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path = "",
                        const std::string& stdout_path = "");

// Runs argv, its first word the program, as run_boxcarve runs boxcarve.
run_result run_command(const std::vector<std::string>& argv, const std::string& stdin_path = "",
                       const std::string& stdout_path = "");

// Runs boxcarve with input as its standard input, a regular file.
run_result run_with_input(const std::vector<std::string>& args, const std::string& input);

// Runs boxcarve with input fed to its standard input through a pipe.
run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input);

#ifdef _WIN32
// Runs boxcarve with args in the working directory dir (this process's
// when empty); with piped, input is fed to its standard input through a
// pipe, else standard input is the null device.
run_result run_boxcarve_in(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input, bool piped);
#endif

// The args as a shell-like line, for failure messages.
std::string command_line(const std::vector<std::string>& args);
