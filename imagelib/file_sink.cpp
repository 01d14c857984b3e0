// File sinks: output files that appear under their names only when complete.
//
// Each file is written under a temporary name in its own directory, so that
// the rename that puts it in place stays within one file system and replaces
// any old file at once: a reader sees the old file or the complete new one,
// never a part. There is no fsync before the rename: it would cost a disk
// round trip for every one of possibly thousands of tiles, and a crash of the
// whole system, the one case it guards against, is rare next to the failures
// handled here (bad input, a full disk, a signal).
//
// The temporary file is made, renamed and, when the run fails, removed
// through a descriptor of its directory: a directory moved away during the
// run still gets its unfinished files removed. A name that is not a
// regular file (a device, a FIFO) is written through, as a shell's
// "> name" would, and a symbolic link leads to the file that it names,
// which is replaced beside itself.
#include "file_sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "messages.h"
#include "platform.h"

namespace {

// One file being written. temp is allocated when the file is opened, so that
// the signal handler has only to read it.
struct unfinished_file {
    char* temp = nullptr;      // whole name; nullptr: the slot is free
    std::size_t temp_base = 0; // where its name within the directory starts
    int dir = -1;              // the directory, held open
    int fd = -1;               // open until the stream is closed
    std::string final_name;    // as given, for messages
    std::string target;        // the file that it replaces: final_name, links followed
};

// The slot of a stream that writes through to a device or a FIFO, which has
// no temporary file.
constexpr std::size_t written_through = SIZE_MAX;

// Every file opened and not yet in place. The signal handler reads files
// and the counts; they change only while the signals are blocked, so the
// handler never sees them half-changed.
struct sink_registry {
    std::vector<unfinished_file> files;
    std::vector<std::size_t> free_slots;
    std::unordered_map<const pm_stream*, std::size_t> slot_of;
    // The directory held open for the files in it, one at a time: then it
    // costs one descriptor, which the caller counts (pm_ensure_open_files).
    // Files elsewhere meanwhile, as when a template puts the tiles of one
    // band in several directories, are named by path.
    std::string dir_name;
    int dir = -1;
    long files_in_dir = 0;
    long finished = 0;
    bool started = false; // the signal handlers are installed
    int file_mode = 0666;
    const char* singular = "output file";
    const char* plural = "output files";
    std::string tree;       // a directory that a failure removes whole
    bool has_input = false; // the input is a regular file, which no output may be
    pm_file_facts input;
    std::string input_name;
};

// Plain storage, never destroyed: a signal may come while the program
// exits, after the destructors of static objects ran, and the handler
// reads the registry then too.
alignas(sink_registry) unsigned char registry_storage[sizeof(sink_registry)];
sink_registry& registry = *new (registry_storage) sink_registry;

// A line built without allocating and without stdio, for the signal
// handler: room for the longest path Linux takes, and the words around it.
struct fixed_line {
    char text[4096 + 512];
    std::size_t length = 0;
};

void append(fixed_line& line, const char* s)
{
    while (*s && line.length < sizeof line.text)
        line.text[line.length++] = *s++;
}

void append(fixed_line& line, long n)
{
    char digits[24];
    int k = 0;
    unsigned long u = n < 0 ? 0ul - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        digits[k++] = char('0' + u % 10);
        u /= 10;
    } while (u > 0);
    if (n < 0)
        append(line, "-");
    while (k > 0 && line.length < sizeof line.text)
        line.text[line.length++] = digits[--k];
}

// "3 tiles were complete and are kept; 2 unfinished were removed." and, if
// some could not be removed, how many.
void append_summary(fixed_line& line, long finished, long removed, long left)
{
    append(line, finished);
    append(line, " ");
    append(line, finished == 1 ? registry.singular : registry.plural);
    append(line, finished == 1 ? " was complete and is kept; " : " were complete and are kept; ");
    append(line, removed);
    append(line, removed == 1 ? " unfinished was removed" : " unfinished were removed");
    if (left > 0) {
        append(line, " and ");
        append(line, left);
        append(line, " could not be");
    }
    append(line, ".");
}

// What became of the tree that a signal removes, as the line after it
// says: "The unfinished '.slide.part0' was removed." when it is gone.
void append_tree_fate(fixed_line& line, const char* tree)
{
    append(line, "The unfinished '");
    append(line, tree);
    if (pm_remove_tree(tree) == 0) {
        append(line, "' was removed.");
        return;
    }
    // No strerror here: it is not async-signal-safe.
    if (errno == ENOSYS) {
        append(line, "' was left: this system gives a signal handler no safe way to remove it.");
    } else if (errno == ELOOP) {
        append(line, "' was left, or part of it: its directories nest more than ");
        append(line, long(pm_tree_depth_most));
        append(line, " deep.");
    } else {
        append(line, "' was left, or part of it: not all of it could be removed.");
    }
}

