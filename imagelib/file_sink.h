// File sinks: output files that appear under their names only when complete.
#pragma once

#include <string>

#include "streams.h"

// How the line after a failure names the files, as in "3 tiles were
// complete and are kept; 2 unfinished were removed.". The default is
// "output file" and "output files"; the strings must outlive the program.
void pm_name_output_files(const char* singular, const char* plural);

// Output files may not be the file that input reads, when it is a regular
// file: from now on a name that leads to it, by any path or link, is
// refused. For use once the input is open.
void pm_protect_input(const pm_stream* input);

// Never returns when final_name, its symbolic links followed, is a
// directory or the input file (see pm_protect_input).
void pm_check_output_target(const std::string& final_name);

// Never returns when final_name is refused by pm_check_output_target, or
// when the directory that the file it leads to lies in does not exist, is
// not a directory or cannot be written, when final_name names no file in
// it ("tiles/", "tiles/..") or a name longer than it allows. A device or a
// FIFO under the name needs none of that: it is written through. For use
// before any file is created.
void pm_check_output_dir(const std::string& final_name);

// Makes sure that the process may hold needed descriptors open at once, all
// of them counted (standard streams, input, outputs, and one for the
// directory that pm_openw_file holds open): raises the soft
// limit towards the hard one when it is lower. Never returns when even the
// hard limit is lower, or when the limit cannot be raised.
void pm_ensure_open_files(long needed);

// Opens a file to be named final_name once pm_finish_file completes it.
// Until then its bytes go to a temporary file beside it, and an existing
// file of that name is untouched; once replaced, it keeps its permissions.
// A symbolic link leads to the file it names, which is replaced the same
// way, beside itself; a device, a FIFO or a socket is opened and written
// as it is, as "> final_name" would. The temporary file is removed if the
// run fails through pm_error or ends on SIGINT, SIGTERM or SIGHUP, and a
// line then says how many files were complete. Never returns on failure,
// or when pm_check_output_target refuses the name; its messages name
// final_name.
pm_stream* pm_openw_file(const std::string& final_name);

// Flushes and closes a stream of pm_openw_file, puts its file in place under
// the final name (a file written through is only closed) and frees the
// stream. Never returns when the data cannot be written, the file closed or
// renamed; the temporary file is removed then.
void pm_finish_file(pm_stream* s);

// Makes a failure through pm_error, or SIGINT, SIGTERM or SIGHUP, remove
// the directory dir with all it holds (the files put in place in it too),
// as a tree made under a temporary name that stands or falls whole; an
// empty dir ends that. The line after the failure says "The unfinished
// 'dir' was removed.", or why it was left: on a signal, when its
// directories nest deeper than pm_tree_depth_most (platform.h), or where
// the system cannot remove it from a signal handler. To leave no moment
// in which a signal finds dir made and not named here, make it with the
// signals held (pm_signals_held).
void pm_remove_on_failure(const std::string& dir);

// The number of files that pm_finish_file has put in place.
long pm_files_finished();
