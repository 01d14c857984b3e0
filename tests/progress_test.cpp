// Progress: what the lines say, how the report follows a run (on a clock of
// the test's own), and the lines that runs of the tool print through a pipe
// and on a terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

#include "progress.h"
#include "support/run_tool.h"

namespace {

// ---- the lines ----

struct line_case {
    progress_figures figures;
    const char* line;
};

const line_case line_cases[] = {
    {{.rows_done = 1024, .total_rows = 16384, .tiles_written = 64, .seconds = 12.0},
     "boxcarve: rows 1024 of 16384, 64 tiles written, 12 s left"},
    {{.rows_done = 1, .total_rows = 2, .tiles_written = 1, .seconds = 0.2},
     "boxcarve: rows 1 of 2, 1 tile written, 1 s left"},
    {{.rows_done = 0, .total_rows = 10, .tiles_written = 0},
     "boxcarve: rows 0 of 10, 0 tiles written, time left not known yet"},
    {{.rows_done = 5, .total_rows = 10, .tiled = false, .seconds = 59.0},
     "boxcarve: rows 5 of 10, 59 s left"},
    {{.rows_done = 5, .total_rows = 10, .tiled = false, .seconds = 185.0},
     "boxcarve: rows 5 of 10, 3 min 5 s left"},
    {{.rows_done = 5, .total_rows = 10, .tiled = false, .seconds = 7500.0},
     "boxcarve: rows 5 of 10, 2 h 5 min left"},
    {{.rows_done = 10, .total_rows = 10, .tiles_written = 4, .timed = false},
     "boxcarve: rows 10 of 10, 4 tiles written"},
    // The closing line: the time taken, to the nearest second.
    {{.rows_done = 20, .total_rows = 20, .tiles_written = 400, .finished = true, .seconds = 0.4},
     "boxcarve: rows 20 of 20, 400 tiles written, finished in under a second"},
    {{.rows_done = 20, .total_rows = 20, .tiled = false, .finished = true, .seconds = 65.4},
     "boxcarve: rows 20 of 20, finished in 1 min 5 s"},
    // A stream: the images done, and the rows of the one under way.
    {{.images_done = 11, .rows_done = 40, .total_rows = 60, .tiles_written = 138, .seconds = 3.0},
     "boxcarve: 11 images done, rows 40 of 60 in image 11, 138 tiles written, 3 s left"},
    {{.images_done = 1, .rows_done = 2, .total_rows = 60, .tiled = false, .timed = false},
     "boxcarve: 1 image done, rows 2 of 60 in image 1"},
    {{.images_done = 12,
      .rows_done = 720,
      .total_rows = 60,
      .tiles_written = 144,
      .finished = true,
      .seconds = 2.2},
     "boxcarve: 12 images done, 720 rows, 144 tiles written, finished in 2 s"},
    {{.images_done = 1, .rows_done = 1, .tiled = false, .finished = true, .seconds = 0.0},
     "boxcarve: 1 image done, 1 row, finished in under a second"},
    // A pyramid: the tiles of all that it has, over its levels.
    {{.rows_done = 60,
      .total_rows = 120,
      .tiles_written = 4,
      .total_tiles = 10,
      .levels = 9,
      .seconds = 3.0},
     "boxcarve: rows 60 of 120, 4 of 10 tiles written in 9 levels, 3 s left"},
    {{.rows_done = 1,
      .total_rows = 1,
      .tiles_written = 1,
      .total_tiles = 1,
      .levels = 1,
      .finished = true,
      .seconds = 0.1},
     "boxcarve: rows 1 of 1, 1 of 1 tile written in 1 level, finished in under a second"},
};

TEST(Progress, TheLineTellsImagesRowsTilesAndTime)
{
    for (const line_case& c : line_cases)
        EXPECT_EQ(progress_line(c.figures), c.line);
}

// ---- the report, on the test's clock ----

// Row after row of an image at one row a second, from the time first on.
void rows_each_second(progress_report* r, std::int64_t rows, double first)
{
    for (std::int64_t row = 1; row <= rows; ++row) {
        r->rows_done = row;
        progress_report_tick(r, first + double(row - 1));
    }
}

TEST(Progress, ALineIsDueAboutOnceASecond)
{
    progress_report r;
    progress_report_image(&r, 100, 0);
    r.rows_done = 1;
    EXPECT_FALSE(progress_report_tick(&r, 0.5));
    r.rows_done = 2;
    EXPECT_TRUE(progress_report_tick(&r, 1.0));
    r.rows_done = 3;
    EXPECT_FALSE(progress_report_tick(&r, 1.9));
    EXPECT_TRUE(progress_report_tick(&r, 2.0));
}

TEST(Progress, TheTimeLeftLeavesPlanningOut)
{
    // 100 s of planning, then a row a second: 51 rows done at 150 s, 49 to go.
    progress_report r;
    progress_report_image(&r, 100, 0);
    progress_report_tick(&r, 50.0); // no row yet
    rows_each_second(&r, 51, 100.0);
    const progress_figures f = progress_report_figures(r, 150.0);
    EXPECT_DOUBLE_EQ(f.seconds, 49.0);
    EXPECT_EQ(f.rows_done, 51);
    EXPECT_EQ(f.total_rows, 100);
}

TEST(Progress, TheTimeLeftIsNotKnownAtTheFirstRow)
{
    progress_report r;
    progress_report_image(&r, 100, 0);
    rows_each_second(&r, 1, 30.0);
    EXPECT_LT(progress_report_figures(r, 31.0).seconds, 0.0);
}

TEST(Progress, AStreamIsOneReportOverItsImages)
{
    // A 1000-byte file whose first image's rows begin at 8 and whose second
    // image's at 400: the second is taken to be as long as the first.
    progress_report r{.tiled = true, .stream = true, .input_size = 1000};
    progress_report_image(&r, 8, 8);
    rows_each_second(&r, 8, 0.0); // the clock starts at 8 + 992 / 8 bytes
    r.tiles_written = 4;
    progress_report_image(&r, 8, 400);
    r.rows_done = 4; // 400 + 392 / 2 bytes: 464 done since the first row, 404 to go
    r.tiles_written = 6;
    EXPECT_EQ(progress_line(progress_report_figures(r, 11.0)),
              "boxcarve: 1 image done, rows 4 of 8 in image 1, 6 tiles written, 10 s left");

    r.rows_done = 8;
    r.tiles_written = 8;
    EXPECT_EQ(progress_line(progress_report_closing(r, 13.0)),
              "boxcarve: 2 images done, 16 rows, 8 tiles written, finished in 13 s");
}

TEST(Progress, AStreamOfUnknownSizeTellsNoTimeLeft)
{
    progress_report r{.tiled = false, .stream = true, .input_size = -1};
    progress_report_image(&r, 10, 0);
    rows_each_second(&r, 10, 0.0);
    progress_report_image(&r, 10, 0);
    rows_each_second(&r, 3, 10.0);
    EXPECT_EQ(progress_line(progress_report_figures(r, 13.0)),
              "boxcarve: 1 image done, rows 3 of 10 in image 1");
}

// ---- standard error of this process ----

// Runs the calls with standard error sent to a file; returns what it got.
template <typename Body> std::string stderr_of(Body body)
{
    std::string path = scratch_file("progress-err", "");
#ifdef _WIN32
    // As the tool's own standard error, which it sets to binary.
    int file = open(path.c_str(), O_WRONLY | O_TRUNC | O_BINARY);
#else
    int file = open(path.c_str(), O_WRONLY | O_TRUNC);
#endif
    int saved = dup(2);
    std::fflush(stderr);
    dup2(file, 2);
    close(file);
    body();
    dup2(saved, 2);
    close(saved);
    return slurp(path);
}

TEST(Progress, NothingIsPrintedWithoutTheOption)
{
    std::string err = stderr_of([] {
        progress_start(nullptr, false, true, false);
        progress_image(100000);
        for (int row = 1; row <= 100000; ++row)
            progress_update(row, row / 100);
        progress_finish(1000);
    });
    EXPECT_EQ(err, "");
}

TEST(Progress, AShortRunPrintsItsClosingLineWithTheFinalCount)
{
    // Well under a second: no line is due before the end. The last tiles
    // are finished after the last row is told.
    std::string err = stderr_of([] {
        progress_start(nullptr, true, true, false);
        progress_image(1000);
        for (int row = 1; row <= 1000; ++row)
            progress_update(row, row / 10 - 1);
        progress_finish(100);
    });
    EXPECT_EQ(err, "boxcarve: rows 1000 of 1000, 100 tiles written, finished in under a second\n");
}

// ---- runs of the tool ----

// A PGM of cols x rows, and the length of its header.
std::string pgm(int cols, int rows)
{
    std::string bytes = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    for (int i = 0; i < cols * rows; ++i)
        bytes += char(i * 7 % 256);
    return bytes;
}

[[maybe_unused]] std::size_t pgm_header(int cols, int rows)
{
    return pgm(cols, rows).size() - std::size_t(cols) * std::size_t(rows);
}

// A fresh directory for a run's files, in the scratch directory.
std::string tiles_dir()
{
    static int serial = 0;
    const std::filesystem::path dir = utf8_path(scratch_file("progress-marker", "")).parent_path() /
                                      ("progress-tiles-" + std::to_string(++serial));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    return dir.generic_string();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::string time_taken = ", finished in (under a second|[0-9]+ s)";

// Redirected, a run ends with its closing line, however short it is; a
// slow machine may print lines before it.
TEST(Progress, ThroughAPipeARunEndsWithItsClosingLine)
{
    const std::string image = scratch_file("progress-20x20.pgm", pgm(20, 20));
    const std::string stream =
        scratch_file("progress-stream.pgm", pgm(20, 20) + pgm(20, 20) + pgm(20, 20));
    struct {
        std::vector<std::string> args;
        std::string input;
        const char* closing; // before the time taken
        const char* earlier; // what every line before it has
    } cases[] = {
        {{"-tile", "1", "-output", "{row}_{col}.pgm"},
         image,
         "boxcarve: rows 20 of 20, 400 tiles written",
         " of 20, "},
        {{"-width", "5"}, image, "boxcarve: rows 20 of 20", " of 20, "},
        {{"-all", "-tile", "10", "-output", "{image}_{n}.pgm"},
         stream,
         "boxcarve: 3 images done, 60 rows, 12 tiles written",
         " images done, rows "},
        {{"-all", "-width", "5"},
         stream,
         "boxcarve: 3 images done, 60 rows",
         " images done, rows "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        std::vector<std::string> args = {"-progress"};
        for (std::string& a : c.args)
            args.push_back(a.find('{') == std::string::npos ? a : tiles_dir() + "/" + a);
        args.push_back(c.input);
        const run_result r = run_boxcarve(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.closing + time_taken)))
            << lines.back();
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_NE(lines[i].find(c.earlier), std::string::npos) << lines[i];
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
    }
}

// A pyramid's lines count its tiles of all it has, and the closing line
// leaves its description (a .dzi, an info.json) out: it is no tile.
TEST(Progress, APyramidCountsItsTilesOfAllItHas)
{
    const std::string image = scratch_file("progress-pyramid.pgm", pgm(20, 20));
    struct {
        const char* layout;
        const char* closing; // before the time taken
        std::size_t files;   // on disk, the description's included
    } cases[] = {
        {"dzi", "boxcarve: rows 20 of 20, 17 of 17 tiles written in 6 levels", 18},
        // 14 tiles, the one of the level that one holds under a second name.
        {"iiif", "boxcarve: rows 20 of 20, 15 of 15 tiles written in 3 levels", 16},
        {"xyz", "boxcarve: rows 20 of 20, 14 of 14 tiles written in 3 levels", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const std::string dir = tiles_dir();
        const run_result r = run_boxcarve({"-progress", "-pyramid", c.layout, "-tile", "8",
                                           "-format", "pnm", "-output", dir + "/pic", image});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.closing + time_taken)))
            << lines.back();
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_NE(lines[i].find(" tiles written in "), std::string::npos) << lines[i];
        std::size_t files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            files += e.is_regular_file();
        EXPECT_EQ(files, c.files);
    }
}

