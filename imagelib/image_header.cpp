// Headers of every format: which one a stream holds, told by its first
// bytes, what follows an image, and the names by which formats are asked
// for.
#include "image_header.h"

#include <cctype>

#include "pam_header.h"
#include "pnm_header.h"
#include "jpeg_codec.h"
#include "tiff_codec.h"

int image_file_format(pm_stream* s)
{
    // Two bytes tell PNG's signature from the PNM family's "P" and digit,
    // three JPEG's, four TIFF's; a short or strange file is left to the PNM
    // reader's messages.
    const unsigned char* first = pm_need(s, 4);
    if (first && tiff_signature_at(first))
        return TIFF_FORMAT;
    if (!first)
        first = pm_need(s, 3);
    if (first && jpeg_signature_at(first))
        return JPEG_FORMAT;
    if (!first)
        first = pm_need(s, 2);
    if (first && first[0] == 0x89 && first[1] == 'P')
        return PNG_FORMAT;
    // A JPEG's SOI alone is a JPEG cut short, for its reader to say so.
    if (first && first[0] == 0xFF && first[1] == 0xD8 && !pm_need(s, 3))
        return JPEG_FORMAT;
    return 0;
}

bool image_next(pm_stream* s)
{
    // A TIFF file takes the rest of the stream: what follows its page is
    // its next page, if any.
    if (tiff_is_open(s))
        return tiff_next_page(s);
    return pnm_next_image(s);
}

void image_write_header(pm_stream* s, const image_info& image, int cols, int rows)
{
    pnm_write_header(s, image, cols, rows);
}

int image_format_named(const std::string& name)
{
    std::string lower;
    for (const char c : name)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "pbm")
        return RPBM_FORMAT;
    if (lower == "pgm")
        return RPGM_FORMAT;
    if (lower == "ppm")
        return RPPM_FORMAT;
    if (lower == "pnm")
        return PNM_EXACT_FORMAT;
    if (lower == "pam")
        return PAM_FORMAT;
    if (lower == "png")
        return PNG_FORMAT;
    if (lower == "tiff" || lower == "tif")
        return TIFF_FORMAT;
    if (lower == "jpeg" || lower == "jpg")
        return JPEG_FORMAT;
    return 0;
}

int image_format_of_name(const std::string& file_name)
{
    const std::size_t dot = file_name.find_last_of('.');
    if (dot == std::string::npos || file_name.find_first_of("/\\", dot) != std::string::npos)
        return 0;
    return image_format_named(file_name.substr(dot + 1));
}

const char* image_format_title(int format)
{
    switch (format) {
    case PBM_FORMAT:
    case RPBM_FORMAT:
        return "PBM";
    case PGM_FORMAT:
    case RPGM_FORMAT:
        return "PGM";
    case PPM_FORMAT:
    case RPPM_FORMAT:
        return "PPM";
    case PAM_FORMAT:
        return "PAM";
    case PNG_FORMAT:
        return "PNG";
    case TIFF_FORMAT:
        return "TIFF";
    case JPEG_FORMAT:
        return "JPEG";
    default:
        return "PNM";
    }
}
