// Options: the option table's records and the parser that fills it.
#pragma once

#include <cstdint>
#include <optional>

// Kinds of option: the table's last row has kind 0.
constexpr int OPT_END = 0;
constexpr int OPT_FLAG = 1; // destination is a bool, set when the option is given
constexpr int OPT_INT = 3;  // destination is a std::optional<std::int32_t>, set to the value given
constexpr int OPT_STRING = 5; // destination is a const char*, set to the argument itself

struct option_entry {
    const char* name; // written -name, --name, -name=VALUE or --name=VALUE
    int kind;
    void* destination;
    const char* what; // a string option's value, for messages: "a size such as 256"
};

// Sets the destination of every option of table (which ends with an
// OPT_END row) given, and leaves argv holding the program name and the
// other arguments in their order, *argc their number. "--" ends the
// options; an argument of '-' and a digit, such as "-5", is no option.
// Never returns on an unknown option, which it answers with the nearest
// known one where one is close, or on a bad value; the next argument is
// refused as a string option's value when it is itself an option of the
// table, whose value was most likely forgotten.
void optParseOptions2(int* argc, char** argv, const option_entry* table);
