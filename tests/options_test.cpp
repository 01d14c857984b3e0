// The option parser called directly: string values next to numbers and flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../imagelib/options.h"
#include "support/death_style.h"
#include "support/exact_message.h"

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
        {"output", OPT_STRING, &output, "a file name"},
        {"left", OPT_INT, &p.left, nullptr},
        {"pad", OPT_FLAG, &p.pad, nullptr},
        {"padcolor", OPT_STRING, &output, "a colour"},
        {nullptr, OPT_END, nullptr, nullptr},
    };
    args.insert(args.begin(), "boxcarve");
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    optParseOptions2(&argc, argv.data(), table);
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
    // The next argument is the value, whatever it looks like, unless it is
    // an option of the table; after '=' even then.
    {{"-output", "-", "-"}, "-", {"-"}},
    {{"-output", "--"}, "--", {}},
    {{"-output", "-nope"}, "-nope", {}},
    {{"-output", "-5.ppm"}, "-5.ppm", {}},
    {{"-output=-pad"}, "-pad", {}},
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

// A string option followed by another option of the table: its value was
// forgotten, and the other option is not taken for it.
TEST(StringOptionDeathTest, AnotherOptionInPlaceOfTheValueIsAForgottenValue)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-output", "-pad", "in.pgm"}, "-output needs a file name, not '-pad'."},
        {{"-output", "--left=3"}, "-output needs a file name, not '--left=3'."},
        {{"--padcolor", "-output", "x"}, "-padcolor needs a colour, not '-output'."},
        {{"-left", "-pad"}, "-left requires a number, got '-pad'."},
    };
    use_death_test_style();
    for (const auto& c : cases)
        EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), exact_message(c.message))
            << c.args[0];
}

// An unknown option is answered with the nearest one where a slip of the
// fingers or two would explain it, and always with where to look.
TEST(UnknownOptionDeathTest, SuggestsTheNearestOptionAndPointsToHelp)
{
    const struct {
        const char* arg;
        const char* suggestion; // nullptr: none is near
    } cases[] = {
        {"-padcolour", "-padcolor"}, // one put in
        {"--padcolour=red", "--padcolor"},
        {"-otuput", "-output"}, // two swapped
        {"-outptu", "-output"},
        {"-Left", "-left"},           // one changed
        {"-lft", "-left"},            // one taken out
        {"-paddcolour", "-padcolor"}, // two in a long name
        {"-pda", "-pad"},
        {"-lefty", "-left"},
        {"-nope", nullptr}, // two from "top", a short name
        {"-colour", nullptr},
        {"-x", nullptr},
        {"-outputs=1", "-output"},
    };
    use_death_test_style();
    for (const auto& c : cases) {
        std::string expected = "Unknown option '" + std::string(c.arg) + "'; ";
        if (c.suggestion)
            expected += "did you mean " + std::string(c.suggestion) + "? ";
        expected += "-help lists every option.";
        EXPECT_EXIT(parse({c.arg}), testing::ExitedWithCode(1), exact_message(expected)) << c.arg;
    }
}

} // namespace
