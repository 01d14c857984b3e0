// Runs the built boxcarve binary with arguments and input, capturing its output.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status;      // exit status, or 128 + signal number
    std::string out; // standard output
    std::string err; // standard error
};

// A file in the test run's scratch directory holding content; returns its path.
std::string scratch_file(const std::string& name, const std::string& content);

// Runs boxcarve with args; standard input comes from the file stdin_path
// ("/dev/null" when empty), standard output goes to stdout_path when given.
run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path = "",
                        const std::string& stdout_path = "");

// Runs boxcarve with input as its standard input, a regular file.
run_result run_with_input(const std::vector<std::string>& args, const std::string& input);

// Runs boxcarve with input fed to its standard input through a pipe.
run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input);

// The args as a shell-like line, for failure messages.
std::string command_line(const std::vector<std::string>& args);
