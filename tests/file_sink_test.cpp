// File sinks in child processes: files appear whole or not at all, through failures and signals.
#include <gtest/gtest.h>

#ifdef _WIN32
// Every case runs the sink in a child process, which it ends, signals or
// limits; Windows has none of fork, kill, umask or rlimits. The sink is
// run there end to end through the tool, by the tile tests.
TEST(FileSink, RunsInChildProcesses)
{
    // One skipped case stands in for the suite, so a Windows report shows the reason instead of no
    // FileSink tests.
    GTEST_SKIP() << "Windows has no fork, kill, umask or rlimits, which every case here uses";
}
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "../imagelib/file_sink.h"
#include "../imagelib/messages.h"
#include "../imagelib/platform.h"
#include "support/child_run.h"
#include "support/build_kind.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with what it holds at the end.
struct scratch_dir {
    std::string path = fresh_scratch_dir("sink");
    scratch_dir() = default;
    ~scratch_dir()
    {
        // The overloads that take an error_code report failure through it instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        // Only the top directory gets its permissions back. A read-only subdirectory can still be
        // removed while it is empty, because removing an entry needs write permission on its
        // parent, not on itself.
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    // The name may hold slashes, as in dir / "out/a.ppm". Since / binds tighter than +, a name put
    // together with + needs parentheses of its own, as in dir / ("moved/" + names[0]).
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void put_file(const std::string& path, const std::string& content)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the content can be read through the path as soon as the function returns. An existing
    // file is truncated first.
    std::ofstream(path, std::ios::binary) << content;
}

// More than a stream buffers, so that some of it reaches the file at once.
const std::string big(300 * 1024, 'b');

void write_text(pm_stream* s, const std::string& text)
{
    // The size is passed along, so a zero byte in the text does not end the write.
    pm_write(s, text.data(), text.size());
}

// In a child: ends it with status 2 and the reason when a check fails.
void require(bool ok, const std::string& what)
{
    if (ok)
        return;
    // A failed EXPECT here would be recorded only in the child's copy of the test state, so the
    // reason goes to stderr, which the parent compares or prints. stderr is unbuffered, so the
    // line is out before _exit, which flushes nothing.
    std::fprintf(stderr, "child: %s\n", what.c_str());
    // Status 2 keeps a failed check apart from the 1 that pm_error gives and the 3 that some cases
    // use for a signal that did not end the child.
    _exit(2);
}

TEST(FileSink, AFinishedFileAppearsWithItsContentAndTheUsualPermissions)
{
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        scratch_dir dir;
        std::string name = dir / "a.ppm";
        child_result r = run_in_child([&] {
            // The mask is set in the child, so the test program keeps its own, and before the file
            // is opened, so that it governs the whole life of the file.
            umask(mask);
            pm_stream* s = pm_openw_file(name);
            std::vector<std::string> during = directory_names(dir.path);
            // The part after ".a.ppm." varies, so only the start of the temporary name is checked.
            require(during.size() == 1 && during[0].rfind(".a.ppm.", 0) == 0,
                    "one temporary file beside the final name while writing");
            write_text(s, "P5\n1 1\n255\n");
            write_text(s, big);
            require(!fs::exists(name), "no final file before it is finished");
            pm_finish_file(s);
            require(pm_files_finished() == 1, "one file counted as finished");
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The exact list also shows that the temporary name is gone once the file is finished.
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"a.ppm"});
        EXPECT_EQ(slurp(name), "P5\n1 1\n255\n" + big);
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        // The mode must be what a plain creation would give: 0666 & ~022 is 0644, and 0666 & ~077
        // is 0600.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
    }
}

