// A program for the platform tests: it installs the library's signal cleanup and raises a signal.
//
// usage: signal_probe FILE INT|TERM|HUP
// The cleanup removes FILE; the process then ends as the signal would end it.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

const char* doomed = nullptr;

// Returns, so that the signal then ends the process.
void remove_doomed(int)
{
    pm_remove(doomed);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    doomed = argv[1];
    if (pm_install_signal_cleanup(remove_doomed) != 0)
        return 2;
    int sig = std::strcmp(argv[2], "INT") == 0 ? SIGINT : SIGTERM;
#ifdef SIGHUP
    if (std::strcmp(argv[2], "HUP") == 0)
        sig = SIGHUP;
#endif
    std::raise(sig);
    return 0; // not reached: the signal ends the process
}
