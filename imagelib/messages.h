// Messages and errors: the one road for reporting, on standard error.
#pragma once

#include "platform.h"

// Reports "boxcarve: " and the formatted sentence on standard error and ends
// the program with exit status 1. Never returns.
[[noreturn]] PM_PRINTF_FORMAT(1, 2) void pm_error(const char* format, ...);

// Reports "boxcarve: " and the formatted line on standard error and returns.
PM_PRINTF_FORMAT(1, 2) void pm_message(const char* format, ...);

#ifdef BOXCARVE_FUZZING
// Fuzz targets run many inputs in one process, so there pm_error throws this
// instead of ending the program.
struct pm_fuzz_abort {};
#endif
