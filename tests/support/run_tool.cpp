// Runs the built boxcarve binary, or another program, with arguments and input, capturing its
// output; and the scratch directory that the test program's files go to.
//
// On POSIX systems a program starts through fork and exec, behind the
// emulator the build names (qemu-user for a foreign binary), so that the
// child can take limits and a working directory before it runs; on Windows
// through CreateProcess, so that the tested binary is the Windows one.
#include "run_tool.h"

#include "build_kind.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string utf8_string(const fs::path& p)
{
    // u8string, not string: on Windows string() is in the ANSI code page.
    std::u8string name = p.u8string();
    return std::string(name.begin(), name.end());
}

// The scratch directory of a test program that another one started, such
// as a death test's, which GoogleTest runs anew, goes inside its parent's,
// which removes it: the child may end with files still open, which
// Windows cannot remove.
constexpr const char* parent_scratch = "BOXCARVE_TEST_SCRATCH";

#ifdef _WIN32
int process_id()
{
    return _getpid();
}

std::string make_scratch_dir_in(const fs::path& parent)
{
    const fs::path dir = parent / ("boxcarve-test-" + std::to_string(process_id()) + "-" +
                                   std::to_string(GetTickCount64()));
    fs::create_directories(dir);
    return utf8_string(dir);
}

void tell_children(const std::string& path)
{
    _putenv_s(parent_scratch, path.c_str());
}
#else
int process_id()
{
    return getpid();
}

std::string make_scratch_dir_in(const fs::path& parent)
{
    std::string pattern = utf8_string(parent / "boxcarve-test-XXXXXX");
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch directory from " + pattern);
    return pattern;
}

void tell_children(const std::string& path)
{
    setenv(parent_scratch, path.c_str(), 1);
}
#endif

// The scratch directory, in the system's temporary directory
// (temp_directory_path reads TMPDIR on POSIX systems, TMP and TEMP on
// Windows), removed when the program ends; not by a child that fork made
// and that ends through exit, which must leave its parent's files alone.
struct scratch_owner {
    const char* parent = std::getenv(parent_scratch);
    std::string path = make_scratch_dir_in(parent ? utf8_path(parent) : fs::temp_directory_path());
    int owner = parent ? -1 : process_id();
    scratch_owner()
    {
        if (!parent)
            tell_children(path);
    }
    scratch_owner(const scratch_owner&) = delete;
    scratch_owner& operator=(const scratch_owner&) = delete;
    ~scratch_owner()
    {
        if (process_id() != owner)
            return;
        std::error_code failed;
        fs::remove_all(utf8_path(path), failed);
        if (!failed)
            return;
        // A test took away write or search permission from a directory
        // of its own: give it back, then remove again.
        std::error_code ignored;
        for (auto e = fs::recursive_directory_iterator(utf8_path(path), ignored);
             e != fs::recursive_directory_iterator(); e.increment(ignored))
            if (e->is_directory(ignored) && !e->is_symlink(ignored))
                fs::permissions(e->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(utf8_path(path), ignored);
    }
};

[[maybe_unused]] std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
        words.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    words.push_back(text.substr(start));
    return words;
}

// A scratch file name of its own for each start.
std::string run_tag()
{
    static int serial = 0;
    return std::to_string(process_id()) + "-" + std::to_string(++serial);
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

// One argument as the runtime's parser reads it back: quotes around it
// when it is empty or holds blanks or quotes, and backslashes doubled
// before a quote.
std::string quote_argument(const std::string& a)
{
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos)
        return a;
    std::string q = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        for (; i < a.size() && a[i] == '\\'; ++i)
            ++backslashes;
        if (i == a.size()) {
            q.append(2 * backslashes, '\\');
            break;
        }
        if (a[i] == '"')
            q.append(2 * backslashes + 1, '\\');
        else
            q.append(backslashes, '\\');
        q += a[i];
    }
    return q + "\"";
}

HANDLE inheritable(const std::string& path, bool write)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    return h;
}

// What the thread that feeds a pipe writes, and where.
struct pipe_feed {
    HANDLE write_end;
    const std::string* input;
};

