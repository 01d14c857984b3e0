// The option parser called directly: string values next to numbers and flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../imagelib/options.h"

namespace {

struct parsed {
    std::string output = "(unset)";
    std::optional<std::int32_t> left;
    bool pad = false;
    std::vector<std::string> rest; // the arguments left after the program name
};

// Runs the parser over args with a table of one option of each kind.
parsed parse(std::vector<std::string> args)
{
    parsed p;
    const char* output = nullptr;
    const option_entry table[] = {
        {0, "output", OPT_STRING, &output, 0},
        {0, "left", OPT_INT, &p.left, 0},
        {0, "pad", OPT_FLAG, &p.pad, 0},
        {0, nullptr, OPT_END, nullptr, 0},
    };
    args.insert(args.begin(), "boxcarve");
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    optParseOptions2(&argc, argv.data(), option_mode{0, 1, table}, 0);
    if (output)
        p.output = output;
    for (int i = 1; i < argc; ++i)
        p.rest.push_back(argv[std::size_t(i)]);
    return p;
}

struct string_case {
    std::vector<std::string> args;
    std::string output;
    std::vector<std::string> rest;
};

const string_case string_cases[] = {
    {{"-output", "t/{n}.ppm"}, "t/{n}.ppm", {}},
    {{"--output", "a b"}, "a b", {}},
    {{"-output=x.ppm", "in.ppm"}, "x.ppm", {"in.ppm"}},
    {{"--output=a=b"}, "a=b", {}},
    {{"-output="}, "", {}},
    // The next argument is the value, whatever it looks like.
    {{"-output", "-pad"}, "-pad", {}},
    {{"-output", "-", "-"}, "-", {"-"}},
    {{"-output", "--"}, "--", {}},
    // The last one given wins, as for numbers.
    {{"-output", "a", "-output", "b"}, "b", {}},
    {{"in.ppm", "--", "-output", "x"}, "(unset)", {"in.ppm", "-output", "x"}},
};

void PrintTo(const string_case& c, std::ostream* os)
{
    for (const std::string& a : c.args)
        *os << " '" << a << "'";
}

class StringOption : public testing::TestWithParam<string_case> {};

TEST_P(StringOption, IsSetToTheArgument)
{
    const string_case& c = GetParam();
    parsed p = parse(c.args);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Table, StringOption, testing::ValuesIn(string_cases));

TEST(StringOption, SitsBesideTheOtherKinds)
{
    parsed p = parse({"-left", "-3", "-output", "o.pgm", "-pad", "in.pgm"});
    EXPECT_EQ(p.output, "o.pgm");
    EXPECT_EQ(p.left, -3);
    EXPECT_TRUE(p.pad);
    EXPECT_EQ(p.rest, std::vector<std::string>{"in.pgm"});
}

TEST(StringOptionDeathTest, AMissingValueIsRefusedInItsOwnWords)
{
    EXPECT_EXIT(parse({"-output"}), testing::ExitedWithCode(1),
                "^boxcarve: -output requires a value, got nothing.\n$");
    EXPECT_EXIT(parse({"-pad", "--output"}), testing::ExitedWithCode(1),
                "^boxcarve: -output requires a value, got nothing.\n$");
    // Numbers keep their own message.
    EXPECT_EXIT(parse({"-output", "x", "-left"}), testing::ExitedWithCode(1),
                "^boxcarve: -left requires a number, got nothing.\n$");
}

} // namespace
