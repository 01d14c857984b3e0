// PNM headers: the six format codes, and reading and writing the header.
//
// A header is the magic number (P1 to P6), then width, height and, but for
// a bitmap, maxval, as decimal numbers. White space (blank, TAB, CR, LF) and
// comments ('#' to the end of the line) separate them. In the raw formats a
// single white-space byte ends the header and the samples follow at once.
#include "pnm_header.h"

#include <cstdio>

#include "messages.h"
#include "pam_header.h"
#include "pnm_syntax.h"

namespace {

pnm_number read_number(pm_stream* s, const char* what)
{
    int c = pnm_skip_blanks(s);
    if (c < 0)
        pm_error("The header of %s ends before the %s.", s->name.c_str(), what);
    if (!pnm_is_digit(c))
        pm_error("The %s in the header of %s is not a number.", what, s->name.c_str());
    return pnm_read_number(s, c);
}

std::uint32_t read_bounded(pm_stream* s, const char* what, std::uint64_t highest)
{
    pnm_number n = read_number(s, what);
    if (n.value < 1 || n.value > highest)
        pm_error("The %s in the header of %s is %s; it must be from 1 to %llu.", what,
                 s->name.c_str(), n.digits.c_str(), static_cast<unsigned long long>(highest));
    return std::uint32_t(n.value);
}

// The magic number: P1 to P7. PNG's, TIFF's and JPEG's signatures were told apart
// before.
int read_magic(pm_stream* s)
{
    int p = pm_getc(s);
    if (p < 0)
        pm_error("Cannot read %s: it is empty.", s->name.c_str());
    int digit = pm_getc(s);
    if (p != 'P' || digit < '1' || digit > '7')
        pm_error("Cannot read %s: it is not a PBM, PGM, PPM, PAM, PNG, TIFF or JPEG image "
                 "(those begin with P1 to P7, or with PNG's, TIFF's or JPEG's signature).",
                 s->name.c_str());
    if (digit == '7')
        return PAM_FORMAT;
    int after = pm_getc(s);
    if (!pnm_is_space(after) && after != '#')
        pm_error("The magic number P%c in the header of %s is not followed by white space.", digit,
                 s->name.c_str());
    pm_ungetc(s);
    return p << 8 | digit;
}

// In a raw image exactly one white-space byte separates the header from the
// samples, which may themselves look like white space.
void read_raster_delimiter(pm_stream* s, const char* last)
{
    int c = pm_getc(s);
    if (c < 0)
        pm_error("The header of %s ends after the %s, before the image data.", s->name.c_str(),
                 last);
    if (!pnm_is_space(c))
        pm_error("The %s in the header of %s is not followed by white space.", last,
                 s->name.c_str());
}

// The fields that follow a PNM magic number.
void read_pnm_fields(pm_stream* s, int format, int* cols, int* rows, std::uint32_t* maxval)
{
    *cols = int(read_bounded(s, "width", 2147483647));
    *rows = int(read_bounded(s, "height", 2147483647));
    *maxval = pnm_is_bitmap(format) ? 1 : read_bounded(s, "maxval", 65535);
    if (!pnm_is_plain(format))
        read_raster_delimiter(s, pnm_is_bitmap(format) ? "height" : "maxval");
    s->row = 0;
}

} // namespace

void pnm_read_header(pm_stream* s, image_info* image)
{
    image->format = read_magic(s);
    if (image->format != PAM_FORMAT) {
        read_pnm_fields(s, image->format, &image->cols, &image->rows, &image->maxval);
        image->depth = pnm_channels(image->format);
        image->tupltype.clear();
        image->file = image->format;
        return;
    }
    pam_header h;
    pam_read_header(s, &h);
    *image = image_info{.cols = h.cols,
                        .rows = h.rows,
                        .maxval = h.maxval,
                        .format = PAM_FORMAT,
                        .depth = h.depth,
                        .tupltype = h.tupltype,
                        .file = PAM_FORMAT,
                        .png = {},
                        .tiff = {},
                        .jpeg = {}};
}

bool pnm_next_image(pm_stream* s)
{
    // Between images, as in a header, a comment counts as white space: a
    // plain image's last sample may be followed by one, which a run without
    // -all never reads.
    int c = pnm_skip_blanks(s);
    if (c < 0)
        return false;
    pm_ungetc(s);
    s->row = -1;
    return true;
}

void pnm_write_header(pm_stream* s, const image_info& image, int cols, int rows)
{
    if (image.format == PAM_FORMAT)
        pam_write_header(s, pam_header{cols, rows, image.depth, image.maxval, image.tupltype});
    else
        pnm_write_pnm_header(s, cols, rows, image.maxval, image.format, 0);
}

void pnm_write_pnm_header(pm_stream* s, int cols, int rows, std::uint32_t maxval, int format,
                          int forceplain)
{
    if (forceplain)
        format = pnm_plain_format(format);
    char header[64];
    int n = pnm_is_bitmap(format)
                ? std::snprintf(header, sizeof header, "P%c\n%d %d\n", format & 0xff, cols, rows)
                : std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", format & 0xff, cols,
                                rows, maxval);
    pm_write(s, header, std::size_t(n));
}
