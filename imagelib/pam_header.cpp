// PAM (P7) headers: the fields, the tuple types, and reading and writing the header.
//
// After the magic "P7" and its line end the header is a run of lines, each
// ended by LF: "WIDTH n", "HEIGHT n", "DEPTH n", "MAXVAL n", "TUPLTYPE text"
// (any number of them), comments ('#' to the LF, any bytes in between) and
// blank lines, in any order, and last "ENDHDR". The raster starts right
// after ENDHDR's LF. A CR before LF, like blanks and TABs, is white space
// within a line.
//
// Tuple types this reader knows, and the depth each needs: BLACKANDWHITE 1,
// GRAYSCALE 1, RGB 3, and each with "_ALPHA" one more. A known type with any
// other depth is refused, a larger depth too: extra planes would have no
// stated meaning, and padding could not know where the alpha plane is. Other
// types are kept as written and say nothing about the depth.
// BLACKANDWHITE(_ALPHA) needs maxval 1: its white is 1, so a larger maxval
// would leave the samples between without meaning.
#include "pam_header.h"

#include <cstdio>
#include <string_view>

#include "messages.h"
#include "pnm_syntax.h"

namespace {

constexpr std::string_view alpha_suffix = "_ALPHA";

// White space within a line; LF ends the line.
bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Consumes blanks and returns the byte after them, consumed, or -1.
int skip_blanks(pm_stream* s)
{
    int c;
    do
        c = pm_getc(s);
    while (is_blank(c));
    return c;
}

// Consumes a comment's bytes up to and including its LF.
void skip_comment(pm_stream* s)
{
    int c;
    do
        c = pm_getc(s);
    while (c >= 0 && c != '\n');
}

// The first word of a line, starting with c (consumed), as a message shows
// it: bytes outside printable ASCII as \xNN, cut short after forty. Leaves
// the byte after the word unread. *whole is false when it was cut short.
std::string read_keyword(pm_stream* s, int c, bool* whole)
{
    std::string word;
    std::size_t length = 0;
    for (; c >= 0 && c != '\n' && !is_blank(c); c = pm_getc(s), ++length) {
        if (length >= 40)
            continue;
        if (c > ' ' && c < 0x7f) {
            word += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            word += hex;
        }
    }
    if (c >= 0)
        pm_ungetc(s);
    *whole = length <= 40;
    if (!*whole)
        word += "...";
    return word;
}

// One numeric field: its keyword, its name in messages and its bounds.
struct field {
    const char* keyword;
    const char* name;
    std::uint64_t highest;
    bool own_limit = false; // highest is this reader's limit, not the format's
    bool seen = false;
    std::uint32_t value = 0;
};

// Reads a field's number and the rest of its line.
void read_field(pm_stream* s, field* f)
{
    if (f->seen)
        pm_error("The header of %s has a second %s line.", s->name.c_str(), f->keyword);
    f->seen = true;
    int c = skip_blanks(s);
    if (c < 0 || c == '\n')
        pm_error("The %s line in the header of %s has no number.", f->keyword, s->name.c_str());
    if (!pnm_is_digit(c))
        pm_error("The %s in the header of %s is not a number.", f->name, s->name.c_str());
    pnm_number n = pnm_read_number(s, c);
    if (n.value < 1 || n.value > f->highest) {
        if (f->own_limit && n.value > f->highest)
            pm_error("The %s in the header of %s is %s; %s reads at most %d planes.", f->name,
                     s->name.c_str(), n.digits.c_str(), pm_program_name, pam_max_depth);
        pm_error("The %s in the header of %s is %s; it must be from 1 to %llu.", f->name,
                 s->name.c_str(), n.digits.c_str(), static_cast<unsigned long long>(f->highest));
    }
    f->value = std::uint32_t(n.value);
    c = skip_blanks(s);
    if (c >= 0 && c != '\n')
        pm_error("The %s line in the header of %s has more after the number %s.", f->keyword,
                 s->name.c_str(), n.digits.c_str());
}

// Appends a TUPLTYPE line's text, less the blanks around it, to the type.
void read_tupltype(pm_stream* s, std::string* type)
{
    std::string text;
    std::size_t joined = type->empty() ? 0 : type->size() + 1;
    for (int c = skip_blanks(s); c >= 0 && c != '\n'; c = pm_getc(s)) {
        if (joined + text.size() + 1 > pam_max_tupltype)
            pm_error("The TUPLTYPE lines in the header of %s hold more than %zu bytes.",
                     s->name.c_str(), pam_max_tupltype);
        text += char(c);
    }
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.back())))
        text.pop_back();
    if (text.empty())
        return;
    if (!type->empty())
        *type += ' ';
    *type += text;
}

