// The style of the death tests: how a case whose library call ends the process is run.
#pragma once

#include <gtest/gtest.h>

// "threadsafe" starts the test program again for each case, which is safe
// whatever threads run. Under qemu-user the program cannot be started from
// inside the emulator (the host runs no foreign binaries by itself), so
// there the case runs in a forked child ("fast"), which the emulator does.
inline void use_death_test_style()
{
#ifdef BOXCARVE_EMULATOR
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}
