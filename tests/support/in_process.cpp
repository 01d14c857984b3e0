// The cut of one image through the library, in the test's own process, for
// the sweeps that cut thousands of inputs.
//
// The steps are main's for one image; a few of each sweep's cases run the
// binary as well, which keeps the two together.
#include "in_process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "../../cutter/cut_request.h"
#include "../../cutter/cut_run.h"
#include "../../cutter/progress.h"
#include "../../imagelib/file_sink.h"
#include "../../imagelib/messages.h"
#include "../../imagelib/streams.h"

#include "build_kind.h"
#ifdef BOXCARVE_ADDRESS_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Descriptors of the test's own, which no program it starts inherits,
// without newline translation.
#ifdef _WIN32
constexpr int private_flags = O_BINARY | O_NOINHERIT;
#else
constexpr int private_flags = O_CLOEXEC;
#endif

// Thrown by the cleanup that pm_error runs, before it would end the
// program: the cut ends, the test goes on.
struct cut_failed {};

void end_the_cut()
{
    throw cut_failed{};
}

// The descriptor fd, standing for to until the end of the scope.
struct redirected {
    int fd;
    int saved;
    redirected(int which, int to) : fd(which), saved(dup(which))
    {
        if (saved < 0 || dup2(to, fd) < 0)
            throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
    }
    ~redirected()
    {
        dup2(saved, fd);
        close(saved);
    }
    redirected(const redirected&) = delete;
    redirected& operator=(const redirected&) = delete;
};

// The files that stand for a cut's standard input, output and error: one
// of each for the test program, open for reading and writing, and emptied
// for every cut. They stay open, as a file system may flush a file that is
// emptied and written again when it is closed, and as opening files is
// slow under wine.
enum stream_file { input_file, output_file, error_file };

// Closed when the program ends, before the scratch directory goes (which
// Windows cannot remove with open files in it).
struct stream_files {
    int fds[3] = {-1, -1, -1};
    stream_files() = default;
    ~stream_files()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    stream_files(const stream_files&) = delete;
    stream_files& operator=(const stream_files&) = delete;
};

int open_stream_file(stream_file which)
{
    // The scratch directory first, so that it outlives the files.
    const std::string& root = scratch_root();
    static stream_files files;
    int& fd = files.fds[which];
    if (fd < 0) {
        const std::string path = root + "/cut-" + std::to_string(int(which));
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | private_flags, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot make " + path);
    }
    return fd;
}

// The stream file which, holding content and read from its start.
int fill_stream_file(stream_file which, const std::string& content)
{
    const int fd = open_stream_file(which);
#ifdef _WIN32
    const bool emptied = _chsize(fd, 0) == 0;
#else
    const bool emptied = ftruncate(fd, 0) == 0;
#endif
    if (!emptied || lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot empty a cut's stream file");
    std::size_t done = 0;
    while (done < content.size()) {
        const auto put = write(fd, content.data() + done, unsigned(content.size() - done));
        if (put <= 0)
            throw std::runtime_error("cannot write a cut's stream file");
        done += std::size_t(put);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot rewind a cut's stream file");
    return fd;
}

// The whole content of the stream file which.
std::string stream_file_content(stream_file which)
{
    const int fd = open_stream_file(which);
    std::string all;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (int got; (got = int(read(fd, buf, sizeof buf))) > 0;)
        all.append(buf, std::size_t(got));
    return all;
}

// main's steps, on the stream *input, which it opens; the caller closes
// it, also after a failure.
void cut_as_main(const std::vector<std::string>& args, pm_stream** input)
{
    std::vector<std::string> words = {"boxcarve"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const cut_request req = read_cut_request(int(words.size()), argv.data());
    *input = pm_openr(req.input_name);
    cut_run(*input, req);
    pm_flush(pm_stdout());
    progress_finish(pm_files_finished());
}

// Runs the cut with standard input from the descriptor in and the standard
// output and error in their stream files, which become the result.
run_result cut_from(const std::vector<std::string>& args, int in)
{
    const int out = fill_stream_file(output_file, ""), err = fill_stream_file(error_file, "");
    run_result r{0, "", ""};
    std::fflush(nullptr);
    {
        const redirected input(0, in), output(1, out), errors(2, err);
        pm_stream* stream = nullptr;
        pm_on_error(end_the_cut);
#ifdef BOXCARVE_ADDRESS_SANITIZED
        // A failure leaves the cut's buffers behind, as the program that it
        // would end does.
        __lsan_disable();
#endif
        try {
            cut_as_main(args, &stream);
        } catch (const cut_failed&) {
            // Unwritten output goes with the program that failed.
            pm_stdout()->end = 0;
            r.status = 1;
        }
#ifdef BOXCARVE_ADDRESS_SANITIZED
        __lsan_enable();
#endif
        pm_on_error(nullptr);
        if (stream)
            pm_close(stream);
        std::fflush(nullptr);
    }
    r.out = stream_file_content(output_file);
    r.err = stream_file_content(error_file);
    return r;
}

} // namespace

run_result cut_with_input(const std::vector<std::string>& args, const std::string& input)
{
    return cut_from(args, fill_stream_file(input_file, input));
}

run_result cut_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    int fds[2];
#ifdef _WIN32
    if (_pipe(fds, 1 << 16, private_flags) != 0)
        throw std::runtime_error("cannot make a pipe");
#else
    // A cut that stops early leaves the writer to find no reader: an
    // error, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(fds, private_flags) != 0)
        throw std::runtime_error("cannot make a pipe");
#endif
    std::thread writer([&input, fd = fds[1]] {
        std::size_t done = 0;
        while (done < input.size()) {
            const auto put = write(fd, input.data() + done, unsigned(input.size() - done));
            if (put <= 0)
                break;
            done += std::size_t(put);
        }
        close(fd);
    });
    run_result r = cut_from(args, fds[0]);
    close(fds[0]);
    writer.join();
    return r;
}
