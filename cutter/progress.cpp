// Progress on standard error: rows read, tiles written and time left, about once a second.
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <unistd.h>

namespace {

using progress_clock = std::chrono::steady_clock;

// The clock is read every stride rows; the stride doubles while rows come
// faster than a reading per min_gap and halves when they come slower than
// one per max_gap, so that slow rows of a wide image still show each second
// and fast ones cost a few comparisons.
constexpr auto min_gap = std::chrono::milliseconds(10);
constexpr auto max_gap = std::chrono::milliseconds(100);
constexpr std::int64_t max_stride = 1 << 16;
constexpr auto print_gap = std::chrono::seconds(1);

struct progress_state {
    bool enabled = false;
    bool terminal = false; // standard error is one: the line is rewritten in place
    bool tiled = true;
    std::int64_t total_rows = 0;
    std::int64_t rows_done = 0;
    std::int64_t tiles_written = 0;
    std::int64_t next_check = 0; // the row count at which the clock is read next
    std::int64_t stride = 1;
    progress_clock::time_point started;
    progress_clock::time_point checked;
    progress_clock::time_point printed;
    std::size_t shown = 0; // length of the line on the terminal; 0: none
};

progress_state state;

void append_duration(std::string& out, double seconds)
{
    long long s = (long long)std::ceil(seconds);
    if (s < 60) {
        out += std::to_string(s) + " s";
    } else if (s < 3600) {
        out += std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    } else {
        out += std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
    }
}

// Progress is a courtesy: a standard error that fails must not fail a cut
// whose output is fine, and there is nowhere else to say that it failed, so
// after a failed write the count just goes quiet. (Where SIGPIPE is not
// ignored, a closed pipe ends the program as it does for any other output.)
void put(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            state.enabled = false;
            return;
        }
        done += std::size_t(n);
    }
}

// On a terminal the line goes over the one before, blanking what is left of
// a longer one; elsewhere each line stands on its own.
void show(const progress_figures& figures)
{
    std::string line = progress_line(figures);
    if (!state.terminal) {
        put(line + "\n");
        return;
    }
    std::string text = "\r" + line;
    if (line.size() < state.shown)
        text.append(state.shown - line.size(), ' ');
    state.shown = line.size();
    put(text);
}

progress_figures current_figures()
{
    progress_figures f;
    f.rows_done = state.rows_done;
    f.total_rows = state.total_rows;
    f.tiles_written = state.tiles_written;
    f.tiled = state.tiled;
    return f;
}

void check_clock()
{
    progress_clock::time_point now = progress_clock::now();
    auto gap = now - state.checked;
    if (gap < min_gap && state.stride < max_stride)
        state.stride *= 2;
    else if (gap > max_gap && state.stride > 1)
        state.stride /= 2;
    state.checked = now;
    state.next_check = state.rows_done + state.stride;
    if (now - state.printed < print_gap)
        return;
    state.printed = now;
    progress_figures f = current_figures();
    if (state.rows_done > 0) {
        double elapsed = std::chrono::duration<double>(now - state.started).count();
        std::int64_t rows_left = std::max<std::int64_t>(state.total_rows - state.rows_done, 0);
        f.seconds_left = elapsed * double(rows_left) / double(state.rows_done);
    }
    show(f);
}

} // namespace

void progress_start(std::int64_t total_rows, bool enabled, bool tiled)
{
    state = progress_state{};
    state.enabled = enabled;
    if (!enabled)
        return;
    state.terminal = isatty(STDERR_FILENO) == 1;
    state.tiled = tiled;
    state.total_rows = total_rows;
    state.started = state.checked = state.printed = progress_clock::now();
}

void progress_update(std::int64_t rows_done, std::int64_t tiles_written)
{
    if (!state.enabled)
        return;
    state.rows_done = rows_done;
    state.tiles_written = tiles_written;
    if (rows_done >= state.next_check)
        check_clock();
}

void progress_finish()
{
    if (state.enabled && state.terminal && state.shown > 0) {
        progress_figures f = current_figures();
        f.timed = false;
        show(f);
        if (state.enabled)
            put("\n");
    }
    state = progress_state{};
}

std::string progress_line(const progress_figures& figures)
{
    std::string line = "boxcarve: rows " + std::to_string(figures.rows_done) + " of " +
                       std::to_string(figures.total_rows);
    if (figures.tiled)
        line += ", " + std::to_string(figures.tiles_written) +
                (figures.tiles_written == 1 ? " tile written" : " tiles written");
    if (!figures.timed)
        return line;
    if (figures.seconds_left < 0) {
        line += ", time left not known yet";
        return line;
    }
    line += ", ";
    append_duration(line, figures.seconds_left);
    line += " left";
    return line;
}