TEST(FileSink, ANameAsLongAsADirectoryAllowsStillGetsATemporaryFile)
{
    scratch_dir dir;
    // 255 bytes is the usual limit for one name on POSIX file systems. A temporary name made of a
    // dot, the full name and a suffix would be longer than that, so the sink has to manage with a
    // shorter one here.
    std::string name = dir / std::string(255, 'n');
    child_result r = run_in_child([&] {
        pm_stream* s = pm_openw_file(name);
        write_text(s, "P6\n");
        pm_finish_file(s);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(name), "P6\n");
}

// One run that fails with the given numbers of finished and unfinished files. The summary is the
// second line of the message without its "boxcarve: " prefix.
struct failure_case {
    int finished, unfinished;
    bool tiles; // the caller names the files tiles
    const char* summary;
};

// The rows vary the noun and verb on both sides of the semicolon: 1 takes the singular, while 0
// and 2 or more take the plural. Rows with tiles false keep the default noun, "output file".
const failure_case failure_cases[] = {
    {1, 2, true, "1 tile was complete and is kept; 2 unfinished were removed."},
    {2, 1, true, "2 tiles were complete and are kept; 1 unfinished was removed."},
    {0, 1, false, "0 output files were complete and are kept; 1 unfinished was removed."},
    {3, 0, false, "3 output files were complete and are kept; 0 unfinished were removed."},
    {1, 0, false, "1 output file was complete and is kept; 0 unfinished were removed."},
};

TEST(FileSink, AFailureKeepsFinishedFilesRemovesTheOthersAndCountsThem)
{
    for (const failure_case& c : failure_cases) {
        scratch_dir dir;
        // Each row gets its own child, so the counts and the name given to the files start afresh
        // and do not carry over to the next row.
        child_result r = run_in_child([&] {
            if (c.tiles)
                pm_name_output_files("tile", "tiles");
            // Opened together and finished in another order, as a band of
            // tiles may be; the last unfinished one comes after, in a
            // finished one's place in the registry.
            std::vector<pm_stream*> open;
            // One unfinished file is held back to be opened as "late". For {1, 2} this opens 1 + 1
            // = 2 files, "0" and "1"; "0" is finished, which leaves "1" and "late". For {3, 0} the
            // max keeps -1 from lowering the count, and 3 files are opened.
            for (int k = 0; k < c.finished + std::max(c.unfinished - 1, 0); ++k) {
                open.push_back(pm_openw_file(dir / std::to_string(k)));
                write_text(open.back(), big);
            }
            // Counting down finishes the highest number first, the reverse of the opening order,
            // so the registry cannot rely on files leaving it as they came.
            for (int k = c.finished - 1; k >= 0; --k)
                pm_finish_file(open[std::size_t(k)]);
            if (c.unfinished > 0)
                write_text(pm_openw_file(dir / "late"), big);
            // Ends the child with status 1 once the cleanup is done. The files still open at this
            // point are the ones counted as unfinished.
            pm_error("Row 7 of standard input is short.");
        });
        // The lists are compared in order, so the names go in ascending, though the files were
        // finished descending. With no finished file the directory must be empty.
        std::vector<std::string> kept;
        for (int k = 0; k < c.finished; ++k)
            kept.push_back(std::to_string(k));
        EXPECT_EQ(r.status, 1) << c.summary;
        EXPECT_EQ(r.err, std::string("boxcarve: Row 7 of standard input is short.\nboxcarve: ") +
                             c.summary + "\n");
        EXPECT_EQ(directory_names(dir.path), kept) << c.summary;
    }
}

TEST(FileSink, SignalsRemoveUnfinishedFiles)
{
    struct {
        int sig;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        scratch_dir dir;
        child_result r = run_in_child([&] {
            pm_name_output_files("tile", "tiles");
            pm_stream* done = pm_openw_file(dir / "done.pgm");
            write_text(done, "P5\n1 1\n255\n\n");
            pm_finish_file(done);
            // Left open on purpose: this is the one unfinished file that the handler has to remove
            // and count.
            write_text(pm_openw_file(dir / "half.pgm"), big);
            // Another process sends the signal, as a user or a shell would.
            pid_t self = getpid();
            // The pid is read before the fork, because getpid in the new process would give that
            // process's own. The sender leaves by _exit, so it runs no exit handlers and flushes
            // no buffers copied from the child.
            if (fork() == 0) {
                kill(self, s.sig);
                _exit(0);
            }
            // The loop holds the child until the signal ends it. A signal that arrives before the
            // first pause does no harm, since its handler ends the process there and then.
            for (;;)
                pause();
        });
        // Ended by the signal itself, as its parent sees it (130, 143, 129
        // in a shell), so that a shell loop stops too.
        EXPECT_EQ(r.status, 128 + s.sig) << s.name;
        EXPECT_EQ(r.err, std::string("boxcarve: Stopped by ") + s.name +
                             ".\nboxcarve: 1 tile was complete and is kept; 1 unfinished was "
                             "removed.\n");
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"done.pgm"}) << s.name;
    }
}

