// A stand-in for the writing half of the TIFF codec, which is written on
// its own branch: this branch's build links with it and writes no TIFF.
#include <string>

#include "messages.h"
#include "tiff_codec.h"

namespace {

[[noreturn]] void no_writing(const std::string& what)
{
    pm_error("%s, but this build writes no TIFF yet.", what.c_str());
}

} // namespace

void tiff_check_writable(const std::string& what)
{
    no_writing(what + " is to be a TIFF image");
}

bool tiff_encodes(int)
{
    return false;
}

tiff_writing* tiff_write_start(pm_stream* out, int, int, const tiff_facts&, int, std::int64_t,
                               std::int64_t, bool)
{
    no_writing(out->name + " is to be a TIFF image");
}

void tiff_write_row(tiff_writing*, const unsigned char*)
{
    no_writing("TIFF");
}

void tiff_write_end(tiff_writing*)
{
    no_writing("TIFF");
}

void tiff_write_free(tiff_writing*)
{
    no_writing("TIFF");
}

void tiff_write_close(pm_stream*) {}
