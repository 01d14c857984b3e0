// The cut of one image through the library, in the test's own process, for
// the sweeps that cut thousands of inputs.
#pragma once

#include <string>
#include <vector>

#include "run_tool.h"

// Whether the cuts below run in this process. Where they cannot, they start
// the binary instead and check the same cases, only slower: on Windows,
// whose descriptors the case does not redirect, and under
// AddressSanitizer, whose leak check counts the buffers that a failure
// leaves behind when it unwinds the cut instead of ending the program.
extern const bool cuts_in_process;

// What boxcarve with args gives for its one image on standard input, input
// as a regular file or fed through a pipe: the request read, the
// rectangle resolved, checked, reported and written, as the tool does. A
// failure ends the cut with the tool's message and status 1, not the test.
run_result cut_with_input(const std::vector<std::string>& args, const std::string& input);
run_result cut_through_pipe(const std::vector<std::string>& args, const std::string& input);