// A tree that stands or falls whole goes on a signal too, its unfinished
// files with it; the line says so, or why it was left.
TEST(FileSink, ASignalRemovesTheTreeOrSaysWhyItWasLeft)
{
    // Starts at one level and adds pm_tree_depth_most more, which makes the path one directory
    // deeper than the limit. The expected text below spells the limit out as 8, so changing the
    // constant means changing that text too.
    std::string deep = "d";
    for (int k = 0; k < pm_tree_depth_most; ++k)
        deep += "/d";
    const struct {
        int sig;
        const char* name;
        std::string dir; // where in the tree the files go
        bool swapped;    // the tree moved away, a symbolic link to it in its place
        // What follows the tree's path in the message, beginning with the closing quote. The check
        // after the run reads character 6, which is 'r' in "' was removed." and 'l' in "' was
        // left", so the wording up to there must keep its length.
        const char* fate;
    } cases[] = {
        {SIGINT, "SIGINT", "pic_files/9", false, "' was removed."},
        {SIGTERM, "SIGTERM", deep, false,
         "' was left, or part of it: its directories nest more than 8 deep."},
        {SIGHUP, "SIGHUP", "pic/full", true,
         "' was left, or part of it: not all of it could be removed."},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const std::string tree = dir / ".pic.part0";
        const std::string where = tree + "/" + c.dir;
        // The directories are made before the child starts; the child only registers the tree and
        // writes into it.
        fs::create_directories(where);
        child_result r = run_in_child([&] {
            pm_name_output_files("tile", "tiles");
            // Registered before the first file is opened, so there is no moment when an unfinished
            // file lies in a tree that the handler does not know of.
            pm_remove_on_failure(tree);
            pm_stream* done = pm_openw_file(where + "/0_0.pgm");
            write_text(done, "P5\n1 1\n255\n\n");
            pm_finish_file(done);
            write_text(pm_openw_file(where + "/1_0.pgm"), big);
            if (c.swapped) {
                // From here on the tree's name leads to a symbolic link. The real directory keeps
                // its files under the ".moved" name, so removal by name can no longer take
                // everything away.
                fs::rename(tree, tree + ".moved");
                fs::create_directory_symlink(tree + ".moved", tree);
            }
            raise(c.sig);
            // raise returns only after the handler has run, so this line is reached only when the
            // signal failed to end the child; status 3 then shows it.
            _exit(3);
        });
        EXPECT_EQ(r.status, 128 + c.sig) << c.name;
        // The whole output is compared, so the line on the tree stands in place of the usual count
        // of finished and unfinished tiles.
        EXPECT_EQ(r.err, std::string("boxcarve: Stopped by ") + c.name + ".\nboxcarve: The unfinished '" +
                             tree + c.fate + "\n")
            << c.name;
        // What is left is what was finished: the unfinished file goes
        // first, through its directory.
        const bool removed = c.fate[6] == 'r';
        // exists follows symbolic links, so in the swapped case it is true because the link still
        // leads to the moved directory.
        EXPECT_EQ(fs::exists(tree), !removed) << c.name;
        if (!removed) {
            // In the swapped case this path goes through the link, so it lists the real directory
            // under its new name.
            EXPECT_EQ(directory_names(where), std::vector<std::string>{"0_0.pgm"}) << c.name;
        }
    }
}

// A signal that comes while the program exits, once the destructors of
// static objects ran: the handler still finds the registry as it was.
int signal_at_exit = 0;

// This runs at the exit of every process of the test program, not just the child. The flag is set
// in the child's copy of the memory alone, so in the parent it stays 0 and nothing is raised.
[[gnu::destructor]] void raise_signal_at_exit()
{
    if (signal_at_exit != 0)
        raise(signal_at_exit);
}

