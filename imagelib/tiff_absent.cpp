// TIFF in a build without libtiff: a TIFF input or output is refused,
// before anything is written. A TIFF is still told by its signature, so
// that the refusal names it; the rest needs a reading or a writing that
// never begins.
#include <cstring>
#include <string>

#include "messages.h"
#include "tiff_codec.h"

namespace {

[[noreturn]] void no_tiff(const std::string& what)
{
    pm_error("%s, but this build of %s reads and writes no TIFF: it was built without libtiff.",
             what.c_str(), pm_program_name);
}

} // namespace

bool tiff_signature_at(const unsigned char* bytes)
{
    return std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0 ||
           std::memcmp(bytes, "II+\0", 4) == 0 || std::memcmp(bytes, "MM\0+", 4) == 0;
}

tiff_reading* tiff_read_start(pm_stream* s, image_info*, bool)
{
    no_tiff(s->name + " is a TIFF image");
}

void tiff_check_writable(const std::string& what)
{
    no_tiff(what + " is to be a TIFF image");
}

bool tiff_encodes(int)
{
    return false;
}

bool tiff_is_open(const pm_stream*)
{
    return false;
}

bool tiff_next_page(pm_stream*)
{
    return false;
}

void tiff_read_close(pm_stream*) {}

void tiff_write_close(pm_stream*) {}

void tiff_pnm_view(const tiff_facts&, image_info*)
{
    no_tiff("TIFF");
}

int tiff_form_depth(const tiff_facts&)
{
    no_tiff("TIFF");
}

std::uint32_t tiff_form_maxval(const tiff_facts&)
{
    no_tiff("TIFF");
}

std::string tiff_describe(const tiff_facts&)
{
    no_tiff("TIFF");
}

std::string tiff_dropped_tags(const tiff_facts&)
{
    no_tiff("TIFF");
}

void tiff_read_plan(tiff_reading*, bool, int, int, int, int)
{
    no_tiff("TIFF");
}

const unsigned char* tiff_read_row(tiff_reading*, int, std::int64_t*)
{
    no_tiff("TIFF");
}

void tiff_read_end(tiff_reading*)
{
    no_tiff("TIFF");
}

tiff_writing* tiff_write_start(pm_stream* out, int, int, const tiff_facts&, int, std::int64_t,
                               std::int64_t, bool)
{
    no_tiff(out->name + " is to be a TIFF image");
}

void tiff_write_row(tiff_writing*, const unsigned char*)
{
    no_tiff("TIFF");
}

void tiff_write_end(tiff_writing*)
{
    no_tiff("TIFF");
}

void tiff_write_free(tiff_writing*)
{
    no_tiff("TIFF");
}

std::vector<std::uint32_t> tiff_padding_samples(const tiff_facts&, const pm_colour*,
                                                const std::string&)
{
    no_tiff("TIFF");
}