// The rest of the ENDHDR line, through its LF.
void read_header_end(pm_stream* s)
{
    int c = skip_blanks(s);
    if (c < 0)
        pm_error("The header of %s ends at ENDHDR without a line end, before the image data.",
                 s->name.c_str());
    if (c != '\n')
        pm_error("The ENDHDR line in the header of %s has more after ENDHDR.", s->name.c_str());
}

// The rest of the magic number's line: blanks, then LF.
void read_magic_line_end(pm_stream* s)
{
    int c = pm_getc(s);
    if (c < 0)
        pm_error("The header of %s ends before ENDHDR.", s->name.c_str());
    if (!pnm_is_space(c))
        pm_error("The magic number P7 in the header of %s is not followed by white space.",
                 s->name.c_str());
    if (c != '\n')
        c = skip_blanks(s);
    if (c >= 0 && c != '\n')
        pm_error("The magic number P7 in the header of %s is not on a line of its own.",
                 s->name.c_str());
}

// The depth a known tuple type needs, or 0 for a type this reader does not know.
int known_depth(const std::string& type)
{
    pam_planes planes = pam_colour_planes(type);
    if (planes == pam_planes::other)
        return 0;
    return (planes == pam_planes::rgb ? 3 : 1) + (pam_has_alpha(type) ? 1 : 0);
}

void check_tuple_type(const pm_stream* s, const pam_header& h)
{
    int needed = known_depth(h.tupltype);
    if (needed != 0 && needed != h.depth)
        pm_error("The tuple type %s in the header of %s needs a depth of %d, but the depth is %d.",
                 h.tupltype.c_str(), s->name.c_str(), needed, h.depth);
    if (pam_colour_planes(h.tupltype) == pam_planes::bitmap && h.maxval != 1)
        pm_error("The tuple type %s in the header of %s needs a maxval of 1, but the maxval is %u.",
                 h.tupltype.c_str(), s->name.c_str(), h.maxval);
}

} // namespace

void pam_read_header(pm_stream* s, pam_header* h)
{
    read_magic_line_end(s);
    field width{"WIDTH", "width", 2147483647};
    field height{"HEIGHT", "height", 2147483647};
    field depth{"DEPTH", "depth", pam_max_depth, true};
    field maxval{"MAXVAL", "maxval", 65535};
    field* fields[] = {&width, &height, &depth, &maxval};
    h->tupltype.clear();
    for (;;) {
        int c = skip_blanks(s);
        if (c < 0)
            pm_error("The header of %s ends before ENDHDR.", s->name.c_str());
        if (c == '\n')
            continue;
        if (c == '#') {
            skip_comment(s);
            continue;
        }
        bool whole = false;
        std::string keyword = read_keyword(s, c, &whole);
        if (whole && keyword == "ENDHDR") {
            read_header_end(s);
            break;
        }
        if (whole && keyword == "TUPLTYPE") {
            read_tupltype(s, &h->tupltype);
            continue;
        }
        field* known = nullptr;
        for (field* f : fields)
            if (whole && keyword == f->keyword)
                known = f;
        if (!known)
            pm_error("The header of %s has an unknown line '%s'; a PAM header holds WIDTH, "
                     "HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR.",
                     s->name.c_str(), keyword.c_str());
        read_field(s, known);
    }
    for (const field* f : fields)
        if (!f->seen)
            pm_error("The header of %s has no %s line.", s->name.c_str(), f->keyword);
    h->cols = int(width.value);
    h->rows = int(height.value);
    h->depth = int(depth.value);
    h->maxval = maxval.value;
    check_tuple_type(s, *h);
    s->row = 0;
}

void pam_write_header(pm_stream* s, const pam_header& h)
{
    char fields[128];
    int n = std::snprintf(fields, sizeof fields, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\n",
                          h.cols, h.rows, h.depth, h.maxval);
    std::string header(fields, std::size_t(n));
    if (!h.tupltype.empty())
        header += "TUPLTYPE " + h.tupltype + "\n";
    header += "ENDHDR\n";
    pm_write(s, header.data(), header.size());
}

bool pam_has_alpha(const std::string& tupltype)
{
    return tupltype.size() >= alpha_suffix.size() &&
           tupltype.compare(tupltype.size() - alpha_suffix.size(), alpha_suffix.size(),
                            alpha_suffix) == 0;
}

pam_planes pam_colour_planes(const std::string& tupltype)
{
    std::string base = pam_has_alpha(tupltype)
                           ? tupltype.substr(0, tupltype.size() - alpha_suffix.size())
                           : tupltype;
    if (base == "BLACKANDWHITE")
        return pam_planes::bitmap;
    if (base == "GRAYSCALE")
        return pam_planes::gray;
    if (base == "RGB")
        return pam_planes::rgb;
    return pam_planes::other;
}
