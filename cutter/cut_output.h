// Where the output images of a run go: standard output, or files.
#pragma once

#include <cstdint>
#include <vector>

#include "../imagelib/streams.h"
#include "cut_grid.h"

struct cut_output {
    bool to_files = false;
};

// Where the images of a band go: one stream for each column piece, opened
// when the loop reaches the band and finished when it has written the
// band's last row.
void open_band(cut_output* o, std::size_t band, std::vector<pm_stream*>* streams);
void finish_band(cut_output* o, std::size_t band, std::vector<pm_stream*>* streams);
void note_rows_done(cut_output* o, std::int64_t done, std::int64_t total);
