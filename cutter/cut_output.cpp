// Where the output images of a run go: standard output, or files.
#include "cut_output.h"

void open_band(cut_output*, std::size_t, std::vector<pm_stream*>* streams)
{
    streams->assign(1, pm_stdout());
}

void finish_band(cut_output*, std::size_t, std::vector<pm_stream*>* streams)
{
    streams->clear();
}

void note_rows_done(cut_output*, std::int64_t, std::int64_t) {}
