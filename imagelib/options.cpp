// Options: the option table's records and the parser that fills it.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"

namespace {

const option_entry* find_option(const option_entry* table, const std::string& name)
{
    for (const option_entry* e = table; e->kind != OPT_END; ++e)
        if (name == e->name)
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

// '-' and more, but not a negative number such as "-5": the positional
// form takes those as edges.
bool is_option(const char* arg)
{
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

// The name in an option argument: after one or two hyphens, up to any '='.
std::string option_name(const char* arg)
{
    const char* body = arg + (arg[1] == '-' ? 2 : 1);
    const char* equals = std::strchr(body, '=');
    return equals ? std::string(body, equals) : std::string(body);
}

// How many characters put in, taken out, changed or swapped with their
// neighbour turn a into b: the measure of a slip of the fingers.
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t changed = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, changed});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The option an unknown name most likely meant: one slip away, or two from
// a name of six letters or more; nullptr when none is as close.
const option_entry* nearest_option(const option_entry* table, const std::string& name)
{
    const option_entry* nearest = nullptr;
    std::size_t nearest_distance = 0;
    for (const option_entry* e = table; e->kind != OPT_END; ++e) {
        std::size_t d = edit_distance(name, e->name);
        std::size_t slips = std::strlen(e->name) >= 6 ? 2 : 1;
        if (d <= slips && (!nearest || d < nearest_distance)) {
            nearest = e;
            nearest_distance = d;
        }
    }
    return nearest;
}

[[noreturn]] void unknown_option(const char* arg, const std::string& name,
                                 const option_entry* table)
{
    if (const option_entry* e = nearest_option(table, name))
        pm_error("Unknown option '%s'; did you mean %s%s? -help lists every option.", arg,
                 arg[1] == '-' ? "--" : "-", e->name);
    pm_error("Unknown option '%s'; -help lists every option.", arg);
}

} // namespace

void optParseOptions2(int* argc, char** argv, const option_entry* table)
{
    int kept = 1;
    int i = 1;
    for (; i < *argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (!is_option(arg)) {
            argv[kept++] = argv[i];
            continue;
        }
        const std::string name = option_name(arg);
        const option_entry* e = find_option(table, name);
        if (!e)
            unknown_option(arg, name, table);
        const char* equals = std::strchr(arg, '=');
        const char* value = equals ? equals + 1 : nullptr;
        if (e->kind == OPT_FLAG) {
            if (value)
                pm_error("-%s takes no value, got '%s'.", e->name, arg);
            *static_cast<bool*>(e->destination) = true;
            continue;
        }
        if (!value) {
            if (i + 1 == *argc && e->kind == OPT_STRING)
                pm_error("-%s requires a value, got nothing.", e->name);
            else if (i + 1 == *argc)
                pm_error("-%s requires a number, got nothing.", e->name);
            value = argv[++i];
            if (e->kind == OPT_STRING && is_option(value) && find_option(table, option_name(value)))
                pm_error("-%s needs %s, not '%s'.", e->name, e->what, value);
        }
        // The value points into argv, which lives as long as the program.
        if (e->kind == OPT_STRING)
            *static_cast<const char**>(e->destination) = value;
        else
            *static_cast<std::optional<std::int32_t>*>(e->destination) = parse_int(e->name, value);
    }
    for (; i < *argc; ++i)
        argv[kept++] = argv[i];
    argv[kept] = nullptr;
    *argc = kept;
}
