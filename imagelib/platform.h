// Platform: what differs between systems, each piece with a portable road.
//
// Every test of the system lives here and in the two files behind it,
// platform_posix.cpp and platform_windows.cpp, of which the build takes
// one; compiler.h holds the tests of the compiler. The rest of the library
// reads the same everywhere. New code follows these rules:
//   - open files with pm_open (binary, not inherited, UTF-8 names on Windows);
//   - remove files with pm_remove; rename and remove them within a
//     directory held open with pm_rename_in and pm_remove_in;
//   - read and write at an offset with pm_pread and pm_pwrite;
//   - catch SIGINT, SIGTERM and SIGHUP only through pm_install_signal_cleanup;
//   - ask about files and directories, and move in files, with the pm_
//     procedures below (64-bit offsets everywhere), not fstat or lseek;
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <string>

// Opens name (UTF-8 on Windows) with flags as for open(), not inherited by
// programs this one starts and without text-mode translation (Windows).
// Returns the descriptor, or -1 with errno set.
int pm_open(const char* name, int flags, int mode = 0);

// Removes the file name. May be called from the signal cleanup. Returns 0,
// or -1 with errno set.
int pm_remove(const char* name);

// The characters that end a directory's part of a file name.
#ifdef _WIN32
#define PM_DIR_SEPARATORS "/\\"
#else
#define PM_DIR_SEPARATORS "/"
#endif

// Reads up to n bytes at offset of the file open on fd. Returns the bytes
// read, 0 at the end of the file, or -1 with errno set. Where the system
// has no pread (Windows) the file position moves: do not mix it there with
// sequential reads of the same descriptor.
std::ptrdiff_t pm_pread(int fd, void* buf, std::size_t n, std::int64_t offset);

// Writes up to n bytes at offset of the file open on fd, as pm_pread reads
// them. Returns the bytes written, or -1 with errno set. Where the system
// has no pwrite (Windows) the file position moves.
std::ptrdiff_t pm_pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset);

// Asks for a larger pipe buffer when fd is a pipe (Linux). Best effort:
// the system may refuse, or have no such thing, and nothing depends on it.
void pm_widen_pipe(int fd);

// Makes the process ready for the library, before anything is read or
// written: on Windows, standard input, output and error in binary mode,
// and argv[1..] replaced by the UTF-8 form of the arguments as typed,
// wildcards expanded by the runtime where the shell did not. Elsewhere a
// standard descriptor that was closed at the start is held by the null
// device, open the other way round (standard output for reading), so
// that no file the program opens takes its number and its use still
// fails as on a closed one.
void pm_prepare_process(int* argc, char** argv);

// Whether fd is open on a regular file, which can be read by position; if
// so, *size is its size in bytes.
bool pm_regular_file_size(int fd, std::int64_t* size);

// Moves the file position of fd as lseek does (whence SEEK_SET or
// SEEK_CUR), with 64-bit offsets everywhere. Returns the new position, or
// -1 with errno set.
std::int64_t pm_lseek(int fd, std::int64_t offset, int whence);

// A directory held open, so that the files made in it are created,
// renamed and removed there even when it is moved or renamed while they
// are written. Returns its descriptor, or -1 with errno set. Windows holds
// no directories open: there it returns 0 for a directory that exists,
// and the procedures below name their files by path.
int pm_open_dir(const char* dir);
void pm_close_dir(int dir);

// The directory of the process, in which names are taken as they are
// written: for files whose own directory could not be held, named whole
// (base 0) in the procedures below. Never closed.
extern const int pm_current_dir;

// Creates a new file for writing in the directory held as dir, whose whole
// name is path and whose name within dir starts at path + base; the last
// six characters, "XXXXXX", are replaced so that no file had the name
// before, and the name is written back into path. Returns the descriptor,
// or -1 with errno set.
int pm_create_temp_in(int dir, char* path, std::size_t base);

// Renames the file from to the name to in the directory held as dir,
// replacing a file of that name (Windows' rename does not), each name
// given whole and with the offset of its name within dir. Returns 0, or
// -1 with errno set.
int pm_rename_in(int dir, const char* from, std::size_t from_base, const char* to,
                 std::size_t to_base);

// Removes the file of pm_create_temp_in, which fd is open on. Where an
// open file cannot be removed (Windows) fd is closed first; it must not be
// used after, anywhere. fd -1: the file is closed already. May be called
// from the signal cleanup. Returns 0, or -1 with errno set (ENOENT when
// nothing has the name any more).
int pm_remove_in(int dir, int fd, const char* path, std::size_t base);

// What a file is: a regular file, a directory, or anything else that can
// be opened (a device, a FIFO, a socket); for one that exists, its identity,
// the same under every name it has, and its permission bits.
enum class pm_file_kind { none, regular, directory, other };
struct pm_file_facts {
    pm_file_kind kind = pm_file_kind::none;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int mode = 0; // 0777 at most
};

// The facts of the file that name leads to, symbolic links followed; kind
// none when nothing has the name. Returns 0, or -1 with errno set.
int pm_name_facts(const char* name, pm_file_facts* facts);

