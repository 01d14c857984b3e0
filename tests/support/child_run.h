// Runs a piece of the library in a child process, for the paths that end the program.
#pragma once

#include <functional>
#include <string>

struct child_result {
    int status;      // exit status, or 128 + signal number
    std::string err; // standard error
};

// Forks, runs body in the child with its standard error captured, and ends
// the child with status 0 if body returns. Returns when the child has ended.
child_result run_in_child(const std::function<void()>& body);