DWORD WINAPI feed_pipe(void* arg)
{
    auto* feed = static_cast<pipe_feed*>(arg);
    std::size_t done = 0;
    while (done < feed->input->size()) {
        DWORD put = 0;
        DWORD want = DWORD(std::min<std::size_t>(feed->input->size() - done, 1 << 20));
        if (!WriteFile(feed->write_end, feed->input->data() + done, want, &put, nullptr) ||
            put == 0)
            break;
        done += put;
    }
    CloseHandle(feed->write_end);
    return 0;
}

// Starts the command line with the given standard handles, which it
// closes, and waits for it; returns its exit code, or 128 + SIGKILL's
// number with timed_out set when it was ended for its time limit.
int start_and_wait(const tool_run& run, HANDLE in, HANDLE out, HANDLE err, bool* timed_out)
{
    std::string line;
    for (const std::string& a : run.argv) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(a);
    }
    std::wstring wline;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring wdir = wide(run.dir);
    // Under wine, with several tests starting programs at once, a start
    // now and then fails for want of a resource for a moment: try again.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; !started && attempt < 5; ++attempt) {
        if (attempt > 0)
            Sleep(DWORD(200 * attempt));
        wline = wide(line); // CreateProcessW may write into the line
        started = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 run.dir.empty() ? nullptr : wdir.c_str(), &si, &pi);
        error = started ? 0 : GetLastError();
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + line + " (error " + std::to_string(error) + ")");
    const DWORD wait = run.time_limit.count() > 0 ? DWORD(run.time_limit.count()) : INFINITE;
    *timed_out = WaitForSingleObject(pi.hProcess, wait) == WAIT_TIMEOUT;
    if (*timed_out) {
        TerminateProcess(pi.hProcess, 128 + 9);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
}
#else
// Opens path for the child, kept from every other program the test starts.
int open_for_child(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + " for a program's standard stream");
    return fd;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const tool_run& run, char** argv, int in, int out, int err)
{
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) || dup2(err, 2) < 0)
        _exit(126);
    if (run.in == input_from::closed)
        close(0);
    if (run.out == output_to::closed)
        close(1);
    // The program gets the three standard descriptors and nothing more,
    // whatever the test runner left open, so that it can count them.
    if (close_range(3, ~0u, 0) != 0 || (!run.dir.empty() && chdir(run.dir.c_str()) != 0))
        _exit(126);
    const tool_limits& l = run.limits;
    const rlimit file_size = {rlim_t(l.file_size), rlim_t(l.file_size)};
    const rlimit open_files = {rlim_t(l.open_files), rlim_t(l.open_files)};
    const rlimit memory = {rlim_t(l.memory), rlim_t(l.memory)};
    if ((l.file_size != no_limit && setrlimit(RLIMIT_FSIZE, &file_size) != 0) ||
        (l.open_files != no_limit && setrlimit(RLIMIT_NOFILE, &open_files) != 0) ||
        (l.memory != no_limit && !address_sanitized && !emulated &&
         setrlimit(RLIMIT_AS, &memory) != 0))
        _exit(126);
    signal(SIGXFSZ, l.file_size != no_limit ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    _exit(127);
}

int exit_status(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}
#endif

} // namespace

std::string slurp(const std::string& path)
{
    std::ifstream in(utf8_path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> directory_names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(utf8_path(dir)))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::set<std::string> files_under(const std::string& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(utf8_path(dir)))
        if (!e.is_directory()) {
            const std::u8string rel = e.path().lexically_relative(utf8_path(dir)).generic_u8string();
            names.insert(std::string(rel.begin(), rel.end()));
        }
    return names;
}

std::filesystem::path utf8_path(const std::string& path)
{
    return fs::path(std::u8string(path.begin(), path.end()));
}

const std::string& scratch_root()
{
    static const scratch_owner root;
    return root.path;
}

namespace {
// Made as the program starts, before any death test starts a child that
// should find it.
[[maybe_unused]] const std::string& scratch_at_start = scratch_root();
} // namespace

std::string fresh_scratch_dir(const std::string& prefix)
{
    static int serial = 0;
    const std::string path = utf8_string(utf8_path(scratch_root()) /
                                         utf8_path(prefix + "-" + std::to_string(++serial)));
    fs::create_directory(utf8_path(path));
    return path;
}

