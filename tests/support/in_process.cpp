// The cut of one image through the library, in the test's own process, for
// the sweeps that cut thousands of inputs.
//
// The steps are main's for one image; a few of each sweep's cases run the
// binary as well, which keeps the two together.
#include "in_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOXCARVE_ADDRESS_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BOXCARVE_ADDRESS_SANITIZED
#endif
#if !defined(_WIN32) && !defined(BOXCARVE_ADDRESS_SANITIZED)
#define BOXCARVE_CUTS_IN_PROCESS
const bool cuts_in_process = true;
#else
const bool cuts_in_process = false;
#endif

#ifdef BOXCARVE_CUTS_IN_PROCESS
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "../../cutter/check_and_report.h"
#include "../../cutter/cut_output.h"
#include "../../cutter/cut_request.h"
#include "../../cutter/progress.h"
#include "../../cutter/write_cut.h"
#include "../../imagelib/messages.h"
#include "../../imagelib/pnm_header.h"
#include "../../imagelib/pnm_rows.h"
#include "../../imagelib/streams.h"

namespace {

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

// main's steps for one image, on the stream *input, which it opens; the
// caller closes it, also after a failure.
void cut_one_image(const std::vector<std::string>& args, pm_stream** input)
{
    std::vector<std::string> words = {"boxcarve"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const cut_request req = read_cut_request(int(words.size()), argv.data());
    *input = pm_openr(req.input_name);

    image_info image;
    pnm_readimageinit(*input, &image);
    const std::vector<std::uint32_t> padding =
        pnm_padding_samples(image, req.has_colour ? &req.colour : nullptr, (*input)->name);
    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    if (req.pad)
        check_not_empty(rect);
    else
        check_rectangle(rect, image.cols, image.rows);
    if (req.verbose)
        report_cut(rect, image.cols, image.rows);
    cut_output output{.req = &req, .image = 0, .rect = rect, .tiles = {}};
    const cut_grid grid = plan_output(&output, image);
    write_cut(*input, image, grid, padding, &output);
    progress_finish();
    pm_flush(pm_stdout());
}

// A file in memory holding content, read from its start: a regular file
// for the cut, and no writes to the disk, whose file system may flush a
// file that is emptied and written again.
int memory_file(const std::string& content)
{
    const int fd = memfd_create("boxcarve-cut", MFD_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < content.size()) {
        const ssize_t put = write(fd, content.data() + done, content.size() - done);
        if (put <= 0)
            throw std::runtime_error("cannot fill a file in memory");
        done += std::size_t(put);
    }
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot make a file in memory");
    return fd;
}

// The whole content of the file in memory fd, which it closes.
std::string memory_content(int fd)
{
    std::string content;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        content.append(buf, std::size_t(got));
    close(fd);
    return content;
}

// Runs the cut with standard input from the descriptor in and the standard
// output and error in files in memory, which become the result.
run_result cut_from(const std::vector<std::string>& args, int in)
{
    const int out = memory_file(""), err = memory_file("");
    run_result r{0, "", ""};
    std::fflush(nullptr);
    {
        const redirected input(0, in), output(1, out), errors(2, err);
        pm_stream* stream = nullptr;
        pm_on_error(end_the_cut);
        try {
            cut_one_image(args, &stream);
        } catch (const cut_failed&) {
            // Unwritten output goes with the program that failed.
            pm_stdout()->end = 0;
            r.status = 1;
        }
        pm_on_error(nullptr);
        if (stream)
            pm_close(stream);
        std::fflush(nullptr);
    }
    r.out = memory_content(out);
    r.err = memory_content(err);
    return r;
}

} // namespace

run_result cut_with_input(const std::vector<std::string>& args, const std::string& input)
{
    const int in = memory_file(input);
    run_result r = cut_from(args, in);
    close(in);
    return r;
}

run_result cut_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    test_pipe p;
    std::thread writer([&p, &input] {
        p.put(input);
        p.close_write();
    });
    run_result r = cut_from(args, p.read_fd);
    // A cut that stopped early leaves the writer to find no reader.
    p.close_read();
    writer.join();
    return r;
}
#else
run_result cut_with_input(const std::vector<std::string>& args, const std::string& input)
{
    return run_with_input(args, input);
}

run_result cut_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    return run_through_pipe(args, input);
}
#endif