#ifdef _WIN32
#define SKIP_WITHOUT_PTY()                                                                         \
    GTEST_SKIP() << "the case runs the tool on a pseudo-terminal and feeds its input piece by "    \
                    "piece, which the test support does on POSIX systems only"
#else
#define SKIP_WITHOUT_PTY() static_cast<void>(0)

// A run of the tool whose standard error is a terminal and whose standard
// input is a pipe the test feeds.
struct terminal_run {
    started_tool tool;
    std::unique_ptr<test_pipe> input;
    int status = -1; // once ended: exit status, or 128 + signal number
};

terminal_run start_on_terminal(const std::string& dir, const std::vector<std::string>& args)
{
    terminal_run t;
    t.input = std::make_unique<test_pipe>();
    t.tool = start_tool({.argv = tool_argv(args),
                         .dir = dir,
                         .in = input_from::descriptor,
                         .stdin_fd = t.input->read_fd,
                         .err_on_terminal = true});
    t.input->close_read();
    return t;
}

void feed(terminal_run* t, const std::string& bytes)
{
    t->input->put(bytes);
}

// Waits until dir holds count names, or the tool has ended, or a minute has
// passed (a hung run fails the test rather than the suite).
bool wait_for_names(terminal_run* t, const std::string& dir, std::size_t count)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        if (directory_names(dir).size() == count)
            return true;
        if (tool_has_ended(t->tool)) {
            ADD_FAILURE() << "boxcarve ended before the files were there, status "
                          << t->tool.wait_status;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "boxcarve did not write the files in a minute";
    return false;
}

// Ends the input, reads all the terminal shows until the tool has ended,
// and waits for it.
std::string finish_on_terminal(terminal_run* t)
{
    t->input->close_write();
    const run_result r = wait_tool(t->tool);
    t->status = r.status;
    return r.err;
}

// The lines a terminal would end up showing: each rewritten in place up to
// its last carriage return.
std::vector<std::string> as_shown(const std::string& bytes)
{
    std::vector<std::string> lines;
    for (std::string line : lines_of(bytes))
        lines.push_back(
            line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1));
    return lines;
}

// Trailing blanks left by a longer line before.
std::string trimmed(std::string line)
{
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}
#endif

// The closing line of a quick run, and of one that showed lines before,
// for which the input stops for a little over a second once the tool has
// walked five rows (and written their tiles), so that a line is due when it
// goes on.
TEST(Progress, OnATerminalTheClosingLineHasTheFinalCount)
{
    SKIP_WITHOUT_PTY();
#ifndef _WIN32
    for (const int pause_at_row : {5, 0}) {
        SCOPED_TRACE("pause at row " + std::to_string(pause_at_row));
        const std::string dir = tiles_dir();
        terminal_run t =
            start_on_terminal(dir, {"-progress", "-tile", "1", "-output", "{row}_{col}.pgm"});
        const std::string image = pgm(20, 20);
        const std::size_t head = pgm_header(20, 20) + std::size_t(pause_at_row) * 20;
        if (pause_at_row > 0) {
            feed(&t, image.substr(0, head));
            // The tiles of five rows, and the unfinished of the sixth.
            if (wait_for_names(&t, dir, std::size_t(pause_at_row + 1) * 20))
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        feed(&t, image.substr(pause_at_row > 0 ? head : 0));
        const std::string shown = finish_on_terminal(&t);
        EXPECT_EQ(t.status, 0) << shown;
        const std::vector<std::string> lines = as_shown(shown);
        ASSERT_EQ(lines.size(), 1u) << shown;
        EXPECT_TRUE(
            std::regex_match(trimmed(lines[0]),
                             std::regex("boxcarve: rows 20 of 20, 400 tiles written" + time_taken)))
            << shown;
        EXPECT_EQ(shown.back(), '\n');
        // A slow machine may show lines in a run without a pause too.
        if (pause_at_row > 0) {
            EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
        }
    }
#endif
}

#ifndef _WIN32
// A cut of a 12 x 100 image on a terminal, whose input stops for a little
// over a second once the tool has begun its walk with five rows, so that a
// line is due when it goes on; the test feeds what comes after them.
terminal_run start_paused_cut(const std::string& dir)
{
    terminal_run t = start_on_terminal(dir, {"-progress", "-output", "cut.pgm"});
    feed(&t, pgm(12, 100).substr(0, pgm_header(12, 100) + 5 * 12));
    if (wait_for_names(&t, dir, 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return t;
}
#endif

// The input stops for a little over a second once the tool has begun its
// walk, as above.
TEST(Progress, OnATerminalAMessageGoesBelowTheLine)
{
    SKIP_WITHOUT_PTY();
#ifndef _WIN32
    const std::string dir = tiles_dir();
    terminal_run t = start_paused_cut(dir);
    // All but the last ten rows: the input ends early.
    feed(&t, pgm(12, 100).substr(pgm_header(12, 100) + 5 * 12, 85 * 12));
    const std::string shown = finish_on_terminal(&t);
    EXPECT_EQ(t.status, 1) << shown;
    const std::vector<std::string> lines = as_shown(shown);
    // Then what the cleanup reports.
    ASSERT_GE(lines.size(), 2u) << shown;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("boxcarve: rows [0-9]+ of 100, .* left")))
        << shown;
    EXPECT_EQ(lines[1], "boxcarve: Unexpected end of file in row 90 of standard input.") << shown;
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find('\r'), std::string::npos) << shown;
#endif
}

