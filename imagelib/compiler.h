// Compiler: what differs between compilers and instruction sets, as macros.
//
// New code follows these rules:
//   - give printf-style procedures PM_PRINTF_FORMAT; in their formats %zu
//     and %lld are fine, as mingw builds use the runtime's ISO printf
//     (__USE_MINGW_ANSI_STDIO, set by the build);
//   - mark vectorized loops with PM_TARGET_CLONES, and hand-written AVX2 code
//     with #ifdef PM_HAVE_AVX2_PATHS.
#pragma once

// The format archetype of pm_error and pm_message: mingw's GCC takes plain
// "printf" to mean Microsoft's runtime, which knows neither %zu nor %lld.
#if defined(__MINGW32__)
#define PM_PRINTF_FORMAT(f, a) [[gnu::format(gnu_printf, f, a)]]
#else
#define PM_PRINTF_FORMAT(f, a) [[gnu::format(printf, f, a)]]
#endif

// Hand-written AVX2 loops: x86-64 with a GNU-style compiler, but not a
// baseline build, and not GCC on Windows, which cannot align the stack for
// 32-byte vectors there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(BOXCARVE_BASELINE) &&                     \
    !(defined(_WIN32) && !defined(__clang__))
#define PM_HAVE_AVX2_PATHS 1
#endif

// Loops built for AVX2 and for the baseline, picked when the program loads.
// That needs GCC (clang's clones differ) and a loader with ifunc (glibc on
// Linux); elsewhere the loop is built once, for the baseline.
#if defined(PM_HAVE_AVX2_PATHS) && !defined(__clang__) && defined(__linux__) && defined(__GLIBC__)
#define PM_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PM_TARGET_CLONES
#endif
