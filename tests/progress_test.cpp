// Progress lines: what they say, and the runs in which nothing is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "progress.h"
#include "support/run_tool.h"

namespace {

struct line_case {
    progress_figures figures;
    const char* line;
};

const line_case line_cases[] = {
    {{1024, 16384, 64, true, true, 12.0},
     "boxcarve: rows 1024 of 16384, 64 tiles written, 12 s left"},
    {{1, 2, 1, true, true, 0.2}, "boxcarve: rows 1 of 2, 1 tile written, 1 s left"},
    {{0, 10, 0, true, true, -1.0},
     "boxcarve: rows 0 of 10, 0 tiles written, time left not known yet"},
    {{5, 10, 0, false, true, 59.0}, "boxcarve: rows 5 of 10, 59 s left"},
    {{5, 10, 0, false, true, 185.0}, "boxcarve: rows 5 of 10, 3 min 5 s left"},
    {{5, 10, 0, false, true, 7500.0}, "boxcarve: rows 5 of 10, 2 h 5 min left"},
    {{10, 10, 4, true, false, 0.0}, "boxcarve: rows 10 of 10, 4 tiles written"},
};

TEST(Progress, TheLineTellsRowsTilesAndTimeLeft)
{
    for (const line_case& c : line_cases)
        EXPECT_EQ(progress_line(c.figures), c.line);
}

// Runs the calls with standard error sent to a file; returns what it got.
template <typename Body> std::string stderr_of(Body body)
{
    std::string path = scratch_file("progress-err", "");
    int file = open(path.c_str(), O_WRONLY | O_TRUNC);
    int saved = dup(2);
    std::fflush(stderr);
    dup2(file, 2);
    close(file);
    body();
    dup2(saved, 2);
    close(saved);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string got;
    for (int c; (c = std::fgetc(in)) != EOF;)
        got += char(c);
    std::fclose(in);
    return got;
}

TEST(Progress, NothingIsPrintedWithoutTheOption)
{
    std::string err = stderr_of([] {
        progress_start(100000, false);
        for (int row = 1; row <= 100000; ++row)
            progress_update(row, row / 100);
        progress_finish();
    });
    EXPECT_EQ(err, "");
}

TEST(Progress, AShortRunAwayFromATerminalPrintsNothing)
{
    // Well under a second: no line is due, and the end adds none.
    std::string err = stderr_of([] {
        progress_start(1000, true);
        for (int row = 1; row <= 1000; ++row)
            progress_update(row, row / 10);
        progress_finish();
    });
    EXPECT_EQ(err, "");
}

} // namespace
