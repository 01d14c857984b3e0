// Where the output images of a run go: standard output, one file, or a file
// for every tile; and the grid of images that the row loop writes.
#pragma once

#include <cstdint>
#include <vector>

#include "../imagelib/pnm_header.h"
#include "../imagelib/streams.h"
#include "cut_grid.h"
#include "cut_request.h"

struct cut_output {
    const cut_request* req = nullptr;
    std::int64_t image = 0; // the image's number in the input, from 0
    cut_rectangle rect{};   // the rectangle, which names a single cut's file
    tile_grid tiles;        // with -tile: the tiles, which name their files
};

// The grid of output images for the rectangle of this image: the single
// cut, or its tiles. With files, makes sure before any is created that
// their names differ, their directories can be written, the process may
// hold as many open as a pass needs, and the cut's or the first band's
// names lead to no directory and not to the input; never returns when not.
cut_grid plan_output(cut_output* o, const image_info& image);

// Where the images of a band go: one stream for each column piece, opened
// (and counted in the progress) when the loop reaches the band, once all
// of the band's names are checked as plan_output checks the first band's,
// and finished when it has written the band's last row.
void open_band(cut_output* o, std::size_t band, std::vector<pm_stream*>* streams);
void finish_band(cut_output* o, std::size_t band, std::vector<pm_stream*>* streams);

// Tells the progress report how far the loop has come.
void note_rows_done(cut_output* o, std::int64_t done);
