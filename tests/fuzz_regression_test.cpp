// Inputs the fuzzers found faults with, and others that once were
// dangerous, each kept and run again: every one must end with an image and
// status 0, or a message and status 1, never a crash. Reader inputs are
// images for a whole-image cut; run inputs are a line of arguments followed
// by the image on standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

// The inputs of one kind; a folder without any fails the test, as a
// check that nothing could fail would be worth nothing.
std::vector<fs::path> inputs(const char* kind)
{
    std::vector<fs::path> files;
    fs::path dir = fs::path(BOXCARVE_SOURCE_DIR) / "fuzz" / "regressions" / kind;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    EXPECT_FALSE(files.empty()) << dir << " holds no inputs";
    return files;
}

// Some of the inputs declare images of many gigabytes: a run that
// believes them must fail under the limit, not take the machine's memory,
// and one that walks them must not hang the suite.
run_result run_input(const std::vector<std::string>& args, const std::string& image)
{
    return run_tool({.argv = tool_argv(args),
                     .dir = fresh_scratch_dir("fuzz"),
                     .in = input_from::file,
                     .stdin_path = scratch_file("fuzz-input", image),
                     .limits = {.memory = std::uint64_t(1) << 30},
                     .time_limit = std::chrono::seconds(60)});
}

void expect_clean_end(const run_result& r, const fs::path& input)
{
    EXPECT_FALSE(r.timed_out) << input << " ran for a minute";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << input << ": status " << r.status << "\n"
                                                << r.err;
    if (r.status == 1) {
        EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << input << ": " << r.err;
    }
}

TEST(FuzzRegression, ReaderInputsEndCleanly)
{
    for (const fs::path& input : inputs("reader"))
        expect_clean_end(run_input({input.string()}, ""), input);
}

TEST(FuzzRegression, RunInputsEndCleanly)
{
    for (const fs::path& input : inputs("run")) {
        std::string bytes = slurp(input.string());
        std::size_t line_end = bytes.find('\n');
        std::istringstream line(bytes.substr(0, line_end));
        std::vector<std::string> args;
        for (std::string w; line >> w;)
            args.push_back(w);
        std::string image = line_end == std::string::npos ? "" : bytes.substr(line_end + 1);
        expect_clean_end(run_input(args, image), input);
    }
}

} // namespace
