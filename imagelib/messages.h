// Messages and errors: the one road for reporting, on standard error.
#pragma once

#include <string>

#include "compiler.h"

// The program's name, which the build gives (BOXCARVE_NAME): every message
// starts with it, and messages call the program by it.
extern const char pm_program_name[];

// Reports the program's name, ": " and the formatted sentence on standard error and ends
// the program with exit status 1. Never returns.
[[noreturn]] PM_PRINTF_FORMAT(1, 2) void pm_error(const char* format, ...);

// Registers the one function that pm_error calls after its message and
// before the program ends, such as one that removes unfinished output. A
// later call replaces it; nullptr removes it. It runs at most once.
void pm_on_error(void (*cleanup)());

// Registers the one function that pm_message and pm_error call before they
// write, such as one that ends a line that the progress report left open on
// a terminal. A later call replaces it; nullptr removes it.
void pm_on_message(void (*before)());

// Whether standard error ends in a line left open (the progress report's,
// on a terminal). The signal cleanup, which may not call the hook above,
// reads it to put its lines below that one; both are async-signal-safe.
void pm_set_line_open(bool open);
bool pm_line_open();

// A sentence that pm_error reports after its message, until it is changed
// or cleared (nullptr): where in a longer run the failure came, such as
// which image of a stream. The text must outlive its use.
void pm_error_context(const char* sentence);

// Makes an allocation that fails anywhere (operator new) end the program
// through pm_error, its cleanup and context included, rather than by an
// uncaught std::bad_alloc.
void pm_catch_out_of_memory();

// Reports the program's name, ": " and the formatted line on standard error and returns.
PM_PRINTF_FORMAT(1, 2) void pm_message(const char* format, ...);

// The formatted text, for a piece of a message (at most 511 bytes).
PM_PRINTF_FORMAT(1, 2) std::string pm_format(const char* format, ...);

#ifdef BOXCARVE_FUZZING
// Fuzz targets run many inputs in one process, so there pm_error throws this
// instead of ending the program.
struct pm_fuzz_abort {};
#endif
