// Messages and errors: the one road for reporting, on standard error.
#include "messages.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

const char pm_program_name[] = BOXCARVE_NAME;

namespace {

void (*error_cleanup)() = nullptr;
void (*before_message)() = nullptr;
const char* error_context = nullptr;
volatile std::sig_atomic_t line_open = 0;

void report(const char* format, va_list args)
{
    // Standard error is unbuffered: build the whole line and hand it over in
    // one write, so that messages of runs sharing a terminal stay whole.
    static const char prefix[] = BOXCARVE_NAME ": ";
    char line[4096];
    std::size_t n = sizeof prefix - 1;
    std::memcpy(line, prefix, n);
    std::size_t space = sizeof line - n - 1; // one byte stays for the newline
    int body = std::vsnprintf(line + n, space, format, args);
    if (body > 0)
        n += std::min(std::size_t(body), space - 1);
    line[n++] = '\n';
    if (before_message)
        before_message();
    std::fwrite(line, 1, n, stderr);
}

void out_of_memory()
{
    // Taken out first: should the report itself fail for memory, it ends
    // in std::bad_alloc rather than here again.
    std::set_new_handler(nullptr);
    pm_error("Out of memory: the system refused an allocation.");
}

} // namespace

void pm_catch_out_of_memory()
{
    std::set_new_handler(out_of_memory);
}

void pm_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    if (error_context)
        pm_message("%s", error_context);
    // Taken out before it runs, so that a failure inside it cannot run it again.
    if (void (*cleanup)() = std::exchange(error_cleanup, nullptr))
        cleanup();
#ifdef BOXCARVE_FUZZING
    throw pm_fuzz_abort{};
#else
    std::exit(1);
#endif
}

void pm_error_context(const char* sentence)
{
    error_context = sentence;
}

void pm_on_error(void (*cleanup)())
{
    error_cleanup = cleanup;
}

void pm_on_message(void (*before)())
{
    before_message = before;
}

void pm_set_line_open(bool open)
{
    line_open = open;
}

bool pm_line_open()
{
    return line_open != 0;
}

void pm_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
}

std::string pm_format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
