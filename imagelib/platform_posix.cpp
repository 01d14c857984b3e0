// Platform on POSIX systems (Linux, the BSDs, macOS): the procedures of platform.h.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace {

void (*signal_cleanup)(int) = nullptr;

extern "C" void on_fatal_signal(int sig)
{
    if (signal_cleanup)
        signal_cleanup(sig);
    // The default action now, so that the parent sees the signal's status.
    std::signal(sig, SIG_DFL);
    // The handler runs with the signal blocked: unblocked, it ends the
    // process here, not on the return to wherever the program was.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
}

// Fills the last six characters of pattern, "XXXXXX", with letters and
// digits from the process, the clock and a counter: a name that differs
// from one call to the next, whose file is then created only if no file
// has it (O_EXCL), and tried again under another when one has.
void fill_temp_name(char* x)
{
    static unsigned counter = 0;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t v = std::uint64_t(getpid()) * 2654435761u ^ std::uint64_t(now.tv_nsec) * 40503u ^
                      std::uint64_t(now.tv_sec) ^ std::uint64_t(counter++) * 0x9E3779B97F4A7C15u;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i, v /= 36)
        x[i] = letters[v % 36];
}

void stat_facts(const struct stat& st, pm_file_facts* facts)
{
    facts->kind = S_ISREG(st.st_mode)   ? pm_file_kind::regular
                  : S_ISDIR(st.st_mode) ? pm_file_kind::directory
                                        : pm_file_kind::other;
    facts->device = std::uint64_t(st.st_dev);
    facts->inode = std::uint64_t(st.st_ino);
    facts->mode = int(st.st_mode & 0777);
}

#ifdef SYS_getdents64
// The head of an entry that getdents64 gives, as the kernel lays it out
// (struct linux_dirent64): the name follows the type, ended by a zero.
struct dirent_head {
    std::uint64_t inode;
    std::int64_t next;
    unsigned short length;
    unsigned char type;
};
constexpr std::size_t dirent_name_at = offsetof(dirent_head, type) + 1;
// The kernel's type of a directory, which <dirent.h> calls DT_DIR.
constexpr unsigned char dirent_directory = 4;

// A directory on the way down: its descriptor, and the entries last read
// of it, of which the one at at is taken next. A directory below stays
// the entry at at of the one above it until it is removed.
struct tree_level {
    int fd = -1;
    std::size_t at = 0;
    std::size_t length = 0;
    bool removed_some = false; // since the directory was last read from its start
    alignas(8) unsigned char entries[2048];
};

const char* entry_name(const tree_level& l)
{
    return reinterpret_cast<const char*>(l.entries + l.at + dirent_name_at);
}

// Opens a directory of the tree; a symbolic link is not one.
int open_tree_dir(int parent, const char* name)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        errno = ENOTDIR; // ELOOP says that the tree is too deep
    return fd;
}

// Ends a removal that failed with errno: the directories still open close.
int give_up_tree(tree_level* levels, int depth)
{
    const int error = errno;
    for (int k = 0; k <= depth; ++k)
        close(levels[k].fd);
    errno = error;
    return -1;
}

// The directory at the bottom, levels[*depth], has been read to its end:
// it is removed from the one above it (the tree itself by path, from the
// current directory), and *depth goes up. A file system that moved
// entries while others were removed may have hidden some: then it is read
// again from its start. Returns false with errno set on a failure, the
// directories still open closed.
bool remove_read_dir(tree_level* levels, int* depth, const char* path)
{
    tree_level& l = levels[*depth];
    const int parent = *depth > 0 ? levels[*depth - 1].fd : AT_FDCWD;
    const char* name = *depth > 0 ? entry_name(levels[*depth - 1]) : path;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        if (errno != ENOTEMPTY || !l.removed_some || lseek(l.fd, 0, SEEK_SET) != 0) {
            give_up_tree(levels, *depth);
            return false;
        }
        l.removed_some = false;
        return true;
    }
    close(l.fd);
    if (--*depth >= 0) {
        tree_level& up = levels[*depth];
        dirent_head head;
        std::memcpy(&head, up.entries + up.at, sizeof head);
        up.at += head.length;
        up.removed_some = true;
    }
    return true;
}
#endif

} // namespace

int pm_open(const char* name, int flags, int mode)
{
    return open(name, flags | O_CLOEXEC, mode);
}

int pm_remove(const char* name)
{
    // unlink rather than remove: it may be called from a signal handler.
    return unlink(name);
}

std::ptrdiff_t pm_pread(int fd, void* buf, std::size_t n, std::int64_t offset)
{
    return pread(fd, buf, n, off_t(offset));
}