// The facts of the file open on fd. Returns 0, or -1 with errno set.
int pm_fd_facts(int fd, pm_file_facts* facts);

// The name of the file that name leads to when its symbolic links are
// followed as open() follows them, in *target; the file need not exist.
// Without links (and on Windows) that is name itself. Returns 0, or -1
// with errno set (ELOOP when the links go round).
int pm_follow_links(const std::string& name, std::string* target);

// The permissions that a file created with mode 0666 would get (the umask
// applied); pm_set_file_mode gives them to the file open on fd. Windows
// has no such permissions: 0666, and setting them does nothing there.
int pm_new_file_mode();
int pm_set_file_mode(int fd, int mode);

// 0 when dir is a directory in which files may be created, else the errno
// value that says why not (ENOENT, ENOTDIR, EACCES...).
int pm_writable_dir(const char* dir);

// The longest name that a file in dir may have, in the units that
// pm_name_length counts, or -1 when the system does not say.
long pm_name_max(const char* dir);

// The length of the file name (UTF-8) as the system's limit counts it:
// bytes, or UTF-16 units on Windows, whose file systems hold names of 255
// of those.
std::size_t pm_name_length(const char* name);

// The most files that the file system of dir can hold, all it has room for
// counted: its number of inodes. -1 when it does not say, as on Windows
// and on file systems that make inodes as they need them.
std::int64_t pm_files_held(const char* dir);

// The number of files the process may hold open at once: the soft limit,
// which pm_raise_open_files raises up to the hard one; -1 for no limit.
// On Windows both are the size of the runtime's table of descriptors,
// which cannot be raised. Each returns 0, or -1 with errno set.
int pm_open_files_limit(long long* soft, long long* hard);
int pm_raise_open_files(long long soft);

// On SIGINT, SIGTERM and SIGHUP (SIGBREAK on Windows), calls cleanup with
// the signal's number; when cleanup returns, the signal's default action
// ends the process, so that its parent sees the signal (a shell's status
// 130 after SIGINT; on Windows the runtime's status 3). It must do only
// what a signal handler may (remove files with pm_remove, pm_remove_in or
// pm_remove_tree, write with pm_write_stderr, no allocation, no stdio;
// on Windows it runs on a thread of its own). While it runs
// the other signals wait. A signal that was ignored when this is called
// stays ignored: whoever started the program (nohup, a shell's background
// job) asked for that. Installing again replaces the cleanup. Returns 0,
// or the signal that could not be caught, with errno set.
int pm_install_signal_cleanup(void (*cleanup)(int sig));

// Holds the signals of pm_install_signal_cleanup back from their cleanup
// until pm_release_signals, so that the cleanup never sees the data it
// reads half-changed. Holds nest. Windows has no signal masks, and runs
// the Ctrl-C handler on a thread of its own: there the handler waits for
// the hold to end.
struct pm_signal_hold {
#ifndef _WIN32
    sigset_t saved; // the signal mask as it was
#endif
};
void pm_hold_signals(pm_signal_hold* hold);
void pm_release_signals(const pm_signal_hold* hold);

// Holds the signals for as long as it lives, through pm_hold_signals.
struct pm_signals_held {
    pm_signal_hold hold;
    pm_signals_held() { pm_hold_signals(&hold); }
    ~pm_signals_held() { pm_release_signals(&hold); }
    pm_signals_held(const pm_signals_held&) = delete;
    pm_signals_held& operator=(const pm_signals_held&) = delete;
};

// The most directories that pm_remove_tree goes down through at once: the
// tree's own and those nested in it, along any path. A pyramid's temporary
// tree, an older pyramid moved into it included, nests at most 6.
constexpr int pm_tree_depth_most = 8;

// Removes the directory path with all it holds, symbolic links removed and
// never followed. May be called from the signal cleanup: on Linux it reads
// the directories with getdents64 into storage on the stack, and it holds
// a descriptor for each directory on the way down. Returns 0 (also when
// nothing has the name), or -1 with errno set: ELOOP when directories nest
// deeper than pm_tree_depth_most, ENOSYS where the system reads
// directories only through calls that a signal handler may not make (the
// POSIX systems but Linux); otherwise the errno of the first file that
// could not be removed. The removal stops at a failure: what it had not
// reached stays, with the file that could not be removed.
int pm_remove_tree(const char* path);

// The name of a signal of pm_install_signal_cleanup, such as "SIGINT", for
// messages; "a signal" for any other. May be called from the cleanup.
const char* pm_signal_name(int sig);

// Whether standard error is a terminal (a console on Windows), on which a
// line can be rewritten in place.
bool pm_stderr_is_terminal();

// Writes the n bytes at text to standard error, unbuffered, going on after
// an interrupted or partial write. May be called from the signal cleanup.
// Returns 0, or -1 when standard error failed or took nothing.
int pm_write_stderr(const char* text, std::size_t n);

// The machine's physical memory in bytes, or 0 when the system does not
// say: a bound on what one allocation of a decoder may ask for.
std::uint64_t pm_physical_memory();
