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
    std::int64_t image = 0;         // the image's number in the input, from 0
    cut_rectangle rect{};           // the rectangle, which names a single cut's file
    tile_grid tiles;                // the output images, which name their files
    named_grids* named = nullptr;   // the grids of the run's earlier images
    // With pages, the one file that every image's page goes into, opened by
    // the first image.
    pm_stream** pages = nullptr;
};

// With files, makes sure before any of this image is created that the
// grid's files can be written: the directory of the first is there and
// writable (of every one, when the template puts them all in one), the
// names fit in it, differ from each other and from those of the earlier
// images, the cut's or the first band's names lead to no directory and not
// to the input, the file system can hold as many files and the process may
// hold as many open as a pass needs. Never returns when not. Then notes the
// grid among the run's named ones.
void check_output(cut_output* o, const cut_grid& grid);

// Where the images of a band go: one stream for each column piece, opened
// (and counted in the progress) when the loop reaches the band, once all
// of the band's names are checked as check_output checks the first band's,
// and finished when it has written the band's last row.
void open_band(cut_output* o, std::int64_t band, std::vector<pm_stream*>* streams);
void finish_band(cut_output* o, std::int64_t band, std::vector<pm_stream*>* streams);

// Ends the file of the pages and puts it in place.
void finish_pages(pm_stream* pages);

// Tells the progress report how far the loop has come.
void note_rows_done(cut_output* o, std::int64_t done);
