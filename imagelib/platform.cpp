// Platform: what differs between systems and compilers, each piece with a portable road.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

// open() flags that not every system has: not inherited by programs this
// one starts, and no text-mode translation (Windows).
#if defined(O_CLOEXEC)
#define BOXCARVE_O_CLOEXEC O_CLOEXEC
#elif defined(_O_NOINHERIT)
#define BOXCARVE_O_CLOEXEC _O_NOINHERIT
#else
#define BOXCARVE_O_CLOEXEC 0
#endif
#if defined(_O_BINARY)
#define BOXCARVE_O_BINARY _O_BINARY
#else
#define BOXCARVE_O_BINARY 0
#endif

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <string>
#include <windows.h>
#else
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/statvfs.h>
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

void (*signal_cleanup)(int) = nullptr;

#ifdef _WIN32
// Windows runs the handler of Ctrl-C and Ctrl-Break on a thread of its
// own, at any moment: in place of a signal mask, a lock that the holder of
// pm_hold_signals keeps and the handler waits for. It is recursive, as
// holds nest (a failure while one is kept runs the error cleanup, which
// holds again).
CRITICAL_SECTION& cleanup_lock()
{
    struct lock {
        CRITICAL_SECTION section;
        lock() { InitializeCriticalSection(&section); }
    };
    static lock the_lock;
    return the_lock.section;
}
#endif

extern "C" void on_fatal_signal(int sig)
{
#ifdef _WIN32
    // Kept to the end: the process ends in the cleanup or just after it.
    EnterCriticalSection(&cleanup_lock());
#endif
    if (signal_cleanup)
        signal_cleanup(sig);
    // The default action now, so that the parent sees the signal's status.
    std::signal(sig, SIG_DFL);
#ifndef _WIN32
    // The handler runs with the signal blocked: unblocked, it ends the
    // process here, not on the return to wherever the program was.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
    std::raise(sig);
}

// Fills the last six characters of pattern, "XXXXXX", with letters and
// digits from the process, the clock and a counter: a name that differs
// from one call to the next, whose file is then created only if no file
// has it (O_EXCL), and tried again under another when one has.
void fill_temp_name(char* x)
{
    static unsigned counter = 0;
#ifdef _WIN32
    std::uint64_t v = std::uint64_t(_getpid()) * 2654435761u ^ GetTickCount64() * 40503u ^
                      std::uint64_t(counter++) * 0x9E3779B97F4A7C15u;
#else
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t v = std::uint64_t(getpid()) * 2654435761u ^ std::uint64_t(now.tv_nsec) * 40503u ^
                      std::uint64_t(now.tv_sec) ^ std::uint64_t(counter++) * 0x9E3779B97F4A7C15u;
#endif
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i, v /= 36)
        x[i] = letters[v % 36];
}

#ifdef _WIN32
// A file open as h: its kind, and for a file on disk its identity (the
// volume and the file's index on it).
int handle_facts(HANDLE h, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        facts->kind = pm_file_kind::other;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        errno = EACCES;
        return -1;
    }
    facts->kind = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? pm_file_kind::directory
                                                                   : pm_file_kind::regular;
    facts->device = info.dwVolumeSerialNumber;
    facts->inode = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    facts->mode = 0666;
    return 0;
}
#else
void stat_facts(const struct stat& st, pm_file_facts* facts)
{
    facts->kind = S_ISREG(st.st_mode)   ? pm_file_kind::regular
                  : S_ISDIR(st.st_mode) ? pm_file_kind::directory
                                        : pm_file_kind::other;
    facts->device = std::uint64_t(st.st_dev);
    facts->inode = std::uint64_t(st.st_ino);
    facts->mode = int(st.st_mode & 0777);
}
#endif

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
    // Otherwise the first file opened takes the number of a closed one:
    // a run with standard output closed would close its input or its
    // output file at the end, or write the cut into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
#endif
}

bool pm_regular_file_size(int fd, std::int64_t* size)
{
#ifdef _WIN32
    // The plain struct stat holds 32-bit sizes there.
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return false;
#else
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
#endif
    *size = std::int64_t(st.st_size);
    return true;
}

std::int64_t pm_lseek(int fd, std::int64_t offset, int whence)
{
#ifdef _WIN32
    return _lseeki64(fd, offset, whence);
#else
    return std::int64_t(lseek(fd, off_t(offset), whence));
#endif
}

int pm_open_dir(const char* dir)
{
#ifdef _WIN32
    if (int err = pm_writable_dir(dir)) {
        errno = err;
        return -1;
    }
    return 0;
#else
    // O_PATH where there is one: a directory that may be written and
    // searched but not read can still be held.
#ifdef O_PATH
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    return open(dir, flags);
#endif
}

void pm_close_dir(int dir)
{
#ifdef _WIN32
    (void)dir;
#else
    if (dir != pm_current_dir)
        close(dir);
#endif
}

#ifdef _WIN32
const int pm_current_dir = 0;
#else
const int pm_current_dir = AT_FDCWD;
#endif