// Runs on SIGINT, SIGTERM and SIGHUP, which are blocked while it runs: only
// async-signal-safe calls (pm_remove_in, pm_remove_tree, pm_write_stderr)
// on storage prepared before. The signal then ends the process, so that
// its parent sees it.
void remove_unfinished_on_signal(int sig)
{
    long removed = 0;
    long left = 0;
    for (const unfinished_file& f : registry.files) {
        if (!f.temp)
            continue;
        if (pm_remove_in(f.dir, f.fd, f.temp, f.temp_base) == 0)
            ++removed;
        else
            ++left;
    }
    fixed_line line;
    if (pm_line_open())
        append(line, "\n");
    append(line, pm_program_name);
    append(line, ": Stopped by ");
    append(line, pm_signal_name(sig));
    append(line, ".\n");
    append(line, pm_program_name);
    append(line, ": ");
    // The files in the tree go with it, as after a failure.
    if (!registry.tree.empty())
        append_tree_fate(line, registry.tree.c_str());
    else
        append_summary(line, registry.finished, removed, left);
    append(line, "\n");
    // Nothing more can be done if standard error fails now.
    pm_write_stderr(line.text, line.length);
}

// The pm_error hook: the message is out, the program is about to end. A
// file that is gone already (ENOENT) was not removed here, and is said so.
void remove_unfinished_on_error()
{
    pm_signals_held held;
    long removed = 0;
    long left = 0;
    for (const unfinished_file& f : registry.files) {
        if (!f.temp)
            continue;
        if (pm_remove_in(f.dir, f.fd, f.temp, f.temp_base) == 0) {
            ++removed;
        } else {
            pm_message("Cannot remove the unfinished '%s': %s.", f.temp, std::strerror(errno));
            ++left;
        }
        std::free(f.temp);
    }
    registry.files.clear();
    registry.free_slots.clear();
    // The streams stay as they are, and in slot_of, which keeps them
    // reachable: pm_error may have come from inside one of them, and the
    // process ends just after.
    if (!registry.tree.empty()) {
        std::error_code error;
        std::filesystem::remove_all(
            std::filesystem::path(std::u8string(registry.tree.begin(), registry.tree.end())),
            error);
        if (error)
            pm_message("Cannot remove the unfinished '%s': %s.", registry.tree.c_str(),
                       error.message().c_str());
        else
            pm_message("The unfinished '%s' was removed.", registry.tree.c_str());
        return;
    }
    fixed_line line;
    append_summary(line, registry.finished, removed, left);
    pm_message("%.*s", int(line.length), line.text);
}

// A signal that was ignored when the program started stays ignored: whoever
// started it (nohup, a shell's background job) asked for that.
void install_handlers()
{
    if (int sig = pm_install_signal_cleanup(remove_unfinished_on_signal))
        pm_error("Cannot prepare to remove unfinished files on %s: %s.", pm_signal_name(sig),
                 std::strerror(errno));
}

void start_registry()
{
    if (registry.started)
        return;
    registry.started = true;
    registry.file_mode = pm_new_file_mode();
    install_handlers();
}

// The parts of a file name: the directory as messages name it, the prefix
// that new names in it start with, and the name within it.
struct name_parts {
    std::string dir;    // "tiles", "." or "/"
    std::string prefix; // "tiles/", "" or "/"
    std::string base;   // "0_0.ppm"
};

name_parts split_name(const std::string& name)
{
    std::size_t slash = name.find_last_of(PM_DIR_SEPARATORS);
    if (slash == std::string::npos)
        return name_parts{".", "", name};
    return name_parts{slash == 0 ? "/" : name.substr(0, slash), name.substr(0, slash + 1),
                      name.substr(slash + 1)};
}

// "tiles/.0_0.ppm.XXXXXX", for pm_create_temp_in. The base is shortened so that the
// temporary name stays within the longest name a directory may hold when
// the final one does.
char* temp_pattern(const name_parts& parts, const std::string& final_name)
{
    std::string pattern = parts.prefix + "." + parts.base.substr(0, 200) + ".XXXXXX";
    char* copy = static_cast<char*>(std::malloc(pattern.size() + 1));
    if (!copy)
        pm_error("Out of memory: cannot name a temporary file for '%s'.", final_name.c_str());
    std::memcpy(copy, pattern.c_str(), pattern.size() + 1);
    return copy;
}

// What an output name leads to: the file at the end of its links, and what
// that file is.
struct output_target {
    std::string name;
    pm_file_facts facts;
};

