// Progress on standard error: images done, rows read, tiles written and time
// left, about once a second, and a closing line at the end of the run.
#pragma once

#include <cstdint>
#include <string>

struct pm_stream;

// Starts the report for a run that reads input. Without enabled, the other
// calls do nothing. tiled says whether the lines count tiles written; stream
// (-all) that the run cuts every image of the input, and the lines count
// the images.
void progress_start(pm_stream* input, bool enabled, bool tiled, bool stream);

// An image's header is read and its grid planned: the walk over its
// total_rows rows begins.
void progress_image(std::int64_t total_rows);

// The run writes a pyramid of total_tiles tile files in levels levels: the
// lines count the tiles written of the total. Its closing line tells the
// count that progress_update told last, as the files that come after the
// last row are not tiles (a .dzi, an info.json).
void progress_pyramid(std::int64_t total_tiles, std::int64_t levels);

// Tells how far the walk over the image is; cheap enough to call at every
// row. Prints a line at most about once a second: rewritten in place on a
// terminal, one line after another otherwise.
void progress_update(std::int64_t rows_done, std::int64_t tiles_written);

// Ends the report with the closing line, which tells the run's final count
// of tiles, tiles_written, and how long the run took.
void progress_finish(std::int64_t tiles_written);

// What a line tells.
struct progress_figures {
    std::int64_t images_done = -1; // with -all: images done; the one under way has this number.
                                   // < 0: the run cuts one image
    std::int64_t rows_done = 0;    // with -all, in the closing line: rows of every image
    std::int64_t total_rows = 0;
    std::int64_t tiles_written = 0;
    std::int64_t total_tiles = -1; // of a pyramid, in levels levels; < 0: not a pyramid
    std::int64_t levels = 0;
    bool tiled = true;     // the line counts tiles
    bool finished = false; // the closing line: seconds is how long the run took
    bool timed = true;     // the line tells the time left, or taken
    double seconds = -1.0; // < 0: not known yet
};

// "boxcarve: rows 1024 of 16384, 64 tiles written, 12 s left", or for a
// pyramid "boxcarve: rows 1024 of 16384, 64 of 1365 tiles written in 7
// levels, 12 s left", without a line end.
std::string progress_line(const progress_figures& figures);

// The report's state between calls; times are seconds since the run began.
// Everything the line says is worked out here, from the counts and the times
// given, so that it can be followed without a clock.
struct progress_report {
    bool tiled = true;
    bool stream = false;
    std::int64_t input_size = -1;  // with -all: the input's size in bytes, if a regular file
    std::int64_t images = 0;       // images begun
    std::int64_t image_offset = 0; // where in the input the current image's rows begin
    std::int64_t image_bytes = -1; // the image before's bytes, the guess for this one; < 0: none
    std::int64_t total_rows = 0;   // of the current image
    std::int64_t rows_done = 0;    // of the current image
    std::int64_t rows_before = 0;  // of the images before it
    std::int64_t tiles_written = 0;
    std::int64_t total_tiles = -1; // as in progress_figures
    std::int64_t levels = 0;
    double first_row_at = -1.0;     // when the first row was done; < 0: not yet
    double work_at_first_row = 0.0; // how far the run had come then, in rows or bytes
    double printed_at = 0.0;
};

// An image begins, with total_rows rows to walk and its rows at offset
// input_offset in the input (used only with input_size).
void progress_report_image(progress_report* r, std::int64_t total_rows, std::int64_t input_offset);

// The clock read now, with the counts up to date: starts the clock for the
// estimate at the first row (planning and opening the input are not rows),
// and tells whether a line is due, taking it as printed.
bool progress_report_tick(progress_report* r, double now);

// The line at now, and the closing line of a run that ends at now.
progress_figures progress_report_figures(const progress_report& r, double now);
progress_figures progress_report_closing(const progress_report& r, double now);
