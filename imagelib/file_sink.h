// File sinks: output files that appear under their names only when complete.
#pragma once

#include <string>

#include "streams.h"

// How the line after a failure names the files, as in "3 tiles were
// complete and are kept; 2 unfinished were removed.". The default is
// "output file" and "output files"; the strings must outlive the program.
void pm_name_output_files(const char* singular, const char* plural);

// Never returns when the directory that final_name lies in does not exist,
// is not a directory or cannot be written, when final_name names no file
// in it ("tiles/", "tiles/..") or a name longer than it allows. For use
// before any file is created.
void pm_check_output_dir(const std::string& final_name);

// Makes sure that the process may hold needed descriptors open at once, all
// of them counted (standard streams, input and outputs): raises the soft
// limit towards the hard one when it is lower. Never returns when even the
// hard limit is lower, or when the limit cannot be raised.
void pm_ensure_open_files(long needed);

// Opens a file to be named final_name once pm_finish_file completes it.
// Until then its bytes go to a temporary file beside it, and an existing
// file of that name is untouched. The temporary file is removed if the run
// fails through pm_error or ends on SIGINT, SIGTERM or SIGHUP, and a line
// then says how many files were complete. Never returns on failure; its
// messages name final_name.
pm_stream* pm_openw_file(const std::string& final_name);

// Flushes and closes a stream of pm_openw_file, puts its file in place under
// the final name and frees the stream. Never returns when the data cannot be
// written, the file closed or renamed; the temporary file is removed then.
void pm_finish_file(pm_stream* s);

// The number of files that pm_finish_file has put in place.
long pm_files_finished();