int pm_create_temp_in(int dir, char* path, std::size_t base)
{
    const std::size_t length = std::strlen(path);
    if (length < base + 6) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fill_temp_name(path + length - 6);
#ifdef _WIN32
        (void)dir;
        int fd = pm_open(path, O_RDWR | O_CREAT | O_EXCL, _S_IREAD | _S_IWRITE);
#else
        int fd = openat(dir, path + base, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int pm_rename_in(int dir, const char* from, std::size_t from_base, const char* to,
                 std::size_t to_base)
{
#ifdef _WIN32
    (void)dir;
    (void)from_base;
    (void)to_base;
    return pm_rename(from, to);
#else
    return renameat(dir, from + from_base, dir, to + to_base);
#endif
}

int pm_remove_in(int dir, int fd, const char* path, std::size_t base)
{
#ifdef _WIN32
    // Its files are opened without sharing their deletion.
    (void)dir;
    (void)base;
    if (fd >= 0)
        _close(fd);
    return pm_remove(path);
#else
    (void)fd;
    (void)path;
    return unlinkat(dir, path + base, 0);
#endif
}

int pm_name_facts(const char* name, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
#ifdef _WIN32
    std::wstring w = wide(name);
    if (w.empty())
        return 0;
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return 0;
        errno = error == ERROR_ACCESS_DENIED ? EACCES : EINVAL;
        return -1;
    }
    int result = handle_facts(h, facts);
    CloseHandle(h);
    return result;
#else
    struct stat st;
    if (stat(name, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    stat_facts(st, facts);
    return 0;
#endif
}

int pm_fd_facts(int fd, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return handle_facts(h, facts);
#else
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    stat_facts(st, facts);
    return 0;
#endif
}

int pm_follow_links(const std::string& name, std::string* target)
{
    *target = name;
#ifndef _WIN32
    // As many links as Linux follows before it gives up with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        // PATH_MAX on Linux: no link holds more.
        char text[4096];
        ssize_t n = readlink(target->c_str(), text, sizeof text);
        if (n < 0)
            return -1;
        if (std::size_t(n) == sizeof text) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string link(text, std::size_t(n));
        // A relative link counts from the directory that holds it.
        const std::size_t slash = target->rfind('/');
        if (link[0] != '/' && slash != std::string::npos)
            link = target->substr(0, slash + 1) + link;
        *target = std::move(link);
    }
    errno = ELOOP;
    return -1;
#else
    return 0;
#endif
}

int pm_new_file_mode()
{
#ifdef _WIN32
    return 0666;
#else
    // umask can only be read by setting it; set back at once.
    mode_t mask = umask(0);
    umask(mask);
    return int(0666 & ~mask);
#endif
}

int pm_set_file_mode(int fd, int mode)
{
#ifdef _WIN32
    (void)fd;
    (void)mode;
    return 0;
#else
    return fchmod(fd, mode_t(mode));
#endif
}

int pm_writable_dir(const char* dir)
{
#ifdef _WIN32
    std::wstring w = wide(dir);
    if (w.empty())
        return ENOENT;
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ENOTDIR;
    // The read-only attribute means nothing for a directory there; whether
    // files may be created is known only when one is.
    return 0;
#else
    struct stat st;
    if (stat(dir, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
#endif
}

long pm_name_max(const char* dir)
{
#ifdef _WIN32
    (void)dir;
    return 255;
#else
    return pathconf(dir, _PC_NAME_MAX);
#endif
}

std::size_t pm_name_length(const char* name)
{
#ifdef _WIN32
    std::wstring w = wide(name);
    return w.empty() ? std::strlen(name) : w.size();
#else
    return std::strlen(name);
#endif
}

std::int64_t pm_files_held(const char* dir)
{
#ifdef _WIN32
    (void)dir;
    return -1;
#else
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0 || fs.f_files == 0 || fs.f_files > std::uint64_t(INT64_MAX))
        return -1;
    return std::int64_t(fs.f_files);
#endif
}

int pm_open_files_limit(long long* soft, long long* hard)
{
#ifdef _WIN32
    // The runtime's table of descriptors, which cannot grow past its size:
    // 2048 in msvcrt, 8192 in the universal runtime.
#if defined(_UCRT)
    *soft = *hard = 8192;
#else
    *soft = *hard = 2048;
#endif
    return 0;
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    *soft = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
    *hard = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_max);
    return 0;
#endif
}

int pm_raise_open_files(long long soft)
{
#ifdef _WIN32
    long long limit = 0;
    pm_open_files_limit(&limit, &limit);
    if (soft >= 0 && soft <= limit)
        return 0;
    errno = EINVAL;
    return -1;
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    limit.rlim_cur = soft < 0 ? RLIM_INFINITY : rlim_t(soft);
    return setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

int pm_install_signal_cleanup(void (*cleanup)(int sig))
{
    signal_cleanup = cleanup;
#ifdef _WIN32
    const int signals[] = {SIGINT, SIGTERM, SIGBREAK};
    for (int sig : signals) {
        auto old = std::signal(sig, on_fatal_signal);
        if (old == SIG_ERR)
            return sig;
        if (old == SIG_IGN)
            std::signal(sig, SIG_IGN);
    }
    return 0;
#else
    // sigaction rather than signal(): its meaning is the same on every
    // system, and the handler is not reset before it has run.
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &action, nullptr) != 0)
            return sig;
    }
    return 0;
#endif
}

void pm_hold_signals(pm_signal_hold* hold)
{
#ifdef _WIN32
    hold->unused = 0;
    EnterCriticalSection(&cleanup_lock());
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &hold->saved);
#endif
}

void pm_release_signals(const pm_signal_hold* hold)
{
#ifdef _WIN32
    (void)hold;
    LeaveCriticalSection(&cleanup_lock());
#else
    sigprocmask(SIG_SETMASK, &hold->saved, nullptr);
#endif
}