TEST(FileSink, ASignalWhileTheProgramExitsFindsTheRegistryWhole)
{
    scratch_dir dir;
    child_result r = run_in_child([&] {
        pm_stream* done = pm_openw_file(dir / "done.pgm");
        write_text(done, "P5\n1 1\n255\n\n");
        pm_finish_file(done);
        // Set only once the file is finished, right before the exit. It has to be std::exit,
        // because _exit would skip both the static destructors and the function that raises the
        // signal.
        signal_at_exit = SIGTERM;
        std::exit(0);
    });
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    // The count of 1 proves that the registry could still be read: one already destroyed could not
    // be relied on to give it.
    EXPECT_EQ(r.err, "boxcarve: Stopped by SIGTERM.\nboxcarve: 1 output file was complete and is "
                     "kept; 0 unfinished were removed.\n");
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"done.pgm"});
}

// The unfinished file is removed through its directory, wherever that has
// gone; one that is gone already is not counted as removed.
TEST(FileSink, UnfinishedFilesAreRemovedWhereverTheirDirectoryWent)
{
    // Two ways to end the run, crossed with whether the temporary file is still there, give the
    // four rows.
    struct {
        const char* name;
        bool signal;
        bool temp_gone; // someone else removed the temporary file
        const char* summary;
    } cases[] = {
        {"moved, on a failure", false, false,
         "0 output files were complete and are kept; 1 unfinished was removed."},
        {"moved, on a signal", true, false,
         "0 output files were complete and are kept; 1 unfinished was removed."},
        {"gone, on a failure", false, true,
         "0 output files were complete and are kept; 0 unfinished were removed and 1 could not "
         "be."},
        {"gone, on a signal", true, true,
         "0 output files were complete and are kept; 0 unfinished were removed and 1 could not "
         "be."},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        fs::create_directory(dir / "out");
        std::string temp;
        child_result r = run_in_child([&] {
            write_text(pm_openw_file(dir / "out/a.ppm"), big);
            // The temporary name has a part that varies, so the child looks it up while the file
            // is in its first place and uses it to find the same file after the move.
            std::vector<std::string> names = directory_names(dir / "out");
            require(names.size() == 1, "one temporary file");
            // The path under which the file was opened leads nowhere after this, so a removal by
            // that path would fail; only a handle on the directory itself still reaches the file.
            fs::rename(dir / "out", dir / "moved");
            if (c.temp_gone)
                fs::remove(dir / ("moved/" + names[0]));
            if (c.signal) {
                raise(SIGTERM);
                _exit(3);
            }
            pm_error("Bad data.");
        });
        const std::string first =
            c.signal ? "boxcarve: Stopped by SIGTERM.\n" : "boxcarve: Bad data.\n";
        EXPECT_EQ(r.status, c.signal ? 128 + SIGTERM : 1) << c.name;
        // Only a failure prints a line with the reason for a file that could not be removed; on a
        // signal the summary alone tells of it. The name in that line ends in a varying part, so
        // its start and its end are checked separately.
        if (c.temp_gone && !c.signal) {
            // The message names the file as it was made.
            EXPECT_EQ(r.err.rfind(first + "boxcarve: Cannot remove the unfinished '" +
                                      (dir / "out/.a.ppm."),
                                  0),
                      0u)
                << c.name << ": " << r.err;
            EXPECT_NE(r.err.find("': No such file or directory.\nboxcarve: " +
                                 std::string(c.summary) + "\n"),
                      std::string::npos)
                << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, first + "boxcarve: " + c.summary + "\n") << c.name;
        }
        // No row leaves anything behind: the temporary file was removed either by the sink or by
        // the child itself.
        EXPECT_EQ(directory_names(dir / "moved"), std::vector<std::string>{}) << c.name;
    }
}

