// PNM syntax shared by the header and the plain rows: white space and comments.
#pragma once

#include <cstdint>
#include <string>

#include "streams.h"

// The format's white space: blank, TAB, CR and LF, nothing else.
inline bool pnm_is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool pnm_is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Consumes white space and comments ('#' to the end of the line) and returns
// the next byte after them, consumed, or -1 at the end of the file.
inline int pnm_skip_blanks(pm_stream* s)
{
    for (;;) {
        int c = pm_getc(s);
        if (c == '#') {
            do
                c = pm_getc(s);
            while (c >= 0 && c != '\n' && c != '\r');
        }
        if (!pnm_is_space(c))
            return c;
    }
}

// A decimal number as written: its value, which saturates above anything a
// header or a sample may hold, and its digits for messages (cut short after
// forty).
struct pnm_number {
    std::uint64_t value = 0;
    std::string digits;
};

// Reads the digits that start with c, a digit already consumed, and leaves
// the byte after them unread.
inline pnm_number pnm_read_number(pm_stream* s, int c)
{
    pnm_number n;
    for (; pnm_is_digit(c); c = pm_getc(s)) {
        if (n.value < (std::uint64_t(1) << 40))
            n.value = n.value * 10 + std::uint64_t(c - '0');
        if (n.digits.size() < 40)
            n.digits += char(c);
        else if (n.digits.size() == 40)
            n.digits += "...";
    }
    if (c >= 0)
        pm_ungetc(s);
    return n;
}