TEST(Progress, OnATerminalAStreamIsOneReport)
{
    SKIP_WITHOUT_PTY();
#ifndef _WIN32
    const std::string dir = tiles_dir();
    terminal_run t =
        start_on_terminal(dir, {"-progress", "-all", "-tile", "10", "-output", "{image}_{n}.pgm"});
    // The first image and five rows of the second; the pause; the rest and a third.
    const std::string image = pgm(20, 20);
    const std::size_t head = pgm_header(20, 20) + 5 * 20;
    feed(&t, image + image.substr(0, head));
    // Four tiles of the first image, two of the second under way.
    if (wait_for_names(&t, dir, 6))
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    feed(&t, image.substr(head) + image);
    const std::string shown = finish_on_terminal(&t);
    EXPECT_EQ(t.status, 0) << shown;
    const std::vector<std::string> lines = as_shown(shown);
    ASSERT_EQ(lines.size(), 1u) << shown;
    EXPECT_TRUE(std::regex_match(
        trimmed(lines[0]),
        std::regex("boxcarve: 3 images done, 60 rows, 12 tiles written" + time_taken)))
        << shown;
    // What was shown before over the same line, after the pause at least:
    // the rows of an image after images done, never a count started again;
    // of a pipe's stream, no time left can be known.
    std::vector<std::string> before;
    for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1))
        before.push_back(shown.substr(at + 1, shown.find('\r', at + 1) - at - 1));
    before.pop_back(); // the closing line
    ASSERT_FALSE(before.empty()) << shown;
    for (const std::string& line : before)
        EXPECT_TRUE(std::regex_match(
            line, std::regex("boxcarve: [0-2] images? done, rows [0-9]+ of 20 in image [0-2], "
                             "[0-9]+ tiles written *")))
            << shown;
#endif
}

// The cleanup after a signal writes its lines below the report's, as a
// message does.
TEST(Progress, OnATerminalTheLinesAfterASignalGoBelowTheLine)
{
    SKIP_WITHOUT_PTY();
#ifndef _WIN32
    const std::string dir = tiles_dir();
    terminal_run t = start_paused_cut(dir);
    // Rows after the pause bring the line up; the rest never comes.
    feed(&t, pgm(12, 100).substr(pgm_header(12, 100) + 5 * 12, 80 * 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(t.tool.pid, SIGINT);
    const std::string shown = finish_on_terminal(&t);
    EXPECT_EQ(t.status, 128 + SIGINT) << shown;
    const std::vector<std::string> lines = as_shown(shown);
    ASSERT_GE(lines.size(), 2u) << shown;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("boxcarve: rows [0-9]+ of 100, .* left")))
        << shown;
    EXPECT_EQ(lines[1], "boxcarve: Stopped by SIGINT.") << shown;
#endif
}

} // namespace
