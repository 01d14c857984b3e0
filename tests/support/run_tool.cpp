// Runs the built boxcarve binary with arguments and input, capturing its output.
//
// On POSIX systems the tool starts through posix_spawn, behind the emulator
// the build names (qemu-user for a foreign binary); on Windows through
// CreateProcess, so that the tested binary is the Windows one.
#include "run_tool.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

namespace {

#ifdef _WIN32
int process_id()
{
    return _getpid();
}

std::wstring wide(const std::string& utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

std::string make_scratch_dir()
{
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH)
        throw std::runtime_error("cannot find the temporary directory");
    std::filesystem::path dir =
        std::filesystem::path(temp) /
        ("boxcarve-test-" + std::to_string(process_id()) + "-" + std::to_string(GetTickCount64()));
    std::filesystem::create_directories(dir);
    std::u8string name = dir.u8string();
    return std::string(name.begin(), name.end());
}
#else
int process_id()
{
    return getpid();
}

std::string make_scratch_dir()
{
    std::string pattern = "/tmp/boxcarve-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch directory");
    return pattern;
}
#endif

const std::string& scratch_dir()
{
    static const std::string dir = make_scratch_dir();
    return dir;
}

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

#ifdef _WIN32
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

// Starts argv with standard input from the inheritable handle in, which it
// closes, and waits for it.
int run_process_from(const std::vector<std::string>& argv, HANDLE in, const std::string& out_path,
                     const std::string& err_path, const std::string& dir = "")
{
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(a);
    }
    std::wstring wline = wide(line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = inheritable(out_path, true);
    si.hStdError = inheritable(err_path, true);
    PROCESS_INFORMATION pi{};
    std::wstring wdir = wide(dir);
    // Under wine, with several tests starting programs at once, a start
    // now and then fails for want of a resource for a moment: try again.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; !started && attempt < 5; ++attempt) {
        if (attempt > 0)
            Sleep(DWORD(200 * attempt));
        wline = wide(line); // CreateProcessW may write into the line
        started = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 dir.empty() ? nullptr : wdir.c_str(), &si, &pi);
        error = started ? 0 : GetLastError();
    }
    CloseHandle(si.hStdInput);
    CloseHandle(si.hStdOutput);
    CloseHandle(si.hStdError);
    if (!started)
        throw std::runtime_error("cannot start " + line + " (error " + std::to_string(error) + ")");
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
}

int run_process(const std::vector<std::string>& argv, const std::string& in_path,
                const std::string& out_path, const std::string& err_path)
{
    return run_process_from(argv, inheritable(in_path.empty() ? "NUL" : in_path, false), out_path,
                            err_path);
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
#else
int run_process(const std::vector<std::string>& args, const std::string& in_path,
                const std::string& out_path, const std::string& err_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.empty() ? "/dev/null" : in_path.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);

    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + copies[0]);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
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
    for (const std::filesystem::directory_entry& e :
         std::filesystem::directory_iterator(utf8_path(dir)))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::filesystem::path utf8_path(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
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

std::string scratch_file(const std::string& name, const std::string& content)
{
    // u8string, not string: on Windows string() is in the ANSI code page.
    std::u8string joined = (utf8_path(scratch_dir()) / utf8_path(name)).u8string();
    std::string path(joined.begin(), joined.end());
    std::ofstream(utf8_path(path), std::ios::binary) << content;
    return path;
}

run_result run_boxcarve(const std::vector<std::string>& args, const std::string& stdin_path,
                        const std::string& stdout_path)
{
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, stdin_path, stdout_path);
}

run_result run_command(const std::vector<std::string>& argv, const std::string& stdin_path,
                       const std::string& stdout_path)
{
    static int serial = 0;
    std::string tag = std::to_string(process_id()) + "-" + std::to_string(++serial);
    std::string out_path = stdout_path.empty() ? scratch_file("out-" + tag, "") : stdout_path;
    std::string err_path = scratch_file("err-" + tag, "");

    run_result r;
    r.status = run_process(argv, stdin_path, out_path, err_path);
    r.out = stdout_path.empty() ? slurp(out_path) : "";
    r.err = slurp(err_path);
    std::error_code ignored;
    if (stdout_path.empty())
        std::filesystem::remove(utf8_path(out_path), ignored);
    std::filesystem::remove(utf8_path(err_path), ignored);
    return r;
}

run_result run_with_input(const std::vector<std::string>& args, const std::string& input)
{
    return run_boxcarve(args, scratch_file("stdin-" + std::to_string(process_id()), input));
}

#ifdef _WIN32
run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    return run_boxcarve_in("", args, input, true);
}

run_result run_boxcarve_in(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input, bool piped)
{
    if (!piped) {
        static int serial = 0;
        std::string tag = std::to_string(process_id()) + "-in-" + std::to_string(++serial);
        std::string out_path = scratch_file("out-" + tag, "");
        std::string err_path = scratch_file("err-" + tag, "");
        std::vector<std::string> argv = tool_command();
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r;
        r.status = run_process_from(argv, inheritable("NUL", false), out_path, err_path, dir);
        r.out = slurp(out_path);
        r.err = slurp(err_path);
        std::error_code ignored;
        std::filesystem::remove(utf8_path(out_path), ignored);
        std::filesystem::remove(utf8_path(err_path), ignored);
        return r;
    }
    // The tool inherits the read end only; the write end is fed by a thread,
    // which gets an error, not a hang, when the tool stops reading early.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 1 << 16))
        throw std::runtime_error("cannot make a pipe");
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    pipe_feed feed{write_end, &input};
    HANDLE writer = CreateThread(nullptr, 0, feed_pipe, &feed, 0, nullptr);
    if (!writer)
        throw std::runtime_error("cannot start a thread");
    static int serial = 0;
    std::string tag = std::to_string(process_id()) + "-pipe-" + std::to_string(++serial);
    std::string out_path = scratch_file("out-" + tag, "");
    std::string err_path = scratch_file("err-" + tag, "");
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r;
    r.status = run_process_from(argv, read_end, out_path, err_path, dir);
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::error_code ignored;
    std::filesystem::remove(utf8_path(out_path), ignored);
    std::filesystem::remove(utf8_path(err_path), ignored);
    return r;
}
#else
run_result run_through_pipe(const std::vector<std::string>& args, const std::string& input)
{
    // The tool may stop reading early, after a fault: the writer must then
    // get an error, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    std::thread writer([&input, fd = fds[1]] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t put = write(fd, input.data() + done, input.size() - done);
            if (put <= 0)
                break;
            done += std::size_t(put);
        }
        close(fd);
    });
    run_result r = run_boxcarve(args, "/dev/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    writer.join();
    return r;
}

#endif

std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "boxcarve";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}
