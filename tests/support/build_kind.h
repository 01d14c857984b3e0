// The kind of build the tests run in, for the cases that cannot run the
// same way in every one.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BOXCARVE_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOXCARVE_ADDRESS_SANITIZED 1
#endif
#endif

// AddressSanitizer reserves far more address space than a limit on memory
// would leave, and its operator new ends the process itself when it cannot
// allocate, without calling the new handler.
#ifdef BOXCARVE_ADDRESS_SANITIZED
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif

// qemu-user keeps the limit on address space to itself: the guest's whole
// address space is reserved up front.
#ifdef BOXCARVE_EMULATOR
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif
