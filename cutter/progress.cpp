// Progress on standard error: images done, rows read, tiles written and time
// left, about once a second, and a closing line at the end of the run.
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "../imagelib/messages.h"
#include "../imagelib/platform.h"
#include "../imagelib/streams.h"

namespace {

using progress_clock = std::chrono::steady_clock;

// The clock is read every stride rows; the stride doubles while rows come
// faster than a reading per min_gap and halves when they come slower than
// one per max_gap, so that slow rows of a wide image still show each second
// and fast ones cost a few comparisons.
constexpr auto min_gap = std::chrono::milliseconds(10);
constexpr auto max_gap = std::chrono::milliseconds(100);
constexpr std::int64_t max_stride = 1 << 16;
constexpr double print_gap = 1.0; // seconds

struct progress_run {
    bool enabled = false;
    bool terminal = false; // standard error is one: the line is rewritten in place
    pm_stream* input = nullptr;
    progress_report report;
    std::int64_t next_check = 0; // the run's row count at which the clock is read next
    std::int64_t stride = 1;
    progress_clock::time_point started;
    progress_clock::time_point checked;
    std::size_t shown = 0; // length of the line on the terminal; 0: none
};

progress_run run;

// How far the run has come, and how far it goes: rows for one image; for a
// stream, bytes of the input, of which the image under way is taken to be
// as long as the one before it (frames of a stream are alike), or for the
// first, the rest of the input.
double work_done(const progress_report& r)
{
    if (!r.stream)
        return double(r.rows_done);
    const double image = double(r.image_bytes >= 0 ? r.image_bytes : r.input_size - r.image_offset);
    const double part = r.total_rows > 0 ? double(r.rows_done) / double(r.total_rows) : 1.0;
    return std::min(double(r.input_size), double(r.image_offset) + part * image);
}

double work_total(const progress_report& r)
{
    return r.stream ? double(r.input_size) : double(r.total_rows);
}

void append_duration(std::string& out, long long s)
{
    if (s < 60) {
        out += std::to_string(s) + " s";
    } else if (s < 3600) {
        out += std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    } else {
        out += std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
    }
}

std::string counted(std::int64_t n, const char* one, const char* many)
{
    return std::to_string(n) + (n == 1 ? one : many);
}

// Progress is a courtesy: a standard error that fails must not fail a cut
// whose output is fine, and there is nowhere else to say that it failed, so
// after a failed write the report just goes quiet. (Where SIGPIPE is not
// ignored, a closed pipe ends the program as it does for any other output.)
void put(const std::string& text)
{
    if (pm_write_stderr(text.data(), text.size()) != 0)
        run.enabled = false;
}

// On a terminal the line goes over the one before, blanking what is left of
// a longer one; elsewhere each line stands on its own.
void show(const progress_figures& figures)
{
    std::string line = progress_line(figures);
    if (!run.terminal) {
        put(line + "\n");
        return;
    }
    std::string text = "\r" + line;
    if (line.size() < run.shown)
        text.append(run.shown - line.size(), ' ');
    run.shown = line.size();
    put(text);
    pm_set_line_open(true);
}

// A message goes on a line of its own, below the report's.
void end_line()
{
    if (run.shown > 0 && run.enabled)
        put("\n");
    run.shown = 0;
    pm_set_line_open(false);
}

double seconds_since_start(progress_clock::time_point now)
{
    return std::chrono::duration<double>(now - run.started).count();
}

void check_clock()
{
    const progress_clock::time_point now = progress_clock::now();
    const auto gap = now - run.checked;
    if (gap < min_gap && run.stride < max_stride)
        run.stride *= 2;
    else if (gap > max_gap && run.stride > 1)
        run.stride /= 2;
    run.checked = now;
    run.next_check = run.report.rows_before + run.report.rows_done + run.stride;
    const double at = seconds_since_start(now);
    if (progress_report_tick(&run.report, at))
        show(progress_report_figures(run.report, at));
}

} // namespace

void progress_start(pm_stream* input, bool enabled, bool tiled, bool stream)
{
    run = progress_run{};
    pm_on_message(nullptr);
    run.enabled = enabled;
    if (!enabled)
        return;
    run.terminal = pm_stderr_is_terminal();
    if (run.terminal)
        pm_on_message(end_line);
    run.input = input;
    run.report.tiled = tiled;
    run.report.stream = stream;
    if (stream && !pm_is_regular_file(input, &run.report.input_size))
        run.report.input_size = -1;
    run.started = run.checked = progress_clock::now();
}

