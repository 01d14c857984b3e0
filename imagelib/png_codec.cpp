// PNG through libpng: the facts of a PNG image, its rows as PNM and PAM
// rows, and writing an image of rows.
#include "png_codec.h"

#include <cstring>

bool png_signature_at(const unsigned char* bytes)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return std::memcmp(bytes, signature, sizeof signature) == 0;
}