std::ptrdiff_t pm_pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset)
{
    return pwrite(fd, buf, n, off_t(offset));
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

void pm_prepare_process(int*, char**)
{
    // Otherwise the first file opened takes the number of a closed one:
    // a run with standard output closed would close its input or its
    // output file at the end, or write the cut into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

bool pm_regular_file_size(int fd, std::int64_t* size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = std::int64_t(st.st_size);
    return true;
}

std::int64_t pm_lseek(int fd, std::int64_t offset, int whence)
{
    return std::int64_t(lseek(fd, off_t(offset), whence));
}

int pm_open_dir(const char* dir)
{
    // O_PATH where there is one: a directory that may be written and
    // searched but not read can still be held.
#ifdef O_PATH
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    return open(dir, flags);
}

void pm_close_dir(int dir)
{
    if (dir != pm_current_dir)
        close(dir);
}

const int pm_current_dir = AT_FDCWD;

int pm_create_temp_in(int dir, char* path, std::size_t base)
{
    const std::size_t length = std::strlen(path);
    if (length < base + 6) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fill_temp_name(path + length - 6);
        int fd = openat(dir, path + base, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int pm_rename_in(int dir, const char* from, std::size_t from_base, const char* to,
                 std::size_t to_base)
{
    return renameat(dir, from + from_base, dir, to + to_base);
}

int pm_remove_in(int dir, int, const char* path, std::size_t base)
{
    return unlinkat(dir, path + base, 0);
}

int pm_name_facts(const char* name, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
    struct stat st;
    if (stat(name, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    stat_facts(st, facts);
    return 0;
}

int pm_fd_facts(int fd, pm_file_facts* facts)
{
    *facts = pm_file_facts{};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    stat_facts(st, facts);
    return 0;
}

int pm_follow_links(const std::string& name, std::string* target)
{
    *target = name;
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
}

int pm_new_file_mode()
{
    // umask can only be read by setting it; set back at once.
    mode_t mask = umask(0);
    umask(mask);
    return int(0666 & ~mask);
}

int pm_set_file_mode(int fd, int mode)
{
    return fchmod(fd, mode_t(mode));
}

int pm_writable_dir(const char* dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

long pm_name_max(const char* dir)
{
    return pathconf(dir, _PC_NAME_MAX);
}

std::size_t pm_name_length(const char* name)
{
    return std::strlen(name);
}

std::int64_t pm_files_held(const char* dir)
{
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0 || fs.f_files == 0 || fs.f_files > std::uint64_t(INT64_MAX))
        return -1;
    return std::int64_t(fs.f_files);
}

int pm_open_files_limit(long long* soft, long long* hard)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    *soft = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
    *hard = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_max);
    return 0;
}

int pm_raise_open_files(long long soft)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    limit.rlim_cur = soft < 0 ? RLIM_INFINITY : rlim_t(soft);
    return setrlimit(RLIMIT_NOFILE, &limit);
}

int pm_install_signal_cleanup(void (*cleanup)(int sig))
{
    signal_cleanup = cleanup;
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
}

void pm_hold_signals(pm_signal_hold* hold)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &hold->saved);
}

void pm_release_signals(const pm_signal_hold* hold)
{
    sigprocmask(SIG_SETMASK, &hold->saved, nullptr);
}

const char* pm_signal_name(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

bool pm_stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int pm_write_stderr(const char* text, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = write(STDERR_FILENO, text + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        done += std::size_t(put);
    }
    return 0;
}

std::uint64_t pm_physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return std::uint64_t(pages) * std::uint64_t(page_size);
}

#ifdef SYS_getdents64
int pm_remove_tree(const char* path)
{
    // On the stack: the heap is not the signal handler's to use, and a
    // second call may come from a handler while the first runs.
    tree_level levels[pm_tree_depth_most];
    levels[0].fd = open_tree_dir(AT_FDCWD, path);
    if (levels[0].fd < 0)
        return errno == ENOENT ? 0 : -1;
    int depth = 0;
    while (depth >= 0) {
        tree_level& l = levels[depth];
        if (l.at == l.length) {
            const long got = syscall(SYS_getdents64, l.fd, l.entries, sizeof l.entries);
            if (got < 0)
                return give_up_tree(levels, depth);
            l.at = 0;
            l.length = std::size_t(got);
            if (got == 0 && !remove_read_dir(levels, &depth, path))
                return -1;
            continue;
        }
        dirent_head head;
        std::memcpy(&head, l.entries + l.at, sizeof head);
        const char* name = entry_name(l);
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            l.at += head.length;
            continue;
        }
        // Anything but a directory is unlinked; a type not known (some
        // file systems give none) is found out by trying.
        if (head.type != dirent_directory) {
            if (unlinkat(l.fd, name, 0) == 0) {
                l.at += head.length;
                l.removed_some = true;
                continue;
            }
            if (errno != EISDIR)
                return give_up_tree(levels, depth);
        }
        if (depth + 1 == pm_tree_depth_most) {
            errno = ELOOP;
            return give_up_tree(levels, depth);
        }
        tree_level& down = levels[depth + 1];
        down.fd = open_tree_dir(l.fd, name);
        if (down.fd < 0)
            return give_up_tree(levels, depth);
        down.at = down.length = 0;
        down.removed_some = false;
        ++depth;
    }
    return 0;
}
#else
int pm_remove_tree(const char*)
{
    // readdir, the portable way to read a directory, may allocate and is
    // not async-signal-safe.
    errno = ENOSYS;
    return -1;
}
#endif