void progress_image(std::int64_t total_rows)
{
    if (!run.enabled)
        return;
    progress_report_image(&run.report, total_rows,
                          run.report.input_size >= 0 ? pm_tell(run.input) : 0);
}

void progress_pyramid(std::int64_t total_tiles, std::int64_t levels)
{
    if (!run.enabled)
        return;
    run.report.total_tiles = total_tiles;
    run.report.levels = levels;
}

void progress_update(std::int64_t rows_done, std::int64_t tiles_written)
{
    if (!run.enabled)
        return;
    run.report.rows_done = rows_done;
    run.report.tiles_written = tiles_written;
    if (run.report.rows_before + rows_done >= run.next_check)
        check_clock();
}

void progress_finish(std::int64_t tiles_written)
{
    if (run.enabled) {
        // A pyramid's count stands as the last row left it: the files
        // written after it are no tiles.
        if (run.report.total_tiles < 0)
            run.report.tiles_written = tiles_written;
        show(progress_report_closing(run.report, seconds_since_start(progress_clock::now())));
        if (run.terminal && run.enabled)
            put("\n");
    }
    pm_set_line_open(false);
    pm_on_message(nullptr);
    run = progress_run{};
}

void progress_report_image(progress_report* r, std::int64_t total_rows, std::int64_t input_offset)
{
    if (r->images > 0)
        r->image_bytes = input_offset - r->image_offset;
    r->image_offset = input_offset;
    ++r->images;
    r->rows_before += r->rows_done;
    r->rows_done = 0;
    r->total_rows = total_rows;
}

bool progress_report_tick(progress_report* r, double now)
{
    if (r->first_row_at < 0 && r->rows_before + r->rows_done > 0) {
        r->first_row_at = now;
        r->work_at_first_row = work_done(*r);
    }
    if (now - r->printed_at < print_gap)
        return false;
    r->printed_at = now;
    return true;
}

progress_figures progress_report_figures(const progress_report& r, double now)
{
    progress_figures f;
    f.images_done = r.stream ? r.images - 1 : -1;
    f.rows_done = r.rows_done;
    f.total_rows = r.total_rows;
    f.tiles_written = r.tiles_written;
    f.total_tiles = r.total_tiles;
    f.levels = r.levels;
    f.tiled = r.tiled;
    f.timed = !r.stream || r.input_size >= 0;
    const double done = work_done(r) - r.work_at_first_row;
    if (f.timed && r.first_row_at >= 0 && done > 0) {
        const double left = std::max(work_total(r) - work_done(r), 0.0);
        f.seconds = (now - r.first_row_at) * left / done;
    }
    return f;
}

progress_figures progress_report_closing(const progress_report& r, double now)
{
    progress_figures f;
    f.images_done = r.stream ? r.images : -1;
    f.rows_done = r.stream ? r.rows_before + r.rows_done : r.rows_done;
    f.total_rows = r.total_rows;
    f.tiles_written = r.tiles_written;
    f.total_tiles = r.total_tiles;
    f.levels = r.levels;
    f.tiled = r.tiled;
    f.finished = true;
    f.seconds = now;
    return f;
}

std::string progress_line(const progress_figures& figures)
{
    std::string line = std::string(pm_program_name) + ": ";
    const bool stream = figures.images_done >= 0;
    if (stream)
        line += counted(figures.images_done, " image done, ", " images done, ");
    if (stream && figures.finished)
        line += counted(figures.rows_done, " row", " rows");
    else
        line += "rows " + std::to_string(figures.rows_done) + " of " +
                std::to_string(figures.total_rows);
    if (stream && !figures.finished)
        line += " in image " + std::to_string(figures.images_done);
    if (figures.total_tiles >= 0)
        line += ", " + std::to_string(figures.tiles_written) + " of " +
                counted(figures.total_tiles, " tile written in ", " tiles written in ") +
                counted(figures.levels, " level", " levels");
    else if (figures.tiled)
        line += ", " + counted(figures.tiles_written, " tile written", " tiles written");
    if (!figures.timed)
        return line;
    if (figures.finished) {
        // What was left is rounded up, so as never to promise too soon;
        // what was taken, to the nearest second.
        if (figures.seconds < 1.0) {
            line += ", finished in under a second";
        } else {
            line += ", finished in ";
            append_duration(line, std::llround(figures.seconds));
        }
        return line;
    }
    if (figures.seconds < 0) {
        line += ", time left not known yet";
        return line;
    }
    line += ", ";
    append_duration(line, (long long)std::ceil(figures.seconds));
    line += " left";
    return line;
}
