// Options: the option table's records and the parser that fills it.
#include "options.h"

#include <charconv>
#include <cstring>
#include <string>

#include "messages.h"

namespace {

const option_entry* find_option(const option_entry* table, const std::string& name)
{
    for (const option_entry* e = table; e->kind != OPT_END; ++e)
        if (name == e->long_name)
            return e;
    return nullptr;
}

std::int32_t parse_int(const char* option, const char* text)
{
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, err] = std::from_chars(text, end, value);
    if (text == end || err == std::errc::invalid_argument || stop != end)
        pm_error("-%s requires a number, got '%s'.", option, text);
    if (err == std::errc::result_out_of_range || value < INT32_MIN || value > INT32_MAX)
        pm_error("-%s requires a number from -2147483648 to 2147483647, got '%s'.", option, text);
    return std::int32_t(value);
}

bool is_option(const char* arg, const option_mode& mode)
{
    if (arg[0] != '-' || arg[1] == '\0')
        return false;
    return !(mode.negative_numbers_args && arg[1] >= '0' && arg[1] <= '9');
}

} // namespace

void optParseOptions2(int* argc, char** argv, option_mode mode, unsigned long)
{
    int kept = 1;
    int i = 1;
    for (; i < *argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (!is_option(arg, mode)) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* body = arg + (arg[1] == '-' ? 2 : 1);
        const char* equals = std::strchr(body, '=');
        std::string name = equals ? std::string(body, equals) : std::string(body);
        const option_entry* e = find_option(mode.table, name);
        if (!e)
            pm_error("Unknown option '%s'.", arg);
        const char* value = equals ? equals + 1 : nullptr;
        if (e->kind == OPT_FLAG) {
            if (value)
                pm_error("-%s takes no value, got '%s'.", e->long_name, arg);
            *static_cast<bool*>(e->destination) = true;
            continue;
        }
        if (!value) {
            if (i + 1 == *argc && e->kind == OPT_STRING)
                pm_error("-%s requires a value, got nothing.", e->long_name);
            else if (i + 1 == *argc)
                pm_error("-%s requires a number, got nothing.", e->long_name);
            value = argv[++i];
        }
        // The value points into argv, which lives as long as the program.
        if (e->kind == OPT_STRING)
            *static_cast<const char**>(e->destination) = value;
        else
            *static_cast<std::optional<std::int32_t>*>(e->destination) =
                parse_int(e->long_name, value);
    }
    for (; i < *argc; ++i)
        argv[kept++] = argv[i];
    argv[kept] = nullptr;
    *argc = kept;
}
