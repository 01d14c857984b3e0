// PNG in a build without libpng: a PNG input or output is refused, before
// anything is written. Only the first procedures can be reached; the rest
// need a reading or a writing that never begins.
#include <string>

#include "messages.h"
#include "png_codec.h"

namespace {

[[noreturn]] void no_png(const std::string& what)
{
    pm_error("%s, but this build of %s reads and writes PNM and PAM images only: it was built "
             "without libpng.",
             what.c_str(), pm_program_name);
}

} // namespace

png_reading* png_read_start(pm_stream* s, image_info*, bool)
{
    no_png(s->name + " is a PNG image");
}

png_writing* png_write_start(pm_stream* out, int, int, const png_facts&, int)
{
    no_png(out->name + " is to be a PNG image");
}

void png_write_unfiltered(png_writing*)
{
    no_png("PNG");
}

void png_check_writable(const std::string& what)
{
    no_png(what + " is to be a PNG image");
}

void png_write_free(png_writing*)
{
    no_png("PNG");
}

void png_pnm_view(const png_facts&, image_info*)
{
    no_png("PNG");
}

std::string png_describe(const png_facts&)
{
    no_png("PNG");
}

void png_read_plan(png_reading*, bool, int, int, int, int)
{
    no_png("PNG");
}

const unsigned char* png_read_row(png_reading*, int, std::int64_t*)
{
    no_png("PNG");
}

const std::vector<png_chunk>& png_chunks_after(png_reading*)
{
    no_png("PNG");
}

void png_read_end(png_reading*)
{
    no_png("PNG");
}

void png_read_free(png_reading*)
{
    no_png("PNG");
}

void png_write_row(png_writing*, const unsigned char*)
{
    no_png("PNG");
}

void png_write_end(png_writing*, const std::vector<png_chunk>&)
{
    no_png("PNG");
}

std::vector<std::uint32_t> png_padding_samples(png_facts*, const pm_colour*, const std::string&)
{
    no_png("PNG");
}