TEST(FileSink, ASignalIgnoredAtTheStartStaysIgnored)
{
    scratch_dir dir;
    child_result r = run_in_child([&] {
        // Set before the file is opened, as nohup does for the programs it starts. A sink that put
        // its handler in place regardless would end the child at the raise, with status 128 +
        // SIGHUP instead of 0.
        std::signal(SIGHUP, SIG_IGN);
        pm_stream* s = pm_openw_file(dir / "kept.ppm");
        raise(SIGHUP);
        write_text(s, "P6\n");
        pm_finish_file(s);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "kept.ppm"), "P6\n");
}

TEST(FileSink, AnOldFileIsUntouchedUntilTheNewOneIsInPlace)
{
    scratch_dir dir;
    std::string name = dir / "a.ppm";
    // The failing run comes first and the finished one second, both on the same name, and put_file
    // restores "old" before each.
    for (bool fail : {true, false}) {
        put_file(name, "old");
        child_result r = run_in_child([&] {
            pm_stream* s = pm_openw_file(name);
            write_text(s, big);
            // By now more text than the stream buffers has been written, so this catches a sink
            // that writes straight into the final file.
            require(slurp(name) == "old", "the old file unchanged while the new one is written");
            if (fail)
                pm_error("Bad data.");
            pm_finish_file(s);
        });
        EXPECT_EQ(r.status, fail ? 1 : 0) << r.err;
        EXPECT_EQ(slurp(name), fail ? "old" : big);
        // On both roads the directory ends with the one name: the failure removed the temporary
        // file, and the success turned it into the final one.
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"a.ppm"});
    }
}

TEST(FileSink, AFileThatCannotBeWrittenOrPutInPlaceIsRemoved)
{
    scratch_dir dir;
    struct {
        // The body for the child. The cases share one directory, so each uses names that the
        // others leave alone.
        std::function<void()> run;
        std::string err;
    } cases[] = {
        {[&] {
             // The file size limit makes the write fail like a full disk.
             std::signal(SIGXFSZ, SIG_IGN);
             // The 4000 bytes written below exceed this limit of 1000, and the write fails with
             // "File too large". With SIGXFSZ at its default action, the signal would kill the
             // child before any message.
             struct rlimit limit = {1000, 1000};
             setrlimit(RLIMIT_FSIZE, &limit);
             pm_stream* s = pm_openw_file(dir / "big.ppm");
             write_text(s, std::string(4000, 'x'));
             pm_finish_file(s);
         },
         "boxcarve: Cannot write to '" + (dir / "big.ppm") +
             "': File too large.\nboxcarve: 0 output files were complete and are kept; 1 "
             "unfinished was removed.\n"},
        {[&] {
             // A directory that takes the name while the file is written.
             pm_stream* s = pm_openw_file(dir / "d.ppm");
             // The name is still free when the sink opens its file and is taken only afterwards,
             // so the error can come up no earlier than at the finish. A file cannot be renamed
             // over a directory.
             fs::create_directories(dir / "d.ppm/inside");
             write_text(s, "P6\n");
             pm_finish_file(s);
         },
         "boxcarve: Cannot put the finished file in place as '" + (dir / "d.ppm") +
             "': Is a directory.\nboxcarve: 0 output files were complete and are kept; 1 "
             "unfinished was removed.\n"},
        // Before the first file exists there is nothing to count.
        {[&] { pm_openw_file(dir / "none/x.ppm"); },
         "boxcarve: Cannot create a temporary file for '" + (dir / "none/x.ppm") + "' in '" +
             (dir / "none") + "': No such file or directory.\n"},
        {[&] {
             // Finished without a byte written: an empty file counts as complete too and is kept.
             pm_finish_file(pm_openw_file(dir / "first.ppm"));
             pm_openw_file(dir / "none/x.ppm");
         },
         "boxcarve: Cannot create a temporary file for '" + (dir / "none/x.ppm") + "' in '" +
             (dir / "none") +
             "': No such file or directory.\nboxcarve: 1 output file was complete and is kept; 0 "
             "unfinished were removed.\n"},
    };
    for (const auto& c : cases) {
        child_result r = run_in_child(c.run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // What remains is the directory made in the second case and the file finished in the last.
    // Nothing is left of big.ppm, and "none" was not created.
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"d.ppm", "first.ppm"}));
}

// ---- allocations that fail ----

void* volatile kept_allocation = nullptr;

