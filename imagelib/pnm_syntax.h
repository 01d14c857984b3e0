// PNM syntax shared by the header and the plain rows: white space and comments.
#pragma once

#include "streams.h"

// The format's white space: blank, TAB, CR and LF, nothing else.
inline bool pnm_is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool pnm_is_digit(int c) { return c >= '0' && c <= '9'; }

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
