// An image's description, whatever file format holds it: its samples as a
// PNM or PAM image would hold them, and the file format's own facts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The format code of a PNG file, beside the PNM and PAM codes of
// pnm_header.h and pam_header.h (the magic number's first two bytes).
constexpr int PNG_FORMAT = 0x89 << 8 | 'P';

// An ancillary chunk of a PNG file, kept to be copied into an edited one.
struct png_chunk {
    std::string type; // four letters
    std::vector<unsigned char> data;
    // Where it stands: before PLTE, between PLTE and the image data, or
    // after the image data. A file without PLTE has its chunks before the
    // data at png_before_palette.
    int place = 0;
};
constexpr int png_before_palette = 0;
constexpr int png_before_data = 1;
constexpr int png_after_data = 2;

// What a PNG image holds beyond the PNM view of its samples.
struct png_facts {
    int colour_type = 0; // 0 gray, 2 RGB, 3 palette, 4 gray and alpha, 6 RGBA
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<unsigned char> palette; // PLTE: red, green, blue, an entry after another
    std::vector<unsigned char> alphas;  // tRNS of a palette image: the first entries' alphas
    bool has_key = false;               // tRNS of a gray or RGB image: the transparent colour
    std::uint16_t key[3] = {0, 0, 0};   // gray in key[0], or red, green, blue
    // The ancillary chunks that an edited copy keeps, in the file's order:
    // those that describe the pixels or hold text, and unknown ones marked
    // safe to copy; none of tIME, tRNS (above) or the chunks that count the
    // image's pixels.
    std::vector<png_chunk> chunks;
};

// The samples a pixel and the maxval of a PNG image's own samples: a
// palette index, or its gray, RGB and alpha channels.
inline int png_form_depth(const png_facts& f)
{
    return f.colour_type == 2 ? 3 : f.colour_type == 4 ? 2 : f.colour_type == 6 ? 4 : 1;
}
inline std::uint32_t png_form_maxval(const png_facts& f)
{
    return (std::uint32_t(1) << f.bit_depth) - 1;
}

// The format code of a TIFF file, classic or BigTIFF, of either byte order.
constexpr int TIFF_FORMAT = 'I' << 8 | 'I';

// A tag of a TIFF file that an edited copy keeps: its number, its TIFF
// field type (2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 12 DOUBLE
// and so on), how many values it holds, and the values as libtiff hands
// them over (in the machine's byte order; a RATIONAL as a float).
struct tiff_tag {
    std::uint32_t tag = 0;
    int type = 0;
    std::uint64_t count = 0;
    std::vector<unsigned char> data;
};

// What a TIFF page holds beyond the PNM view of its samples.
struct tiff_facts {
    bool big_tiff = false;
    bool big_endian = false;
    int compression = 1; // the Compression tag: 1 none, 5 LZW, 8 deflate, ...
    int predictor = 1;   // 1 none, 2 horizontal differencing
    int photometric = 1; // 0 MinIsWhite, 1 MinIsBlack, 2 RGB, 3 palette, 5 separated, 6 YCbCr
    int planar = 1;      // 1 contiguous, 2 separate planes
    int bits = 8;        // a sample
    int samples = 1;     // a pixel, extra samples included
    int extra = 0;       // of which extra samples: 0 or 1, the alpha
    bool associated = false; // the alpha is premultiplied (ExtraSamples 1), else 2
    bool tiled = false;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_length = 0;
    std::uint32_t rows_per_strip = 0;
    // A palette: the ColorMap's red entries, then green, then blue, 2^bits each.
    std::vector<std::uint16_t> colormap;
    // Tags copied into a cut: resolution, ICC profile, XMP, the descriptive
    // text and the GeoTIFF tags, in increasing tag order.
    std::vector<tiff_tag> tags;
    // The numbers of the page's other private tags, which a cut drops.
    std::vector<std::uint32_t> dropped;
};

// The format code of a JPEG file: its SOI marker.
constexpr int JPEG_FORMAT = 0xFF << 8 | 0xD8;

// What a JPEG image holds beyond the PNM view of its samples, and how a
// JPEG output is to be written.
struct jpeg_facts {
    int components = 3;   // 1 gray, 3 YCbCr or RGB, 4 CMYK or YCCK
    // libjpeg's J_COLOR_SPACE of the file: 1 gray, 2 RGB, 3 YCbCr, 4 CMYK, 5 YCCK
    int colour_space = 3;
    bool adobe = false;   // an Adobe APP14 marker: CMYK and YCCK inverted
    int h_samp[4] = {2, 1, 1, 1}; // sampling factors of each component
    int v_samp[4] = {2, 1, 1, 1};
    int block_width = 16; // the iMCU in pixels: 8 x the largest factor
    int block_height = 16;
    bool progressive = false;
    bool arithmetic = false;
    bool multi_scan = false;  // a sequential image of more than one scan
    int restart_interval = 0; // MCUs between restart markers, 0 for none
    int orientation = 0;      // EXIF Orientation, 0 where there is none
    // An output's: re-encoded at quality 1 to 100, or (0) its blocks
    // copied from a JPEG input without loss.
    int quality = 0;
};

// An image's header. format is the PNM or PAM type whose rows hold the
// samples (a PNG's as the mapping to PNM and PAM gives them); file is the
// format of the file that holds them: format itself for a PNM or PAM
// image, PNG_FORMAT for a PNG one, whose facts are in png, TIFF_FORMAT for
// a TIFF page, whose facts are in tiff, JPEG_FORMAT for a JPEG image,
// whose facts are in jpeg. The depth of a PNM image is its samples a
// pixel: 3 for a pixel map, 1 otherwise.
struct image_info {
    int cols = 0;
    int rows = 0;
    std::uint32_t maxval = 0;
    int format = 0;
    int depth = 1;
    std::string tupltype;
    int file = 0;
    png_facts png;
    tiff_facts tiff;
    jpeg_facts jpeg;
};
