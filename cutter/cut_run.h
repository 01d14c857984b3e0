// A run over the input: the cut of its image, or with -all of every image
// of the stream, each checked, planned and written in turn.
#pragma once

#include "../imagelib/streams.h"
#include "cut_request.h"

// Cuts what req asks of input, which is open and stays so; the progress
// report is started here and left to the caller to finish. Never returns on
// failure.
void cut_run(pm_stream* input, const cut_request& req);