TEST(OutOfMemory, EndsThroughTheErrorRoadWithItsCleanup)
{
    if (address_sanitized)
        GTEST_SKIP() << "AddressSanitizer's operator new does not call the new handler";
    struct {
        const char* name;
        rlim_t limit; // on the address space; RLIM_INFINITY: none
        std::size_t size;
        const char* context;
    } cases[] = {
        // More than any address space holds.
        {"beyond any memory", RLIM_INFINITY, std::size_t(PTRDIFF_MAX) + 1, nullptr},
        {"under a limit", rlim_t(1) << 30, std::size_t(1) << 31, nullptr},
        {"in a stream", RLIM_INFINITY, std::size_t(PTRDIFF_MAX) + 1,
         "The run stopped at image 3 of 'frames.ppm'; the cuts of the images before it stand."},
    };
    for (const auto& c : cases) {
        // The row with a limit is passed over under emulation; the rows without one still run
        // there.
        if (c.limit != RLIM_INFINITY && emulated)
            continue;
        scratch_dir dir;
        child_result r = run_in_child([&] {
            // Has to come before the allocation that fails, since it sets up the road by which the
            // failure becomes a message and a cleanup.
            pm_catch_out_of_memory();
            if (c.limit != RLIM_INFINITY) {
                // 1 << 30 is 1 GiB of address space, while the allocation asks for 1 << 31, or 2
                // GiB, so it cannot fit whatever the machine has.
                const rlimit l = {c.limit, c.limit};
                require(setrlimit(RLIMIT_AS, &l) == 0, "the limit set");
            }
            // An unfinished file is open when memory runs out, so the case also shows that the
            // cleanup still works then.
            write_text(pm_openw_file(dir / "a.ppm"), big);
            if (c.context)
                pm_error_context(c.context);
            // Storing the result in a volatile object gives the allocation an effect that the
            // compiler has to keep.
            kept_allocation = ::operator new(c.size);
        });
        EXPECT_EQ(r.status, 1) << c.name;
        // The order is fixed: the error, then the context where one was set, then the count of
        // files.
        EXPECT_EQ(r.err,
                  std::string("boxcarve: Out of memory: the system refused an allocation.\n") +
                      (c.context ? "boxcarve: " + std::string(c.context) + "\n" : "") +
                      "boxcarve: 0 output files were complete and are kept; 1 unfinished "
                      "was removed.\n")
            << c.name;
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{}) << c.name;
    }
}

// The tool itself, reading one row of a raw image 1 GiB wide (a sparse
// file) by position, under a limit on memory that the row does not fit in.
TEST(OutOfMemory, TheToolEndsWithAMessageAndNoFileLeft)
{
    if (address_sanitized || emulated)
        GTEST_SKIP() << "a limit on the address space cannot be set under AddressSanitizer or "
                        "qemu-user, which reserve more than it leaves";
    scratch_dir dir;
    // The width is 2^30, and at one byte a sample a row takes 1 GiB, twice the 512 MiB that the
    // tool is allowed below.
    const std::string header = "P5\n1073741824 4\n255\n";
    const std::string input = dir / "wide.pgm";
    put_file(input, header);
    // Extends the file to its header plus 4 rows of 1 GiB. The added part reads as zeros and, on
    // file systems with sparse files, takes up no space on the disk.
    fs::resize_file(input, header.size() + (std::uintmax_t(4) << 30));
    struct {
        std::vector<std::string> args;
        // The extra line expected when the run goes through a stream of images; empty for a single
        // cut.
        std::string context;
    } cases[] = {
        {{"-top", "3", "-height", "1", "-output", dir / "cut.pgm", input}, ""},
        {{"-all", "-top", "3", "-height", "1", "-output", dir / "cut{image}.pgm", input},
         "boxcarve: The run stopped at image 0 of '" + input +
             "'; the cuts of the images before it stand.\n"},
    };
    for (const auto& c : cases) {
        const run_result r =
            run_tool({.argv = tool_argv(c.args), .limits = {.memory = std::uint64_t(512) << 20}});
        EXPECT_EQ(r.status, 1) << command_line(c.args);
        EXPECT_EQ(r.err, "boxcarve: Out of memory: the system refused an allocation.\n" +
                             c.context +
                             "boxcarve: 0 output files were complete and are kept; 1 unfinished "
                             "was removed.\n")
            << command_line(c.args);
        // Only the input is left: neither the cut nor its temporary file remains. The directory
        // serves both rows, so a leftover from the first would show in the second as well.
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"wide.pgm"});
    }
}

