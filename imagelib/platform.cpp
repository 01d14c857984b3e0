// Platform: what differs between systems and compilers, each piece with a portable road.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <string>
#include <windows.h>
#else
#include <unistd.h>
#endif

// mingw's runtime expands wildcards in the arguments when the program
// defines this as nonzero: the shells of Windows leave that to programs.
#ifdef __MINGW32__
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {

#ifdef _WIN32
// The UTF-16 form of a UTF-8 name; empty when name is not UTF-8.
std::wstring wide(const char* name)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, w.data(), n);
    w.resize(std::size_t(n - 1));
    return w;
}

// The UTF-8 form of a UTF-16 string, in storage that lives as long as the
// process (argv's strings do too); nullptr when it cannot be converted.
char* utf8_for_life(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    char* s = new char[std::size_t(n)];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s, n, nullptr, nullptr);
    return s;
}
#endif

#ifdef __MINGW32__
struct startup_info {
    int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                              startup_info* info);

// The runtime gave main the arguments in the system's ANSI code page,
// which loses what it cannot hold. The same arguments, wildcards expanded
// the same way, come again as UTF-16 and replace them as UTF-8. Where the
// two lists differ in length they are left as they are.
void arguments_as_utf8(int* argc, char** argv)
{
    int wargc = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    startup_info info{0};
    if (__wgetmainargs(&wargc, &wargv, &wenv, _dowildcard, &info) != 0 || wargc != *argc)
        return;
    for (int i = 1; i < wargc; ++i)
        if (char* s = utf8_for_life(wargv[i]))
            argv[i] = s;
}
#elif defined(_WIN32)
void arguments_as_utf8(int*, char**) {}
#endif

void (*signal_cleanup)() = nullptr;

extern "C" void on_fatal_signal(int sig)
{
    if (signal_cleanup)
        signal_cleanup();
    // The default action now, so that the parent sees the signal's status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

int pm_open(const char* name, int flags, int mode)
{
    flags |= BOXCARVE_O_CLOEXEC | BOXCARVE_O_BINARY;
#ifdef _WIN32
    std::wstring w = wide(name);
    if (w.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wopen(w.c_str(), flags, mode);
#else
    return open(name, flags, mode);
#endif
}

int pm_rename(const char* from, const char* to)
{
#ifdef _WIN32
    std::wstring f = wide(from), t = wide(to);
    if (f.empty() || t.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return -1;
#else
    return std::rename(from, to);
#endif
}

int pm_remove(const char* name)
{
#ifdef _WIN32
    std::wstring w = wide(name);
    if (w.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wremove(w.c_str());
#else
    // unlink rather than remove: it may be called from a signal handler.
    return unlink(name);
#endif
}

std::ptrdiff_t pm_pread(int fd, void* buf, std::size_t n, std::int64_t offset)
{
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = DWORD(std::uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
    DWORD got = 0;
    DWORD want = n > 0x40000000u ? 0x40000000u : DWORD(n);
    if (ReadFile(h, buf, want, &got, &at))
        return std::ptrdiff_t(got);
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    errno = EIO;
    return -1;
#else
    return pread(fd, buf, n, off_t(offset));
#endif
}

void pm_widen_pipe(int fd)
{
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
}

void pm_prepare_process(int* argc, char** argv)
{
#ifdef _WIN32
    // Text mode would turn CR LF into LF and end the input at a 0x1A byte;
    // messages keep their LF line ends, as elsewhere.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    arguments_as_utf8(argc, argv);
#else
    (void)argc;
    (void)argv;
#endif
}

void pm_install_signal_cleanup(void (*cleanup)())
{
    signal_cleanup = cleanup;
#ifdef _WIN32
    const int signals[] = {SIGINT, SIGTERM, SIGBREAK};
    for (int sig : signals)
        std::signal(sig, on_fatal_signal);
#else
    // sigaction rather than signal(): its meaning is the same on every
    // system, and the handler is not reset before it has run.
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : signals)
        sigaction(sig, &action, nullptr);
#endif
}
