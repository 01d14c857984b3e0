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
// Where there is no fork (Windows) it throws: tests call SKIP_WITHOUT_FORK
// first.
child_result run_in_child(const std::function<void()>& body);

// Skips the test where run_in_child cannot run.
#ifdef _WIN32
#define SKIP_WITHOUT_FORK()                                                                        \
    GTEST_SKIP() << "Windows has no fork, which the case needs to run the library in a child "     \
                    "process that it may end"
#else
#define SKIP_WITHOUT_FORK() static_cast<void>(0)
#endif