TEST(CheckOutputDir, AcceptsAWritableDirectory)
{
    scratch_dir dir;
    // The three forms are a path with a directory, a bare name, which stands for the current
    // directory, and a path with a "." part. The bare name needs the tests to run in a directory
    // they can write to.
    for (const std::string& name : {dir / "x.ppm", std::string("x.ppm"), dir / "./x"}) {
        child_result r = run_in_child([&] { pm_check_output_dir(name); });
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    // The check must leave nothing in the directory, neither the named file nor a trace of having
    // tried.
    EXPECT_TRUE(directory_names(dir.path).empty());
}

TEST(CheckOutputDir, RefusesWhatCannotHoldTheFile)
{
    scratch_dir dir;
    // A regular file used where a directory is needed, to get "Not a directory" rather than "No
    // such file or directory".
    put_file(dir / "file", "");
    struct {
        std::string name, message;
    } cases[] = {
        {dir / "missing/x.ppm", "Cannot create '" + (dir / "missing/x.ppm") +
                                    "' in the directory '" + (dir / "missing") +
                                    "': No such file or directory."},
        {dir / "file/x.ppm", "Cannot create '" + (dir / "file/x.ppm") + "' in the directory '" +
                                 (dir / "file") + "': Not a directory."},
        {dir.path + "/", "The output name '" + dir.path + "/' does not name a file."},
        {dir / "..", "The output name '" + (dir / "..") + "' does not name a file."},
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] { pm_check_output_dir(c.name); });
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    }
}

TEST(CheckOutputDir, RefusesADirectoryWithoutWritePermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not hold back the superuser";
    scratch_dir dir;
    fs::create_directory(dir / "ro");
    // Reading and searching stay allowed, so the directory can be found and entered; only creating
    // a file in it fails.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    child_result r = run_in_child([&] { pm_check_output_dir(dir / "ro/x.ppm"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Cannot create '" + (dir / "ro/x.ppm") + "' in the directory '" +
                         (dir / "ro") + "': Permission denied.\n");
}

TEST(OpenFiles, TheSoftLimitIsRaisedTowardsTheHardOne)
{
    child_result r = run_in_child([] {
        struct rlimit limit = {64, 128};
        // Lowered in the child because an ordinary process cannot raise its hard limit again,
        // which would hold back the tests that follow.
        require(setrlimit(RLIMIT_NOFILE, &limit) == 0, "lower limits set");
        pm_ensure_open_files(50);
        getrlimit(RLIMIT_NOFILE, &limit);
        require(limit.rlim_cur == 64, "the limit left alone when it is enough");
        // 100 is above the soft limit of 64 but within the hard one of 128. The soft limit then
        // goes all the way to 128, not just to the 100 asked for.
        pm_ensure_open_files(100);
        getrlimit(RLIMIT_NOFILE, &limit);
        require(limit.rlim_cur == 128, "the soft limit raised to the hard one");
        // Exactly the hard limit still has to pass; a refusal would end the child with an error,
        // and the status would not be 0.
        pm_ensure_open_files(128);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(OpenFiles, AHardLimitTooLowIsRefusedWithTheNumbers)
{
    child_result r = run_in_child([] {
        struct rlimit limit = {64, 128};
        require(setrlimit(RLIMIT_NOFILE, &limit) == 0, "lower limits set");
        // The plural given here is the word in the message: "Writing the tiles needs".
        pm_name_output_files("tile", "tiles");
        // 612 is above the hard limit of 128, which raising the soft limit cannot get past, so the
        // run is refused before a file is opened.
        pm_ensure_open_files(612);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: Writing the tiles needs 612 files open at once, but this process "
                     "may open 128 at most.\n");
}

} // namespace
#endif
