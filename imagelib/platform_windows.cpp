// Platform on Windows (mingw-w64): the procedures of platform.h.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

// mingw's runtime expands wildcards in the arguments when the program
// defines this as nonzero: the shells of Windows leave that to programs.
#ifdef __MINGW32__
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {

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
#else
void arguments_as_utf8(int*, char**) {}
#endif

void (*signal_cleanup)(int) = nullptr;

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

extern "C" void on_fatal_signal(int sig)
{
    // Kept to the end: the process ends in the cleanup or just after it.
    EnterCriticalSection(&cleanup_lock());
    if (signal_cleanup)
        signal_cleanup(sig);
    // The default action now, so that the parent sees the signal's status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Fills the last six characters of pattern, "XXXXXX", with letters and
// digits from the process, the clock and a counter: a name that differs
// from one call to the next, whose file is then created only if no file
// has it (O_EXCL), and tried again under another when one has.
void fill_temp_name(char* x)
{
    static unsigned counter = 0;
    std::uint64_t v = std::uint64_t(_getpid()) * 2654435761u ^ GetTickCount64() * 40503u ^
                      std::uint64_t(counter++) * 0x9E3779B97F4A7C15u;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i, v /= 36)
        x[i] = letters[v % 36];
}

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

// The errno value for what the last Win32 call failed with.
int errno_of_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    }
    return EIO;
}

// Removes the directory dir, depth directories below the tree's own, with
// all it holds; a link or junction is removed, never followed. Returns 0,
// or -1 with errno set.
int remove_tree_below(const std::wstring& dir, int depth)
{
    if (depth == pm_tree_depth_most) {
        errno = ELOOP;
        return -1;
    }
    WIN32_FIND_DATAW entry;
    HANDLE found = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
    if (found == INVALID_HANDLE_VALUE) {
        errno = errno_of_last_error();
        return -1;
    }
    int result = 0;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = dir + L"\\" + name;
        const DWORD kind = entry.dwFileAttributes;
        if ((kind & FILE_ATTRIBUTE_DIRECTORY) && !(kind & FILE_ATTRIBUTE_REPARSE_POINT))
            result = remove_tree_below(path, depth + 1);
        else if (!((kind & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                     : DeleteFileW(path.c_str()))) {
            errno = errno_of_last_error();
            result = -1;
        }
    } while (result == 0 && FindNextFileW(found, &entry));
    FindClose(found);
    if (result == 0 && !RemoveDirectoryW(dir.c_str())) {
        errno = errno_of_last_error();
        result = -1;
    }
    return result;
}

} // namespace

