// Progress on standard error: rows read, tiles written and time left, about once a second.
#pragma once

#include <cstdint>
#include <string>

// Starts the count for a run of total_rows rows. Without enabled, the other
// calls do nothing. tiled says whether the line counts tiles written.
void progress_start(std::int64_t total_rows, bool enabled, bool tiled = true);

// Tells how far the run is; cheap enough to call at every row. Prints a line
// at most about once a second: rewritten in place on a terminal, one line
// after another otherwise.
void progress_update(std::int64_t rows_done, std::int64_t tiles_written);

// Ends the count: on a terminal, the line is brought up to date and ended.
// Elsewhere nothing more is printed.
void progress_finish();

// What a line tells.
struct progress_figures {
    std::int64_t rows_done = 0;
    std::int64_t total_rows = 0;
    std::int64_t tiles_written = 0;
    bool tiled = true;          // the line counts tiles
    bool timed = true;          // the line tells the time left
    double seconds_left = -1.0; // < 0: not known yet
};

// "boxcarve: rows 1024 of 16384, 64 tiles written, 12 s left", without a
// line end.
std::string progress_line(const progress_figures& figures);
