// Start-up: the process made ready, and the library's own arguments handled before the program's.
#include "startup.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "platform.h"
#include "streams.h"

namespace {

[[noreturn]] void print_and_exit(const char* text)
{
    pm_stream* out = pm_stdout();
    pm_write(out, text, std::strlen(text));
    // Closing flushes the text, which may still sit in the stream's buffer; std::exit would not
    // write it.
    pm_close(out);
    std::exit(0);
}

bool is(const char* arg, const char* name)
{
    if (arg[0] != '-')
        return false;
    // Skips one dash or two; a lone "-" leaves an empty body.
    const char* body = arg + (arg[1] == '-' ? 2 : 1);
    return std::strcmp(body, name) == 0;
}

} // namespace

void pnm_init(int* argc, char** argv)
{
    pm_prepare_process(argc, argv);
    pm_catch_out_of_memory();
    // Stops at "--", so a later "-help" is left to the program.
    for (int i = 1; i < *argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (is(argv[i], "help"))
            print_and_exit(pm_program_usage);
        if (is(argv[i], "version"))
            print_and_exit(pm_program_version);
    }
}