// Never returns when final_name leads to a directory, or to the input
// file, which the run would replace while it reads it.
output_target resolve_target(const std::string& final_name)
{
    output_target t;
    t.name = final_name;
    // A name that leads nowhere (a missing directory, a name too long) is
    // none: creating the file says why it cannot be.
    if (pm_name_facts(final_name.c_str(), &t.facts) != 0)
        t.facts = pm_file_facts{};
    if (t.facts.kind == pm_file_kind::directory)
        pm_error("Cannot write the %s '%s': it is a directory.", registry.singular,
                 final_name.c_str());
    if (registry.has_input && t.facts.kind == pm_file_kind::regular &&
        t.facts.device == registry.input.device && t.facts.inode == registry.input.inode)
        pm_error("Cannot write the %s '%s': it is the same file as the input, %s.",
                 registry.singular, final_name.c_str(), registry.input_name.c_str());
    // A file to replace is renamed over where its links end; what is
    // written through is opened by its own name, which the system follows
    // (/dev/stdout and its like lead to descriptors, not names).
    if (t.facts.kind != pm_file_kind::other && pm_follow_links(final_name, &t.name) != 0)
        pm_error("Cannot follow the symbolic link '%s': %s.", final_name.c_str(),
                 std::strerror(errno));
    return t;
}

// The directory that new files in dir are made in: the one held open, or
// pm_current_dir where it cannot be (another is held, or no descriptor is
// left), for files named by path. Signals blocked.
int hold_dir(const std::string& dir)
{
    if (registry.files_in_dir == 0) {
        const int fd = pm_open_dir(dir.c_str());
        if (fd < 0 || fd == pm_current_dir)
            return pm_current_dir;
        registry.dir_name = dir;
        registry.dir = fd;
    } else if (registry.dir_name != dir) {
        return pm_current_dir;
    }
    ++registry.files_in_dir;
    return registry.dir;
}

// A file made in dir by hold_dir is in place; signals blocked.
void release_dir(int dir)
{
    if (dir == pm_current_dir || --registry.files_in_dir > 0)
        return;
    pm_close_dir(registry.dir);
    registry.dir = -1;
}

// Puts an opened file in the registry; signals blocked.
void add_file(unfinished_file file, const pm_stream* s)
{
    std::size_t slot = registry.files.size();
    if (!registry.free_slots.empty()) {
        slot = registry.free_slots.back();
        registry.free_slots.pop_back();
    } else {
        registry.files.emplace_back();
    }
    registry.files[slot] = std::move(file);
    registry.slot_of[s] = slot;
}

// Takes a file that is in place out of the registry; signals blocked.
void remove_file(std::size_t slot)
{
    unfinished_file& f = registry.files[slot];
    release_dir(f.dir);
    std::free(f.temp);
    f = unfinished_file{};
    registry.free_slots.push_back(slot);
    ++registry.finished;
}

// A device, a FIFO or a socket: opened as it is, written as it goes.
pm_stream* open_through(const std::string& final_name, const std::string& target)
{
    // Not with the signals blocked: opening a FIFO waits for its reader.
    int fd = pm_open(target.c_str(), O_WRONLY);
    if (fd < 0)
        pm_error("Cannot open '%s' for writing: %s.", final_name.c_str(), std::strerror(errno));
    pm_stream* s = pm_openw_fd(fd, "'" + final_name + "'");
    {
        pm_signals_held held;
        registry.slot_of[s] = written_through;
    }
    pm_on_error(remove_unfinished_on_error);
    return s;
}

} // namespace

void pm_name_output_files(const char* singular, const char* plural)
{
    registry.singular = singular;
    registry.plural = plural;
}

void pm_protect_input(const pm_stream* input)
{
    pm_file_facts facts;
    if (pm_fd_facts(input->fd, &facts) != 0 || facts.kind != pm_file_kind::regular)
        return;
    registry.input = facts;
    registry.input_name = input->name;
    registry.has_input = true;
}

void pm_check_output_target(const std::string& final_name)
{
    resolve_target(final_name);
}

void pm_check_output_dir(const std::string& final_name)
{
    name_parts parts = split_name(final_name);
    if (parts.base.empty() || parts.base == "." || parts.base == "..")
        pm_error("The output name '%s' does not name a file.", final_name.c_str());
    const output_target target = resolve_target(final_name);
    // Written through: nothing is created beside it.
    if (target.facts.kind == pm_file_kind::other)
        return;
    parts = split_name(target.name);
    if (int err = pm_writable_dir(parts.dir.c_str()))
        pm_error("Cannot create '%s' in the directory '%s': %s.", final_name.c_str(),
                 parts.dir.c_str(), std::strerror(err));
    // Otherwise a name too long would be found only when the finished file
    // is renamed, after its rows were read and written.
    const long most = pm_name_max(parts.dir.c_str());
    const std::size_t length = pm_name_length(parts.base.c_str());
    if (most > 0 && length > std::size_t(most))
        pm_error("Cannot create '%s' in the directory '%s': the name is %zu characters long, "
                 "and names there may have %ld at most.",
                 final_name.c_str(), parts.dir.c_str(), length, most);
}

