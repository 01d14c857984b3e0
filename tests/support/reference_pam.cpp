// A reference PAM (P7) codec for the tests, written apart from the library.
#include "reference_pam.h"

#include <charconv>
#include <map>
#include <stdexcept>

namespace {

[[noreturn]] void refuse(const std::string& why)
{
    // Never returns, so the code after a failed check can rely on that check having held.
    throw std::runtime_error(why);
}

bool blank(char c)
{
    // A carriage return counts as blank, so header lines ending in CR LF read like those ending in
    // LF alone.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& s)
{
    std::size_t first = 0, last = s.size();
    // Both loops stop where first meets last, so a string of blanks gives an empty one.
    while (first < last && blank(s[first]))
        ++first;
    while (last > first && blank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

std::uint64_t field_number(const std::string& keyword, const std::string& text,
                           std::uint64_t highest)
{
    std::uint64_t v = 0;
    // On an unsigned target from_chars takes neither sign nor leading blank and reports overflow
    // as an error. The end check turns away trailing text: "12x" stops at the x.
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || text[0] == '+' || text[0] == '-' || err != std::errc() ||
        end != text.data() + text.size())
        refuse(keyword + " is not a plain number: '" + text + "'");
    if (v < 1 || v > highest)
        refuse(keyword + " " + text + " is out of range");
    return v;
}

// The depth a standard tuple type needs, or 0 for any other type.
int standard_depth(const std::string& type)
{
    static const std::map<std::string, int> depths = {
        {"BLACKANDWHITE", 1},       {"GRAYSCALE", 1},       {"RGB", 3},
        {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4},
    };
    auto it = depths.find(type);
    // 0 means that the type puts no condition on the depth.
    return it == depths.end() ? 0 : it->second;
}

// Reads the header into img and returns where the raster starts.
std::size_t decode_header(const std::string& bytes, test_pam* img)
{
    if (bytes.compare(0, 2, "P7") != 0)
        refuse("no P7 magic");
    std::size_t nl = bytes.find('\n');
    // The magic has matched by now, so nl is at least 2 and nl - 2 cannot wrap.
    if (nl == std::string::npos || !trimmed(bytes.substr(2, nl - 2)).empty())
        refuse("the magic is not on a line of its own");
    std::map<std::string, std::uint64_t> fields;
    // Serves as the list of known keywords, of required ones and of their upper bounds. The bound
    // 2147483647 lets the casts to int below keep the value.
    const std::map<std::string, std::uint64_t> highest = {
        {"WIDTH", 2147483647}, {"HEIGHT", 2147483647}, {"DEPTH", 2147483647}, {"MAXVAL", 65535}};
    std::vector<std::string> types;
    // nl moves to the end of the current line in each pass, so the step is right after a continue
    // too.
    for (std::size_t start = nl + 1;; start = nl + 1) {
        nl = bytes.find('\n', start);
        if (nl == std::string::npos)
            refuse("no ENDHDR line");
        std::string line = trimmed(bytes.substr(start, nl - start));
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t gap = 0;
        while (gap < line.size() && !blank(line[gap]))
            ++gap;
        std::string keyword = line.substr(0, gap);
        std::string value = trimmed(line.substr(gap));
        if (keyword == "ENDHDR") {
            if (!value.empty())
                refuse("ENDHDR followed by '" + value + "'");
            // Leaves nl at the newline of the ENDHDR line, which the returned raster position
            // depends on.
            break;
        }
        if (keyword == "TUPLTYPE") {
            // Repeated TUPLTYPE lines are allowed, unlike the numeric fields, and are joined below
            // with single spaces in file order.
            if (!value.empty())
                types.push_back(value);
            continue;
        }
        auto bound = highest.find(keyword);
        if (bound == highest.end())
            refuse("unknown header line '" + keyword + "'");
        // emplace leaves an existing entry alone and returns false in second, which reveals the
        // duplicate.
        if (!fields.emplace(keyword, field_number(keyword, value, bound->second)).second)
            refuse("a second " + keyword + " line");
    }
    for (const auto& [keyword, bound] : highest)
        if (fields.count(keyword) == 0)
            refuse("no " + keyword + " line");
    img->cols = int(fields["WIDTH"]);
    img->rows = int(fields["HEIGHT"]);
    img->depth = int(fields["DEPTH"]);
    img->maxval = std::uint32_t(fields["MAXVAL"]);
    img->tupltype.clear();
    for (const std::string& t : types)
        img->tupltype += (img->tupltype.empty() ? "" : " ") + t;
    int needed = standard_depth(img->tupltype);
    if (needed != 0 && needed != img->depth)
        refuse("tuple type " + img->tupltype + " with depth " + std::to_string(img->depth));
    // rfind from position 0 is a prefix test; needed != 0 narrows it to the two standard types
    // that begin so.
    if (img->tupltype.rfind("BLACKANDWHITE", 0) == 0 && needed != 0 && img->maxval != 1)
        refuse("a black-and-white tuple type with maxval " + std::to_string(img->maxval));
    return nl + 1;
}

} // namespace

std::string encode_pam(const test_pam& img)
{
    std::string s = "P7\nWIDTH " + std::to_string(img.cols) + "\nHEIGHT " +
                    std::to_string(img.rows) + "\nDEPTH " + std::to_string(img.depth) +
                    "\nMAXVAL " + std::to_string(img.maxval) + "\n";
    if (!img.tupltype.empty())
        s += "TUPLTYPE " + img.tupltype + "\n";
    s += "ENDHDR\n";
    for (std::uint32_t v : img.samples) {
        // Above 255 a sample takes two bytes, high byte first.
        if (img.maxval > 255)
            s += char(v >> 8);
        s += char(v & 0xff);
    }
    return s;
}

test_pam decode_pam(const std::string& bytes)
{
    test_pam img;
    std::size_t pos = decode_header(bytes, &img);
    std::size_t width = img.maxval > 255 ? 2 : 1;
    std::size_t tuples = std::size_t(img.cols) * std::size_t(img.rows);
    std::size_t available = (bytes.size() - pos) / width;
    // Dividing avoids a product of tuples and depth that could overflow; depth is at least 1 here.
    // For 3 x 2 pixels of depth 3 in single bytes, 17 bytes give 17 / 3 = 5, less than 6 tuples,
    // and are refused; 18 pass. Bytes beyond the raster are ignored.
    if (tuples > available / std::size_t(img.depth))
        refuse("raster truncated: " + std::to_string(bytes.size() - pos) + " bytes");
    std::size_t n = tuples * std::size_t(img.depth);
    img.samples.reserve(n);
    for (std::size_t i = 0; i < n; ++i, pos += width) {
        // Through unsigned char, so that a byte above 127 isn't sign-extended.
        std::uint32_t v = static_cast<unsigned char>(bytes[pos]);
        if (width == 2)
            v = v << 8 | static_cast<unsigned char>(bytes[pos + 1]);
        if (v > img.maxval)
            refuse("sample " + std::to_string(v) + " above maxval " + std::to_string(img.maxval) +
                   " at sample " + std::to_string(i));
        img.samples.push_back(v);
    }
    return img;
}

test_pam pattern_pam(int cols, int rows, int depth, std::uint32_t maxval,
                     const std::string& tupltype, std::uint32_t seed)
{
    test_pam img;
    img.cols = cols;
    img.rows = rows;
    img.depth = depth;
    img.maxval = maxval;
    img.tupltype = tupltype;
    // Unsigned arithmetic wraps, so a seed gives the same samples on every platform.
    std::uint32_t state = seed * 2654435761u + 7;
    std::size_t n = std::size_t(cols) * std::size_t(rows) * std::size_t(depth);
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so the lowest eight are dropped. With
        // seed 0 and maxval 255, state 7 becomes 1025555898, shifted 4006077, and the first sample
        // is 189.
        img.samples.push_back((state >> 8) % (maxval + 1));
    }
    return img;
}
