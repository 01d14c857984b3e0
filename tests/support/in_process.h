// The cut of one image through the library, in the test's own process, for
// the sweeps that cut thousands of inputs.
#pragma once

#include <string>
#include <vector>

#include "run_tool.h"

// What boxcarve with args gives for its one image on standard input, input
// as a regular file or fed through a pipe: the request read, the
// rectangle resolved, checked, reported and written, as the tool does. A
// failure ends the cut with the tool's message and status 1, not the test.
run_result cut_with_input(const std::vector<std::string>& args, const std::string& input);
run_result cut_through_pipe(const std::vector<std::string>& args, const std::string& input);
