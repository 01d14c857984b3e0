// Halving rows: each pixel of a row of the level below a pyramid's level
// is the exact integer mean of a 2 x 2 block of the level above.
#pragma once

#include <cstdint>

#include "raw_rows.h"

// How rows of the level above (from) become a row of the level below (to):
// samples a pixel, the last of them an opacity where alpha is true. A
// bitmap above gives gray of maxval 255 below, one byte a sample; any
// other layout stays as it is.
struct shrink_form {
    raw_layout from;
    raw_layout to;
    int samples = 1;
    bool alpha = false;
};

// The form for rows of the layout from, of samples a pixel (1 for a
// bitmap), the last an opacity where alpha is true.
shrink_form shrink_form_of(const raw_layout& from, int samples, bool alpha);

// Writes to out the ceil(cols / 2) pixels that the rows upper and lower of
// cols pixels each make: each sample (a + b + c + d + 2) / 4 of its block;
// with alpha each colour sample (2 Σ c·a + Σ a) / (2 Σ a), the alpha-weighted
// mean rounded half up, or 0 where the block is wholly transparent. A
// bitmap's white counts as 255, its black as 0, so that a block's gray is
// its share of white times 255, rounded half up. An odd last column is
// taken twice; for an odd last row pass the same row as upper and lower.
void shrink_row(const shrink_form& f, const unsigned char* upper, const unsigned char* lower,
                std::int64_t cols, unsigned char* out);