int pm_open(const char* name, int flags, int mode)
{
    std::wstring w = wide(name);
    if (w.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wopen(w.c_str(), flags | _O_NOINHERIT | _O_BINARY, mode);
}

int pm_remove(const char* name)
{
    std::wstring w = wide(name);
    if (w.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wremove(w.c_str());
}

std::ptrdiff_t pm_pread(int fd, void* buf, std::size_t n, std::int64_t offset)
{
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
}

std::ptrdiff_t pm_pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = DWORD(std::uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
    DWORD put = 0;
    DWORD want = n > 0x40000000u ? 0x40000000u : DWORD(n);
    if (WriteFile(h, buf, want, &put, &at))
        return std::ptrdiff_t(put);
    errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
}

// A pipe's buffer there is fixed when the pipe is made.
void pm_widen_pipe(int) {}

void pm_prepare_process(int* argc, char** argv)
{
    // Text mode would turn CR LF into LF and end the input at a 0x1A byte;
    // messages keep their LF line ends, as elsewhere.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    arguments_as_utf8(argc, argv);
}

bool pm_regular_file_size(int fd, std::int64_t* size)
{
    // The plain struct stat holds 32-bit sizes there.
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return false;
    *size = std::int64_t(st.st_size);
    return true;
}

std::int64_t pm_lseek(int fd, std::int64_t offset, int whence)
{
    return _lseeki64(fd, offset, whence);
}

int pm_open_dir(const char* dir)
{
    if (int err = pm_writable_dir(dir)) {
        errno = err;
        return -1;
    }
    return 0;
}

void pm_close_dir(int) {}

const int pm_current_dir = 0;

int pm_create_temp_in(int, char* path, std::size_t base)
{
    const std::size_t length = std::strlen(path);
    if (length < base + 6) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fill_temp_name(path + length - 6);
        int fd = pm_open(path, O_RDWR | O_CREAT | O_EXCL, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int pm_rename_in(int, const char* from, std::size_t, const char* to, std::size_t)
{
    std::wstring f = wide(from), t = wide(to);
    if (f.empty() || t.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The runtime's rename does not replace a file that exists.
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return -1;
}

int pm_remove_in(int, int fd, const char* path, std::size_t)
{
    // Its files are opened without sharing their deletion.
    if (fd >= 0)
        _close(fd);
    return pm_remove(path);
}

int pm_name_facts(const char* name, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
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
}

int pm_fd_facts(int fd, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return handle_facts(h, facts);
}

int pm_follow_links(const std::string& name, std::string* target)
{
    *target = name;
    return 0;
}

int pm_new_file_mode()
{
    return 0666;
}

int pm_set_file_mode(int, int)
{
    return 0;
}

int pm_writable_dir(const char* dir)
{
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
}

long pm_name_max(const char*)
{
    return 255;
}

std::size_t pm_name_length(const char* name)
{
    std::wstring w = wide(name);
    return w.empty() ? std::strlen(name) : w.size();
}

std::int64_t pm_files_held(const char*)
{
    return -1;
}

int pm_open_files_limit(long long* soft, long long* hard)
{
    // The runtime's table of descriptors, which cannot grow past its size:
    // 2048 in msvcrt, 8192 in the universal runtime.
#if defined(_UCRT)
    *soft = *hard = 8192;
#else
    *soft = *hard = 2048;
#endif
    return 0;
}

int pm_raise_open_files(long long soft)
{
    long long limit = 0;
    pm_open_files_limit(&limit, &limit);
    if (soft >= 0 && soft <= limit)
        return 0;
    errno = EINVAL;
    return -1;
}

int pm_install_signal_cleanup(void (*cleanup)(int sig))
{
    signal_cleanup = cleanup;
    const int signals[] = {SIGINT, SIGTERM, SIGBREAK};
    for (int sig : signals) {
        auto old = std::signal(sig, on_fatal_signal);
        if (old == SIG_ERR)
            return sig;
        if (old == SIG_IGN)
            std::signal(sig, SIG_IGN);
    }
    return 0;
}

void pm_hold_signals(pm_signal_hold*)
{
    EnterCriticalSection(&cleanup_lock());
}

void pm_release_signals(const pm_signal_hold*)
{
    LeaveCriticalSection(&cleanup_lock());
}

const char* pm_signal_name(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGBREAK:
        return "SIGBREAK";
    }
    return "a signal";
}

bool pm_stderr_is_terminal()
{
    // A console: _isatty answers 64, not 1, and for the null device too.
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(2)), &mode) != 0;
}

int pm_write_stderr(const char* text, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        int put = _write(2, text + done, unsigned(n - done));
        if (put <= 0)
            return -1;
        done += std::size_t(put);
    }
    return 0;
}

std::uint64_t pm_physical_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return 0;
    return status.ullTotalPhys;
}

int pm_remove_tree(const char* path)
{
    // The cleanup runs on a thread of its own here, where allocating is
    // safe: the file system calls take the names whole.
    const std::wstring w = wide(path);
    if (w.empty())
        return 0;
    if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of_last_error();
        return errno == ENOENT ? 0 : -1;
    }
    return remove_tree_below(w, 0);
}