std::string scratch_file(const std::string& name, const std::string& content)
{
    std::string path = utf8_string(utf8_path(scratch_root()) / utf8_path(name));
    std::ofstream(utf8_path(path), std::ios::binary) << content;
    return path;
}

std::vector<std::string> tool_command()
{
    std::vector<std::string> words;
#ifdef BOXCARVE_EMULATOR
    words = split_words(BOXCARVE_EMULATOR);
#endif
    words.push_back(BOXCARVE_BINARY);
    return words;
}

std::vector<std::string> tool_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

#ifdef _WIN32
run_result run_tool(const tool_run& run)
{
    const tool_limits none;
    if (run.limits.file_size != none.file_size || run.limits.open_files != none.open_files ||
        run.in == input_from::descriptor || run.in == input_from::closed ||
        run.out == output_to::descriptor || run.out == output_to::closed || run.err_on_terminal)
        throw std::runtime_error("Windows takes no limits, descriptors, closed streams or "
                                 "terminals from the test: the case should have been skipped");
    const std::string tag = run_tag();
    const std::string out_path =
        run.out == output_to::file ? run.stdout_path : scratch_file("out-" + tag, "");
    const std::string err_path = scratch_file("err-" + tag, "");
    HANDLE in = nullptr;
    HANDLE writer = nullptr;
    pipe_feed feed{nullptr, &run.input};
    if (run.in == input_from::bytes) {
        // The program inherits the read end only; the write end is fed by
        // a thread, which gets an error, not a hang, when the program stops
        // reading early.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&in, &feed.write_end, &sa, 1 << 16))
            throw std::runtime_error("cannot make a pipe");
        SetHandleInformation(feed.write_end, HANDLE_FLAG_INHERIT, 0);
        writer = CreateThread(nullptr, 0, feed_pipe, &feed, 0, nullptr);
        if (!writer)
            throw std::runtime_error("cannot start a thread");
    } else {
        in = inheritable(run.in == input_from::file ? run.stdin_path : "NUL", false);
    }
    run_result r;
    r.status = start_and_wait(run, in, inheritable(out_path, true), inheritable(err_path, true),
                              &r.timed_out);
    if (writer) {
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
    }
    r.err = slurp(err_path);
    std::error_code ignored;
    if (run.out == output_to::captured) {
        r.out = slurp(out_path);
        fs::remove(utf8_path(out_path), ignored);
    }
    fs::remove(utf8_path(err_path), ignored);
    return r;
}
#else
started_tool start_tool(const tool_run& run)
{
    if (run.in == input_from::bytes)
        throw std::runtime_error("a started program takes its input from a test_pipe");
    started_tool t;
    t.deadline = run.time_limit.count() > 0 ? std::chrono::steady_clock::now() + run.time_limit
                                            : std::chrono::steady_clock::time_point::max();
    int in = -1, out = -1;
    switch (run.in) {
    case input_from::null_device:
        in = open_for_child("/dev/null", O_RDONLY);
        break;
    case input_from::file:
        in = open_for_child(run.stdin_path, O_RDONLY);
        break;
    case input_from::descriptor:
        in = run.stdin_fd;
        break;
    case input_from::bytes:
    case input_from::closed:
        break;
    }
    switch (run.out) {
    case output_to::captured:
        t.out_captured = true;
        t.out_path = scratch_file("out-" + run_tag(), "");
        out = open_for_child(t.out_path, O_WRONLY | O_TRUNC);
        break;
    case output_to::file:
        out = open_for_child(run.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
        break;
    case output_to::descriptor:
        out = run.stdout_fd;
        break;
    case output_to::closed:
        break;
    }
    // Standard error goes through a pipe, out of reach of a limit on file sizes.
    int err[2];
    if (run.err_on_terminal) {
        // Raw, so that its bytes come as written; read, as the pipe is,
        // until the program has ended (EIO).
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&err[0], &err[1], nullptr, &raw, nullptr) != 0 ||
            fcntl(err[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(err[1], F_SETFD, FD_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pseudo-terminal");
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    std::vector<std::string> copies = run.argv;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Buffered output would otherwise be written twice if the child
    // failed before exec.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        become(run, argv.data(), in, out, err[1]);
    if (run.in != input_from::descriptor && in >= 0)
        close(in);
    if (run.out != output_to::descriptor && out >= 0)
        close(out);
    close(err[1]);
    if (pid < 0) {
        close(err[0]);
        throw std::runtime_error("cannot fork");
    }
    t.pid = pid;
    t.err_fd = err[0];
    return t;
}

bool tool_has_ended(started_tool& t)
{
    if (!t.ended && waitpid(t.pid, &t.wait_status, WNOHANG) == t.pid)
        t.ended = true;
    return t.ended;
}

run_result wait_tool(started_tool& t)
{
    run_result r;
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (t.deadline != std::chrono::steady_clock::time_point::max() && !r.timed_out) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.deadline - std::chrono::steady_clock::now());
            wait_ms = int(std::max<long long>(left.count(), 0));
        }
        pollfd p = {t.err_fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Its standard error closes when it dies.
            kill(t.pid, SIGKILL);
            r.timed_out = true;
            continue;
        }
        const ssize_t got = read(t.err_fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        r.err.append(buf, std::size_t(got));
    }
    close(t.err_fd);
    t.err_fd = -1;
    while (!t.ended && waitpid(t.pid, &t.wait_status, 0) < 0 && errno == EINTR) {
    }
    t.ended = true;
    r.status = exit_status(t.wait_status);
    if (t.out_captured) {
        r.out = slurp(t.out_path);
        unlink(t.out_path.c_str());
    }
    return r;
}

test_pipe::test_pipe()
{
    // The program may stop reading early: the writer must then get an
    // error, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    read_fd = fds[0];
    write_fd = fds[1];
}

test_pipe::~test_pipe()
{
    close_read();
    close_write();
}

void test_pipe::put(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(write_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void test_pipe::close_read()
{
    if (read_fd >= 0)
        close(read_fd);
    read_fd = -1;
}

void test_pipe::close_write()
{
    if (write_fd >= 0)
        close(write_fd);
    write_fd = -1;
}

run_result run_tool(const tool_run& run)
{
    if (run.in != input_from::bytes) {
        started_tool t = start_tool(run);
        return wait_tool(t);
    }
    test_pipe p;
    tool_run from_pipe = run;
    from_pipe.in = input_from::descriptor;
    from_pipe.stdin_fd = p.read_fd;
    started_tool t = start_tool(from_pipe);
    p.close_read();
    std::thread writer([&p, &run] {
        p.put(run.input);
        p.close_write();
    });
    run_result r = wait_tool(t);
    writer.join();
    return r;
}
#endif

run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path,
                        const std::string& stdout_path)
{
    return run_command(tool_argv(args), stdin_path, stdout_path);
}

bool have_program(const char* name)
{
#ifdef _WIN32
    static_cast<void>(name);
    return false;
#else
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

run_result run_command(const std::vector<std::string>& argv, const std::string& stdin_path,
                       const std::string& stdout_path)
{
    return run_tool({.argv = argv,
                     .in = stdin_path.empty() ? input_from::null_device : input_from::file,
                     .stdin_path = stdin_path,
                     .out = stdout_path.empty() ? output_to::captured : output_to::file,
                     .stdout_path = stdout_path});
}

run_result run_with_input(const std::vector<std::string>& args, const std::string& input)
{
    // A new file each time, removed after: a file system may flush a file
    // that is emptied and written again.
    const std::string path = scratch_file("stdin-" + run_tag(), input);
    run_result r = run_boxcarve(args, path);
    std::error_code ignored;
    fs::remove(utf8_path(path), ignored);
    return r;
}

run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    return run_tool({.argv = tool_argv(args), .in = input_from::bytes, .input = input});
}

run_result run_boxcarve_in(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input, bool piped)
{
    return run_tool({.argv = tool_argv(args),
                     .dir = dir,
                     .in = piped ? input_from::bytes : input_from::null_device,
                     .input = input});
}

std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "boxcarve";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}
