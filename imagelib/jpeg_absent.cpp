// JPEG in a build without libjpeg: a JPEG input or output is refused,
// before anything is written. A JPEG is still told by its signature, so
// that the refusal names it; the rest needs a reading or a writing that
// never begins.
#include <string>

#include "jpeg_codec.h"
#include "messages.h"

namespace {

[[noreturn]] void no_jpeg(const std::string& what)
{
    pm_error("%s, but this build of %s reads and writes no JPEG: it was built without libjpeg.",
             what.c_str(), pm_program_name);
}

[[noreturn]] void never_reached(const char* procedure)
{
    pm_error("Internal error: %s was called in a build of %s without libjpeg, which begins no "
             "JPEG reading or writing.",
             procedure, pm_program_name);
}

} // namespace

bool jpeg_signature_at(const unsigned char* bytes)
{
    return bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

jpeg_reading* jpeg_read_start(pm_stream* s, image_info*, bool)
{
    no_jpeg(s->name + " is a JPEG image");
}

void jpeg_check_writable(const std::string& what)
{
    no_jpeg(what + " is to be a JPEG image");
}

jpeg_writing* jpeg_write_start(pm_stream* out, int, int, const jpeg_facts&)
{
    no_jpeg(out->name + " is to be a JPEG image");
}

jpeg_copy_writing* jpeg_copy_write_start(pm_stream* out, const jpeg_reading*, int, int)
{
    no_jpeg(out->name + " is to be a JPEG image");
}

void jpeg_pnm_view(const jpeg_facts&, image_info*)
{
    never_reached("jpeg_pnm_view");
}

std::string jpeg_describe(const jpeg_facts&)
{
    never_reached("jpeg_describe");
}

// No reading or writing ever begins, so there is nothing to free; a
// caller's unwinding may still call these.
void jpeg_read_free(jpeg_reading*) {}

void jpeg_write_free(jpeg_writing*) {}

void jpeg_copy_write_free(jpeg_copy_writing*) {}

void jpeg_read_plan(jpeg_reading*, int, int, int, int)
{
    never_reached("jpeg_read_plan");
}

const unsigned char* jpeg_read_row(jpeg_reading*, int, std::int64_t*)
{
    never_reached("jpeg_read_row");
}

void jpeg_read_end(jpeg_reading*)
{
    never_reached("jpeg_read_end");
}

void jpeg_write_row(jpeg_writing*, const unsigned char*)
{
    never_reached("jpeg_write_row");
}

void jpeg_write_end(jpeg_writing*)
{
    never_reached("jpeg_write_end");
}

jpeg_copy_reading* jpeg_copy_read_start(jpeg_reading*, int, int, int, int)
{
    never_reached("jpeg_copy_read_start");
}

const jpeg_block_row& jpeg_copy_read_row(jpeg_copy_reading*, int)
{
    never_reached("jpeg_copy_read_row");
}

void jpeg_copy_read_end(jpeg_copy_reading*, bool)
{
    never_reached("jpeg_copy_read_end");
}

void jpeg_copy_write_row(jpeg_copy_writing*, const jpeg_block_row&, int)
{
    never_reached("jpeg_copy_write_row");
}

void jpeg_copy_write_end(jpeg_copy_writing*)
{
    never_reached("jpeg_copy_write_end");
}