void pm_ensure_open_files(long needed)
{
    long long soft = 0;
    long long hard = 0;
    if (pm_open_files_limit(&soft, &hard) != 0)
        pm_error("Cannot learn how many files this process may open: %s.", std::strerror(errno));
    const long long want = needed > 0 ? needed : 0;
    if (soft < 0 || want <= soft)
        return;
    if (hard >= 0 && hard < want)
        pm_error("Writing the %s needs %ld files open at once, but this process may open %ld at "
                 "most.",
                 registry.plural, needed, long(hard));
    // The hard limit first, as it leaves room for whatever else opens files;
    // a system may refuse that much (Linux when it is unlimited), not less.
    if (pm_raise_open_files(hard) == 0)
        return;
    if (pm_raise_open_files(want) != 0)
        pm_error("Cannot raise the number of files this process may open from %ld to %ld: %s.",
                 long(soft), needed, std::strerror(errno));
}

pm_stream* pm_openw_file(const std::string& final_name)
{
    start_registry();
    output_target target = resolve_target(final_name);
    if (target.facts.kind == pm_file_kind::other)
        return open_through(final_name, target.name);
    const name_parts parts = split_name(target.name);
    unfinished_file f;
    f.temp = temp_pattern(parts, final_name);
    f.temp_base = parts.prefix.size();
    f.final_name = final_name;
    f.target = std::move(target.name);
    pm_stream* s = nullptr;
    {
        // Blocked from before the file exists until it is in the registry,
        // so that no signal can leave it behind.
        pm_signals_held held;
        f.dir = hold_dir(parts.dir);
        if (f.dir == pm_current_dir)
            f.temp_base = 0;
        f.fd = pm_create_temp_in(f.dir, f.temp, f.temp_base);
        if (f.fd < 0)
            pm_error("Cannot create a temporary file for '%s' in '%s': %s.", final_name.c_str(),
                     parts.dir.c_str(), std::strerror(errno));
        s = pm_openw_fd(f.fd, "'" + final_name + "'");
        add_file(std::move(f), s);
    }
    // Armed at every file, from the first that exists: pm_error takes the
    // hook out when it runs, and where pm_error does not end the program
    // (fuzzing) the run goes on.
    pm_on_error(remove_unfinished_on_error);
    // A file replaced keeps its permissions; a new one gets those that
    // open(2) would give it, where the temporary file has its owner's only.
    const int mode =
        target.facts.kind == pm_file_kind::regular ? target.facts.mode : registry.file_mode;
    if (pm_set_file_mode(s->fd, mode) != 0)
        pm_error("Cannot set the permissions of the file for '%s': %s.", final_name.c_str(),
                 std::strerror(errno));
    return s;
}

void pm_finish_file(pm_stream* s)
{
    auto found = registry.slot_of.find(s);
    if (found == registry.slot_of.end())
        pm_error("%s was not opened as an output file.", s->name.c_str());
    std::size_t slot = found->second;
    if (slot == written_through) {
        registry.slot_of.erase(found);
        pm_close(s);
        pm_signals_held held;
        ++registry.finished;
        return;
    }
    registry.slot_of.erase(found);
    {
        // Closed below, whatever happens: the cleanup must not close it again.
        pm_signals_held held;
        registry.files[slot].fd = -1;
    }
    // A failure to write or close ends the run here, and the hook removes
    // the file, which is still in the registry.
    pm_close(s);
    pm_signals_held held;
    const unfinished_file& f = registry.files[slot];
    const std::size_t target_base =
        f.dir == pm_current_dir ? 0 : split_name(f.target).prefix.size();
    if (pm_rename_in(f.dir, f.temp, f.temp_base, f.target.c_str(), target_base) != 0)
        pm_error("Cannot put the finished file in place as '%s': %s.", f.final_name.c_str(),
                 std::strerror(errno));
    remove_file(slot);
}

void pm_remove_on_failure(const std::string& dir)
{
    // The signal handler reads it.
    pm_signals_held held;
    registry.tree = dir;
    pm_on_error(dir.empty() ? nullptr : remove_unfinished_on_error);
}

long pm_files_finished()
{
    return registry.finished;
}
