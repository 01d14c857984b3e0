// TIFF through libtiff: the facts of a TIFF page, its rows in the PNM form
// or the TIFF form, the pages of a file, and padding; writing pages of rows
// in the TIFF form, into a regular file that libtiff writes by position, or
// as a file of our own making on standard output, which cannot seek back.
#include "tiff_codec.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tiffio.h>

#include "messages.h"
#include "pam_header.h"
#include "platform.h"
#include "pnm_header.h"

bool tiff_signature_at(const unsigned char* bytes)
{
    const bool little = bytes[0] == 'I' && bytes[1] == 'I' && bytes[3] == 0;
    const bool big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0;
    const unsigned char version = little ? bytes[2] : bytes[3];
    return (little || big) && (version == 42 || version == 43);
}

namespace {

// The most that one band of rows (a strip, or a row of tiles, of every
// plane) may take, and the most libtiff may allocate at once.
constexpr std::uint64_t most_band_bytes = std::uint64_t(256) << 20;

// A strip above this is read a scanline at a time where libtiff can, which
// keeps a single-strip page's memory to a row.
constexpr std::uint64_t most_whole_strip_bytes = std::uint64_t(16) << 20;

const char* compression_name(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return "uncompressed";
    case COMPRESSION_CCITTRLE:
        return "CCITT modified Huffman";
    case COMPRESSION_CCITTFAX3:
        return "CCITT Group 3";
    case COMPRESSION_CCITTFAX4:
        return "CCITT Group 4";
    case COMPRESSION_LZW:
        return "LZW";
    case COMPRESSION_OJPEG:
        return "old-style JPEG";
    case COMPRESSION_JPEG:
        return "JPEG";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return "deflate";
    case COMPRESSION_PACKBITS:
        return "PackBits";
    case COMPRESSION_JBIG:
        return "JBIG";
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:
        return "SGI LogLuv";
    case COMPRESSION_LZMA:
        return "LZMA";
    case COMPRESSION_ZSTD:
        return "zstd";
    case COMPRESSION_WEBP:
        return "WebP";
    case COMPRESSION_LERC:
        return "LERC";
    case COMPRESSION_JXL:
        return "JPEG XL";
    default:
        return nullptr;
    }
}

std::string compression_text(int compression)
{
    const char* name = compression_name(compression);
    return name ? name : pm_format("compression %d", compression);
}

const char* photometric_name(int photometric)
{
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
        return "MinIsWhite gray";
    case PHOTOMETRIC_MINISBLACK:
        return "MinIsBlack gray";
    case PHOTOMETRIC_RGB:
        return "RGB";
    case PHOTOMETRIC_PALETTE:
        return "palette";
    case PHOTOMETRIC_MASK:
        return "transparency mask";
    case PHOTOMETRIC_SEPARATED:
        return "separated";
    case PHOTOMETRIC_YCBCR:
        return "YCbCr";
    case PHOTOMETRIC_CIELAB:
        return "CIELab";
    case PHOTOMETRIC_ICCLAB:
        return "ICCLab";
    case PHOTOMETRIC_ITULAB:
        return "ITULab";
    case PHOTOMETRIC_CFA:
        return "colour filter array";
    case PHOTOMETRIC_LOGL:
        return "CIE LogL";
    case PHOTOMETRIC_LOGLUV:
        return "CIE LogLuv";
    default:
        return "unknown";
    }
}

const char* sample_format_name(int sample_format)
{
    switch (sample_format) {
    case SAMPLEFORMAT_INT:
        return "signed integer";
    case SAMPLEFORMAT_IEEEFP:
        return "IEEE floating point";
    case SAMPLEFORMAT_VOID:
        return "undefined";
    case SAMPLEFORMAT_COMPLEXINT:
        return "complex signed integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP:
        return "complex IEEE floating point";
    default:
        return "unknown";
    }
}

const char* orientation_name(int orientation)
{
    static const char* const names[] = {"top-left", "top-right", "bottom-right", "bottom-left",
                                        "left-top", "right-top", "right-bottom", "left-bottom"};
    return orientation >= 1 && orientation <= 8 ? names[orientation - 1] : "unknown";
}

// The colour samples a pixel of a photometric, before any extra sample.
int colour_samples(int photometric)
{
    return photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3
           : photometric == PHOTOMETRIC_SEPARATED                             ? 4
                                                                              : 1;
}

bool is_gray(int photometric)
{
    return photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
}

// Every ColorMap entry a multiple of 257: an 8-bit palette, which the PNM
// form holds at maxval 255 exactly.
bool palette_of_bytes(const tiff_facts& f)
{
    return std::all_of(f.colormap.begin(), f.colormap.end(),
                       [](std::uint16_t v) { return v % 257 == 0; });
}

} // namespace

void tiff_pnm_view(const tiff_facts& facts, image_info* image)
{
    const std::uint32_t full = (std::uint32_t(1) << facts.bits) - 1;
    const bool alpha = facts.extra > 0;
    image->tupltype.clear();
    switch (facts.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        image->maxval = full;
        if (alpha)
            image->format = PAM_FORMAT, image->depth = 2, image->tupltype = "GRAYSCALE_ALPHA";
        else
            image->format = facts.bits == 1 ? RPBM_FORMAT : RPGM_FORMAT, image->depth = 1;
        return;
    case PHOTOMETRIC_PALETTE:
        image->maxval = palette_of_bytes(facts) ? 255 : 65535;
        image->format = RPPM_FORMAT, image->depth = 3;
        return;
    case PHOTOMETRIC_SEPARATED:
        image->maxval = full;
        image->format = PAM_FORMAT, image->depth = alpha ? 5 : 4;
        image->tupltype = alpha ? "CMYK_ALPHA" : "CMYK";
        return;
    case PHOTOMETRIC_YCBCR:
        image->maxval = 255;
        image->format = RPPM_FORMAT, image->depth = 3;
        return;
    default:
        image->maxval = full;
        if (alpha)
            image->format = PAM_FORMAT, image->depth = 4, image->tupltype = "RGB_ALPHA";
        else
            image->format = RPPM_FORMAT, image->depth = 3;
        return;
    }
}

int tiff_form_depth(const tiff_facts& facts)
{
    return facts.photometric == PHOTOMETRIC_YCBCR ? 3 : facts.samples;
}

std::uint32_t tiff_form_maxval(const tiff_facts& facts)
{
    return facts.photometric == PHOTOMETRIC_YCBCR ? 255 : (std::uint32_t(1) << facts.bits) - 1;
}

std::string tiff_describe(const tiff_facts& facts)
{
    std::string text = facts.tiled ? pm_format("tiles of %u x %u", unsigned(facts.tile_width),
                                               unsigned(facts.tile_length))
                                   : pm_format("strips of %u %s", unsigned(facts.rows_per_strip),
                                               facts.rows_per_strip == 1 ? "row" : "rows");
    text += ", " + compression_text(facts.compression);
    if (facts.predictor == PREDICTOR_HORIZONTAL)
        text += " with horizontal differencing";
    else if (facts.predictor == PREDICTOR_FLOATINGPOINT)
        text += " with floating-point prediction";
    text += ", ";
    text +=
        facts.photometric == PHOTOMETRIC_SEPARATED ? "CMYK" : photometric_name(facts.photometric);
    if (facts.extra > 0)
        text += facts.associated ? " with associated alpha" : " with alpha";
    text += pm_format(", %d %s a sample", facts.bits, facts.bits == 1 ? "bit" : "bits");
    if (facts.samples > 1)
        text += facts.planar == PLANARCONFIG_SEPARATE ? ", separate planes" : ", contiguous";
    text += facts.big_endian ? ", big-endian" : ", little-endian";
    if (facts.big_tiff)
        text += " BigTIFF";
    return text;
}

std::string tiff_dropped_tags(const tiff_facts& facts)
{
    struct named {
        std::uint32_t tag;
        const char* name;
    };
    static const named names[] = {
        {33723, "IPTC"           },
        {34377, "Photoshop"      },
        {34665, "ExifIFD"        },
        {34853, "GPSIFD"         },
        {37724, "ImageSourceData"},
        {42112, "GDAL_METADATA"  },
        {42113, "GDAL_NODATA"    },
    };
    std::string text;
    for (std::uint32_t tag : facts.dropped) {
        if (!text.empty())
            text += ", ";
        const auto* n = std::find_if(std::begin(names), std::end(names),
                                     [&](const named& e) { return e.tag == tag; });
        text += n != std::end(names) ? pm_format("%s (%u)", n->name, unsigned(tag))
                                     : pm_format("%u", unsigned(tag));
    }
    return text;
}

// ---- reading ----

namespace {

// How the planned rows are had: by position (an uncompressed page whose
// samples need no unpacking), strips or tiles decoded whole, scanlines one
// after another (a big strip), or libtiff's RGBA conversion (YCbCr).
enum class road { position, strips, scanlines, tiles, rgba_strips, rgba_tiles };

} // namespace

struct tiff_reading {
    TIFF* tif = nullptr;
    pm_stream* s = nullptr;
    bool verbose = false;
    std::int64_t base = 0; // the file offset where the TIFF starts
    std::int64_t size = 0; // its bytes, to the end of the file
    std::int64_t at = 0;   // libtiff's position in them
    // The directories read, by offset, to end the pages at a loop.
    std::vector<std::uint64_t> directories;
    // While libtiff opens the file or reads a directory, its first error is
    // held here and reported once it returns: a failure thrown from inside
    // (the fuzzing build) would leave what it had allocated.
    bool holding = false;
    std::string held;
    bool in_rows = false; // for messages: else a directory is being read
    std::size_t page = 1; // the page being read, for messages
    tiff_facts facts;
    int cols = 0;
    int rows = 0;
    int fill_order = FILLORDER_MSB2LSB;
    // The plan.
    road way = road::strips;
    bool pnm_form = true;
    int first_row = 0;
    int last_row = -1;
    int first_col = 0;
    int last_col = -1;
    std::size_t n = 0;               // the planned columns
    std::size_t sample_bytes = 1;    // in both forms, 2 above 8 bits
    std::size_t form_bytes = 1;      // a pixel's in the TIFF form
    bool bitmap = false;             // the PNM form is a PBM's bits
    std::vector<unsigned char> lut;  // palette index to PNM pixel
    std::uint32_t band_height = 1;   // rows a strip or a tile holds
    std::uint64_t line_bytes = 0;    // a row's in a strip or tile, of one plane
    int planes = 1;                  // decoded apart: the samples of separate planes
    int tile_first = 0;              // the first tile column the plan needs
    int segments = 1;                // strips across: 1; tiles across the plan's columns
    std::uint64_t segment_bytes = 0; // a strip's or tile's, of one plane; in the raster, pixels
    int band = -1;                   // the strip or row of tiles loaded
    int band_first = 0;
    int band_rows = 0;
    int next_scanline = 0; // the scanline libtiff gives next
    std::vector<unsigned char> decoded;
    std::vector<std::uint32_t> raster;
    std::vector<unsigned char> form;
    std::vector<unsigned char> out;
};

namespace {

std::string where(const tiff_reading* r)
{
    const std::size_t page = r->page;
    if (!r->in_rows)
        return page <= 1 ? "reading the directory of the first page"
                         : pm_format("reading the directory of page %zu", page);
    if (page <= 1)
        return pm_format("reading row %d", r->s->row);
    return pm_format("reading row %d of page %zu", r->s->row, page);
}

[[noreturn]] void bad_tiff(const tiff_reading* r, const std::string& why)
{
    pm_error("%s is not a valid TIFF image: %s (%s).", r->s->name.c_str(), why.c_str(),
             where(r).c_str());
}

// libtiff's sentences: some start with the file's name, most with a
// capital, none end with a stop; inside ours they start lower case, but for
// an acronym or a tag's name.
std::string libtiff_words(const pm_stream* s, const char* fmt, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    std::string words = text;
    const std::string prefix = s->name + ": ";
    if (words.rfind(prefix, 0) == 0)
        words.erase(0, prefix.size());
    while (!words.empty() && (words.back() == '.' || words.back() == ' ' || words.back() == '\n'))
        words.pop_back();
    if (words.size() > 1 && words[0] >= 'A' && words[0] <= 'Z' && words[1] >= 'a' &&
        words[1] <= 'z')
        words[0] = char(words[0] - 'A' + 'a');
    return words;
}

int read_error(TIFF*, void* user_data, const char*, const char* fmt, va_list args)
{
    auto* r = static_cast<tiff_reading*>(user_data);
    if (!r->holding)
        bad_tiff(r, libtiff_words(r->s, fmt, args));
    if (r->held.empty())
        r->held = libtiff_words(r->s, fmt, args);
    return 1;
}

// Ends the holding of libtiff's errors, reporting the one held, or why
// when libtiff failed without one.
void report_held(tiff_reading* r, bool failed, const std::string& why = "libtiff cannot read it")
{
    r->holding = false;
    if (!r->held.empty())
        bad_tiff(r, r->held);
    if (failed)
        bad_tiff(r, why);
}

int read_warning(TIFF*, void* user_data, const char*, const char* fmt, va_list args)
{
    const auto* r = static_cast<const tiff_reading*>(user_data);
    if (!r->verbose)
        return 1;
    // A tag that libtiff does not know, such as a GeoTIFF one, is no
    // fault: the cut copies it or says that it drops it.
    const std::string words = libtiff_words(r->s, fmt, args);
    if (words.rfind("unknown field with tag ", 0) != 0)
        pm_message("%s: libtiff warns: %s (%s).", r->s->name.c_str(), words.c_str(),
                   where(r).c_str());
    return 1;
}

// libtiff reads the file by position through these, the TIFF's offsets
// counted from where it starts in the stream.
tmsize_t read_proc(thandle_t handle, void* buf, tmsize_t n)
{
    auto* r = static_cast<tiff_reading*>(handle);
    if (n <= 0 || r->at < 0)
        return 0;
    const std::size_t got = pm_readat(r->s, buf, std::size_t(n), r->base + r->at);
    r->at += std::int64_t(got);
    return tmsize_t(got);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence)
{
    auto* r = static_cast<tiff_reading*>(handle);
    const std::int64_t from = whence == SEEK_CUR ? r->at : whence == SEEK_END ? r->size : 0;
    if (offset > toff_t(INT64_MAX) - toff_t(std::max<std::int64_t>(from, 0)))
        return toff_t(-1);
    r->at = from + std::int64_t(offset);
    return toff_t(r->at);
}

int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t handle)
{
    return toff_t(static_cast<tiff_reading*>(handle)->size);
}

// The file is read by position, never mapped.
int map_proc(thandle_t, void**, toff_t*)
{
    return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// Frees a reading that an error leaves on its way out, where pm_error
// throws (the fuzzing build); a normal build never unwinds.
struct reading_guard {
    tiff_reading* r;
    ~reading_guard()
    {
        if (!r)
            return;
        if (r->tif)
            TIFFClose(r->tif);
        delete r;
    }
};

tiff_reading* open_tiff(pm_stream* s, bool verbose)
{
    std::int64_t file_size = 0;
    if (!pm_is_regular_file(s, &file_size))
        pm_error("%s holds a TIFF image, which is read by position: give it as a file, not "
                 "through a pipe.",
                 s->name.c_str());
    auto* r = new tiff_reading;
    reading_guard guard{r};
    r->s = s;
    r->verbose = verbose;
    r->base = pm_tell(s);
    r->size = file_size - r->base;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        pm_error("Out of memory: cannot start reading the TIFF image %s.", s->name.c_str());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(most_band_bytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options, read_error, r);
    TIFFOpenOptionsSetWarningHandlerExtR(options, read_warning, r);
    // "O": the strips' offsets and byte counts are read when a strip is,
    // so that a page of a million strips opens without reading them all.
    // "c": a page of one uncompressed strip keeps it, which a copy keeps
    // too; libtiff reads a large one a part at a time.
    r->holding = true;
    r->tif = TIFFClientOpenExt(s->name.c_str(), "rOc", r, read_proc, write_proc, seek_proc,
                               close_proc, size_proc, map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    report_held(r, !r->tif);
    r->directories.push_back(TIFFCurrentDirOffset(r->tif));
    guard.r = nullptr;
    return r;
}

[[noreturn]] void refuse(const tiff_reading* r, const std::string& what, const std::string& why)
{
    pm_error("%s has %s, which boxcarve does not read: %s.", r->s->name.c_str(), what.c_str(),
             why.c_str());
}

std::uint16_t field16(TIFF* tif, ttag_t tag)
{
    std::uint16_t v = 0;
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// The refusals of samples that cannot be read exactly.
void check_samples(const tiff_reading* r)
{
    TIFF* tif = r->tif;
    const int sample_format = field16(tif, TIFFTAG_SAMPLEFORMAT);
    if (sample_format != SAMPLEFORMAT_UINT)
        refuse(r,
               pm_format("SampleFormat %d (%s)", sample_format, sample_format_name(sample_format)),
               "it reads unsigned integer samples");
    const int bits = field16(tif, TIFFTAG_BITSPERSAMPLE);
    if (bits < 1 || bits > 16)
        refuse(r, pm_format("BitsPerSample %d", bits), "it reads 1 to 16 bits a sample");
    const int photometric = field16(tif, TIFFTAG_PHOTOMETRIC);
    if (!is_gray(photometric) && photometric != PHOTOMETRIC_RGB &&
        photometric != PHOTOMETRIC_PALETTE && photometric != PHOTOMETRIC_SEPARATED &&
        photometric != PHOTOMETRIC_YCBCR)
        refuse(r,
               pm_format("PhotometricInterpretation %d (%s)", photometric,
                         photometric_name(photometric)),
               "it reads MinIsWhite (0), MinIsBlack (1), RGB (2), palette (3), separated (5) "
               "and YCbCr (6) images");
    const int orientation = field16(tif, TIFFTAG_ORIENTATION);
    if (orientation != ORIENTATION_TOPLEFT)
        pm_error("%s has Orientation %d (%s), which boxcarve does not turn: it reads top-left "
                 "(1) images only.",
                 r->s->name.c_str(), orientation, orientation_name(orientation));
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    if (extra > 1)
        refuse(r, pm_format("%d extra samples (ExtraSamples)", int(extra)),
               "it reads at most one, an alpha");
    if (extra == 1 && kinds[0] != EXTRASAMPLE_ASSOCALPHA && kinds[0] != EXTRASAMPLE_UNASSALPHA)
        refuse(r,
               pm_format("ExtraSamples %d (%s)", int(kinds[0]),
                         kinds[0] == EXTRASAMPLE_UNSPECIFIED ? "unspecified" : "unknown"),
               "its one extra sample must be an alpha, associated (1) or unassociated (2)");
    if (extra == 1 && photometric == PHOTOMETRIC_PALETTE)
        refuse(r, "a palette with an extra sample", "a palette image holds its index alone");
    if (extra == 1 && photometric == PHOTOMETRIC_YCBCR)
        refuse(r, "a YCbCr image with an extra sample",
               "its YCbCr is turned into RGB, which would lose the alpha");
    if (photometric == PHOTOMETRIC_SEPARATED) {
        const int ink_set = field16(tif, TIFFTAG_INKSET);
        if (ink_set != INKSET_CMYK)
            refuse(r, pm_format("InkSet %d", ink_set),
                   "it reads separated images of CMYK inks (1)");
        const int inks = field16(tif, TIFFTAG_NUMBEROFINKS);
        if (inks != 4)
            refuse(r, pm_format("NumberOfInks %d", inks), "it reads separated images of four inks");
    }
    const int samples = field16(tif, TIFFTAG_SAMPLESPERPIXEL);
    if (samples != colour_samples(photometric) + extra)
        refuse(r,
               pm_format("SamplesPerPixel %d for %s with %d extra %s", samples,
                         photometric_name(photometric), int(extra),
                         extra == 1 ? "sample" : "samples"),
               pm_format("%s takes %d colour samples a pixel", photometric_name(photometric),
                         colour_samples(photometric)));
    const int compression = field16(tif, TIFFTAG_COMPRESSION);
    if (!TIFFIsCODECConfigured(std::uint16_t(compression)))
        pm_error("%s has Compression %d (%s), which this build's libtiff does not decode.",
                 r->s->name.c_str(), compression, compression_text(compression).c_str());
    if (photometric == PHOTOMETRIC_YCBCR) {
        char why[1024] = {};
        if (!TIFFRGBAImageOK(tif, why))
            pm_error("%s is a YCbCr image that libtiff cannot turn into RGB: %s.",
                     r->s->name.c_str(), why);
    }
}

// The tags a cut copies, beside the resolution, which are libtiff's own.
const std::uint32_t copied_tags[] = {
    TIFFTAG_DOCUMENTNAME,
    TIFFTAG_IMAGEDESCRIPTION,
    TIFFTAG_MAKE,
    TIFFTAG_MODEL,
    TIFFTAG_PAGENAME,
    TIFFTAG_SOFTWARE,
    TIFFTAG_DATETIME,
    TIFFTAG_ARTIST,
    TIFFTAG_HOSTCOMPUTER,
    TIFFTAG_XMLPACKET,
    TIFFTAG_COPYRIGHT,
    TIFFTAG_ICCPROFILE,
    33550, // ModelPixelScale
    33922, // ModelTiepoint
    34264, // ModelTransformation
    34735, // GeoKeyDirectory
    34736, // GeoDoubleParams
    34737, // GeoAsciiParams
};

bool is_copied(std::uint32_t tag)
{
    return std::find(std::begin(copied_tags), std::end(copied_tags), tag) != std::end(copied_tags);
}

// A custom tag's values as libtiff holds them: a count and an array (what
// it gives of tags it does not know, the GeoTIFF ones among them), or a
// string; false for a tag of another kind, which is then not copied.
bool custom_value(TIFF* tif, std::uint32_t tag, tiff_tag* out)
{
    const TIFFField* field = TIFFFieldWithTag(tif, tag);
    if (!field)
        return false;
    out->tag = tag;
    out->type = int(TIFFFieldDataType(field));
    const int size = TIFFFieldSetGetSize(field);
    const void* data = nullptr;
    std::uint64_t count = 0;
    if (TIFFFieldPassCount(field)) {
        if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
            std::uint32_t c = 0;
            if (!TIFFGetField(tif, tag, &c, &data))
                return false;
            count = c;
        } else {
            std::uint16_t c = 0;
            if (!TIFFGetField(tif, tag, &c, &data))
                return false;
            count = c;
        }
    } else if (out->type == TIFF_ASCII) {
        const char* text = nullptr;
        if (!TIFFGetField(tif, tag, &text) || !text)
            return false;
        data = text;
        count = std::strlen(text) + 1;
    } else
        return false;
    if (!data || size <= 0)
        return false;
    out->count = count;
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->data.assign(bytes, bytes + count * std::uint64_t(size));
    return true;
}

template <typename T> tiff_tag scalar_tag(std::uint32_t tag, int type, T value)
{
    tiff_tag t;
    t.tag = tag, t.type = type, t.count = 1;
    t.data.resize(sizeof value);
    std::memcpy(t.data.data(), &value, sizeof value);
    return t;
}

void take_tags(TIFF* tif, tiff_facts* f)
{
    float resolution = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &resolution))
        f->tags.push_back(scalar_tag(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, resolution));
    if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &resolution))
        f->tags.push_back(scalar_tag(TIFFTAG_YRESOLUTION, TIFF_RATIONAL, resolution));
    std::uint16_t unit = 0;
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit))
        f->tags.push_back(scalar_tag(TIFFTAG_RESOLUTIONUNIT, TIFF_SHORT, unit));
    const int n = TIFFGetTagListCount(tif);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t tag = TIFFGetTagListEntry(tif, i);
        tiff_tag t;
        if (!is_copied(tag))
            f->dropped.push_back(tag);
        else if (custom_value(tif, tag, &t))
            f->tags.push_back(std::move(t));
    }
    std::sort(f->tags.begin(), f->tags.end(),
              [](const tiff_tag& a, const tiff_tag& b) { return a.tag < b.tag; });
    std::sort(f->dropped.begin(), f->dropped.end());
}

// The facts of the current directory, its samples checked.
void take_facts(tiff_reading* r, image_info* image)
{
    TIFF* tif = r->tif;
    check_samples(r);
    tiff_facts f;
    f.big_tiff = TIFFIsBigTIFF(tif) != 0;
    f.big_endian = TIFFIsBigEndian(tif) != 0;
    f.compression = field16(tif, TIFFTAG_COMPRESSION);
    std::uint16_t predictor = PREDICTOR_NONE;
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor))
        f.predictor = predictor;
    f.photometric = field16(tif, TIFFTAG_PHOTOMETRIC);
    f.planar = field16(tif, TIFFTAG_PLANARCONFIG);
    f.bits = field16(tif, TIFFTAG_BITSPERSAMPLE);
    f.samples = field16(tif, TIFFTAG_SAMPLESPERPIXEL);
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    f.extra = extra;
    f.associated = extra == 1 && kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0)
        bad_tiff(r, pm_format("it is %u x %u pixels, which is no image", unsigned(width),
                              unsigned(height)));
    if (width > INT_MAX || height > INT_MAX)
        pm_error("%s is %u x %u pixels, more than the %d a side that boxcarve reads.",
                 r->s->name.c_str(), unsigned(width), unsigned(height), INT_MAX);
    f.tiled = TIFFIsTiled(tif) != 0;
    if (f.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tile_length);
        if (f.tile_width == 0 || f.tile_length == 0)
            bad_tiff(r, pm_format("its tiles are %u x %u pixels", unsigned(f.tile_width),
                                  unsigned(f.tile_length)));
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &f.rows_per_strip);
        if (f.rows_per_strip == 0)
            bad_tiff(r, "its RowsPerStrip is 0");
        f.rows_per_strip = std::min(f.rows_per_strip, height);
    }
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            bad_tiff(r, "it is a palette image without a ColorMap");
        const std::size_t entries = std::size_t(1) << f.bits;
        f.colormap.assign(red, red + entries);
        f.colormap.insert(f.colormap.end(), green, green + entries);
        f.colormap.insert(f.colormap.end(), blue, blue + entries);
    }
    r->fill_order = field16(tif, TIFFTAG_FILLORDER);
    take_tags(tif, &f);
    r->cols = int(width);
    r->rows = int(height);
    r->facts = f;
    image->cols = r->cols;
    image->rows = r->rows;
    image->file = TIFF_FORMAT;
    image->tiff = f;
    tiff_pnm_view(f, image);
}

} // namespace

tiff_reading* tiff_read_start(pm_stream* s, image_info* image, bool verbose)
{
    if (!s->tiff_in)
        s->tiff_in = open_tiff(s, verbose);
    tiff_reading* r = s->tiff_in;
    r->verbose = verbose;
    r->in_rows = false;
    s->row = -1;
    take_facts(r, image);
    return r;
}

namespace {

bool wants_unpacking(const tiff_facts& f)
{
    return (f.bits != 8 && f.bits != 16) || f.photometric == PHOTOMETRIC_MINISWHITE ||
           f.photometric == PHOTOMETRIC_PALETTE || f.photometric == PHOTOMETRIC_YCBCR;
}

// An uncompressed page whose samples are the PNM form's and the TIFF
// form's bytes as they stand, but for the byte order of 16 bits.
bool read_by_position(const tiff_reading* r)
{
    const tiff_facts& f = r->facts;
    return f.compression == COMPRESSION_NONE && !wants_unpacking(f) &&
           (f.planar == PLANARCONFIG_CONTIG || f.samples == 1) &&
           r->fill_order == FILLORDER_MSB2LSB;
}

[[noreturn]] void too_big(const tiff_reading* r, std::uint64_t bytes, const char* what)
{
    const int first = r->first_row / int(r->band_height) * int(r->band_height);
    const int last = int(std::min<std::int64_t>(std::int64_t(first) + r->band_height, r->rows)) - 1;
    pm_error("%s needs %llu bytes for %s of rows %d to %d, more than can be had.",
             r->s->name.c_str(), static_cast<unsigned long long>(bytes), what, first, last);
}

// The palette's entries as PNM pixels: red, green, blue at 255 or 65535.
void build_lut(tiff_reading* r)
{
    const tiff_facts& f = r->facts;
    const std::size_t entries = std::size_t(1) << f.bits;
    const bool bytes = palette_of_bytes(f);
    const std::size_t k = bytes ? 3 : 6;
    r->lut.resize(entries * k);
    for (std::size_t i = 0; i < entries; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            const std::uint16_t v = f.colormap[j * entries + i];
            if (bytes)
                r->lut[i * k + j] = static_cast<unsigned char>(v / 257);
            else {
                r->lut[i * k + 2 * j] = static_cast<unsigned char>(v >> 8);
                r->lut[i * k + 2 * j + 1] = static_cast<unsigned char>(v);
            }
        }
}

// Chooses the road, and the buffers of a band along it.
void plan_bands(tiff_reading* r)
{
    const tiff_facts& f = r->facts;
    TIFF* tif = r->tif;
    r->planes = f.planar == PLANARCONFIG_SEPARATE ? f.samples : 1;
    r->segments = 1;
    r->tile_first = 0;
    if (f.tiled) {
        r->band_height = f.tile_length;
        r->tile_first = r->first_col / int(f.tile_width);
        r->segments = r->last_col / int(f.tile_width) - r->tile_first + 1;
    } else
        r->band_height = f.rows_per_strip;
    if (f.photometric == PHOTOMETRIC_YCBCR) {
        r->way = f.tiled ? road::rgba_tiles : road::rgba_strips;
        r->planes = 1;
        r->segment_bytes = f.tiled ? std::uint64_t(f.tile_width) * f.tile_length
                                   : std::uint64_t(r->cols) * f.rows_per_strip;
        const std::uint64_t bytes = r->segment_bytes * std::uint64_t(r->segments) * 4;
        if (bytes > most_band_bytes)
            too_big(r, bytes, f.tiled ? "a row of tiles" : "a strip");
        r->raster.assign(std::size_t(r->segment_bytes) * std::size_t(r->segments), 0);
        return;
    }
    if (read_by_position(r)) {
        r->way = road::position;
        r->line_bytes = f.tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif);
        r->decoded.resize(r->n * r->form_bytes);
        return;
    }
    r->line_bytes = f.tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif);
    if (r->line_bytes == 0)
        bad_tiff(r, "libtiff gives its rows no size");
    r->segment_bytes = r->line_bytes * r->band_height;
    const std::uint64_t bytes =
        r->segment_bytes * std::uint64_t(r->segments) * std::uint64_t(r->planes);
    if (!f.tiled && r->planes == 1 && bytes > most_whole_strip_bytes) {
        r->way = road::scanlines;
        r->segment_bytes = r->line_bytes;
        r->decoded.resize(std::size_t(r->line_bytes));
        r->next_scanline = -1;
        return;
    }
    if (bytes > most_band_bytes)
        too_big(r, bytes, f.tiled ? "a row of tiles" : "a strip");
    r->way = f.tiled ? road::tiles : road::strips;
    r->decoded.resize(std::size_t(bytes));
}

} // namespace

void tiff_read_plan(tiff_reading* r, bool pnm_form, int first_row, int last_row, int first_col,
                    int last_col)
{
    const tiff_facts& f = r->facts;
    r->pnm_form = pnm_form;
    r->first_row = first_row, r->last_row = last_row;
    r->first_col = first_col, r->last_col = last_col;
    r->n = std::size_t(last_col - first_col + 1);
    r->band = -1;
    r->in_rows = true;
    r->s->row = first_row;
    image_info view;
    tiff_pnm_view(f, &view);
    r->bitmap = view.format == RPBM_FORMAT;
    r->sample_bytes = tiff_form_maxval(f) > 255 ? 2 : 1;
    r->form_bytes = std::size_t(tiff_form_depth(f)) * r->sample_bytes;
    r->form.resize(r->n * r->form_bytes);
    const std::size_t pnm_bytes = std::size_t(view.depth) * (view.maxval > 255 ? 2 : 1);
    r->out.resize(r->bitmap ? r->n / 8 + 2 : r->n * pnm_bytes);
    if (f.photometric == PHOTOMETRIC_PALETTE)
        build_lut(r);
    plan_bands(r);
}

namespace {

// count samples of the given bits from sample first of a row as libtiff
// hands it (bytes for 8 bits, words in the machine's order for 16, else
// packed, the most significant bit first) into one or two bytes each, high
// first, at every stride-th sample of dst.
void unpack(const unsigned char* src, std::size_t first, std::size_t count, int bits,
            unsigned char* dst, std::size_t stride)
{
    if (bits == 8 && stride == 1) {
        std::memcpy(dst, src + first, count);
        return;
    }
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i)
            dst[i * stride] = src[first + i];
        return;
    }
    if (bits == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, src + 2 * (first + i), 2);
            dst[2 * i * stride] = static_cast<unsigned char>(v >> 8);
            dst[2 * i * stride + 1] = static_cast<unsigned char>(v);
        }
        return;
    }
    std::size_t bit = first * std::size_t(bits);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        for (int left = bits; left > 0;) {
            const int in_byte = 8 - int(bit % 8);
            const int take = std::min(left, in_byte);
            v = v << take | ((src[bit / 8] >> (in_byte - take)) & ((1u << take) - 1));
            bit += std::size_t(take);
            left -= take;
        }
        if (bits > 8) {
            dst[2 * i * stride] = static_cast<unsigned char>(v >> 8);
            dst[2 * i * stride + 1] = static_cast<unsigned char>(v);
        } else
            dst[i * stride] = static_cast<unsigned char>(v);
    }
}

// The file offset of strip or tile k, which must hold bytes up to need.
std::uint64_t strile_at(tiff_reading* r, std::uint32_t k, std::uint64_t need)
{
    const char* what = r->facts.tiled ? "tile" : "strip";
    r->holding = true;
    const std::uint64_t count = TIFFGetStrileByteCount(r->tif, k);
    const std::uint64_t offset = TIFFGetStrileOffset(r->tif, k);
    report_held(r, false);
    if (count < need)
        bad_tiff(r, pm_format("its %s %u holds %llu bytes, fewer than the %llu its rows take", what,
                              unsigned(k), static_cast<unsigned long long>(count),
                              static_cast<unsigned long long>(need)));
    if (offset > std::uint64_t(r->size) || need > std::uint64_t(r->size) - offset)
        bad_tiff(r, pm_format("its %s %u runs past the end of the file", what, unsigned(k)));
    return offset;
}

void read_exactly(const tiff_reading* r, unsigned char* dst, std::size_t bytes,
                  std::uint64_t offset)
{
    if (pm_readat(r->s, dst, bytes, r->base + std::int64_t(offset)) != bytes)
        bad_tiff(r, "the file ends inside the row's samples");
}

// Row y's planned columns read by position, in the file's byte order.
void read_span(tiff_reading* r, int y)
{
    const tiff_facts& f = r->facts;
    const std::size_t pixel = r->form_bytes;
    if (!f.tiled) {
        const std::uint32_t strip = TIFFComputeStrip(r->tif, std::uint32_t(y), 0);
        const std::uint64_t within =
            std::uint64_t(y % int(f.rows_per_strip)) * r->line_bytes + r->first_col * pixel;
        const std::uint64_t offset = strile_at(r, strip, within + r->n * pixel);
        read_exactly(r, r->decoded.data(), r->n * pixel, offset + within);
        return;
    }
    const int tw = int(f.tile_width);
    for (int x = r->first_col; x <= r->last_col;) {
        const int end = std::min(r->last_col, x / tw * tw + tw - 1);
        const std::uint32_t tile =
            TIFFComputeTile(r->tif, std::uint32_t(x), std::uint32_t(y), 0, 0);
        const std::uint64_t within =
            std::uint64_t(y % int(f.tile_length)) * r->line_bytes + std::uint64_t(x % tw) * pixel;
        const std::size_t bytes = std::size_t(end - x + 1) * pixel;
        const std::uint64_t offset = strile_at(r, tile, within + bytes);
        read_exactly(r, r->decoded.data() + std::size_t(x - r->first_col) * pixel, bytes,
                     offset + within);
        x = end + 1;
    }
}

void swap_words(unsigned char* p, std::size_t bytes)
{
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        std::swap(p[i], p[i + 1]);
}

[[noreturn]] void short_strile(const tiff_reading* r, const char* what, std::uint32_t k,
                               std::int64_t got, std::uint64_t want)
{
    if (got < 0)
        bad_tiff(r, pm_format("libtiff cannot decode its %s %u", what, unsigned(k)));
    bad_tiff(r, pm_format("its %s %u decodes to %lld bytes, fewer than the %llu its rows take",
                          what, unsigned(k), static_cast<long long>(got),
                          static_cast<unsigned long long>(want)));
}

// Decodes the strip or the row of tiles (every plane) that holds row y.
void load_band(tiff_reading* r, int band)
{
    const tiff_facts& f = r->facts;
    TIFF* tif = r->tif;
    r->band = -1;
    r->band_first = band * int(r->band_height);
    r->band_rows = int(std::min<std::int64_t>(r->band_height, r->rows - r->band_first));
    const std::uint32_t row = std::uint32_t(r->band_first);
    const std::uint64_t want = std::uint64_t(r->band_rows) * r->line_bytes;
    // libtiff's errors are reported once each call has returned, as
    // report_held says why.
    r->holding = true;
    switch (r->way) {
    case road::strips:
        for (int p = 0; p < r->planes; ++p) {
            const std::uint32_t strip = TIFFComputeStrip(tif, row, std::uint16_t(p));
            const tmsize_t got = TIFFReadEncodedStrip(
                tif, strip, r->decoded.data() + std::size_t(p) * r->segment_bytes, tmsize_t(want));
            report_held(r, false);
            r->holding = true;
            if (got < 0 || std::uint64_t(got) < want)
                short_strile(r, "strip", strip, got, want);
        }
        break;
    case road::tiles:
        for (int p = 0; p < r->planes; ++p)
            for (int t = 0; t < r->segments; ++t) {
                const std::uint32_t x = std::uint32_t(r->tile_first + t) * f.tile_width;
                const std::uint32_t tile = TIFFComputeTile(tif, x, row, 0, std::uint16_t(p));
                unsigned char* dst =
                    r->decoded.data() + std::size_t(p * r->segments + t) * r->segment_bytes;
                const tmsize_t got =
                    TIFFReadEncodedTile(tif, tile, dst, tmsize_t(r->segment_bytes));
                report_held(r, false);
                r->holding = true;
                if (got < 0 || std::uint64_t(got) < want)
                    short_strile(r, "tile", tile, got, want);
            }
        break;
    case road::rgba_strips:
        report_held(r, !TIFFReadRGBAStripExt(tif, row, r->raster.data(), 1),
                    pm_format("libtiff cannot turn its strip %u into RGB",
                              unsigned(TIFFComputeStrip(tif, row, 0))));
        break;
    case road::rgba_tiles:
        for (int t = 0; t < r->segments; ++t) {
            const std::uint32_t x = std::uint32_t(r->tile_first + t) * f.tile_width;
            const bool done = TIFFReadRGBATileExt(
                tif, x, row, r->raster.data() + std::size_t(t) * r->segment_bytes, 1);
            report_held(r, !done,
                        pm_format("libtiff cannot turn its tile %u into RGB",
                                  unsigned(TIFFComputeTile(tif, x, row, 0, 0))));
            r->holding = true;
        }
        break;
    default:
        break;
    }
    report_held(r, false);
    r->band = band;
}

// Reads scanlines on to row y: libtiff's codecs decode a strip's rows in
// turn, from its first.
void scan_to(tiff_reading* r, int y)
{
    const int strip_first = y / int(r->band_height) * int(r->band_height);
    if (r->next_scanline < strip_first || r->next_scanline > y)
        r->next_scanline = strip_first;
    while (r->next_scanline <= y) {
        r->s->row = r->next_scanline;
        r->holding = true;
        const int got =
            TIFFReadScanline(r->tif, r->decoded.data(), std::uint32_t(r->next_scanline), 0);
        report_held(r, got < 0, "libtiff cannot decode the row");
        ++r->next_scanline;
    }
    r->s->row = y;
}

// Row y of plane p of segment t, as libtiff decoded it.
const unsigned char* decoded_row(const tiff_reading* r, int y, int t, int p)
{
    if (r->way == road::scanlines)
        return r->decoded.data();
    return r->decoded.data() + std::size_t(p * r->segments + t) * r->segment_bytes +
           std::size_t(y - r->band_first) * r->line_bytes;
}

// Row y's planned columns in the TIFF form, from the band.
void gather_form(tiff_reading* r, int y)
{
    const tiff_facts& f = r->facts;
    const std::size_t spp = std::size_t(f.samples);
    const int width = f.tiled ? int(f.tile_width) : r->cols;
    for (int t = 0; t < r->segments; ++t) {
        const int x0 = (r->tile_first + t) * width;
        const int lo = std::max(x0, r->first_col);
        const int hi = std::min(x0 + width - 1, r->last_col);
        if (lo > hi)
            continue;
        const std::size_t count = std::size_t(hi - lo + 1);
        unsigned char* dst = r->form.data() + std::size_t(lo - r->first_col) * r->form_bytes;
        for (int p = 0; p < r->planes; ++p) {
            const unsigned char* src = decoded_row(r, y, t, p);
            if (r->planes == 1)
                unpack(src, std::size_t(lo - x0) * spp, count * spp, f.bits, dst, 1);
            else
                unpack(src, std::size_t(lo - x0), count, f.bits,
                       dst + std::size_t(p) * r->sample_bytes, spp);
        }
    }
}

// Row y's planned columns in the TIFF form, from libtiff's RGBA raster,
// which holds a strip's or a tile's rows bottom up.
void gather_rgb(tiff_reading* r, int y)
{
    const tiff_facts& f = r->facts;
    const bool tiled = r->way == road::rgba_tiles;
    const int width = tiled ? int(f.tile_width) : r->cols;
    const int height = tiled ? int(f.tile_length) : r->band_rows;
    for (int t = 0; t < r->segments; ++t) {
        const int x0 = (r->tile_first + t) * width;
        const int lo = std::max(x0, r->first_col);
        const int hi = std::min(x0 + width - 1, r->last_col);
        const std::uint32_t* line =
            r->raster.data() + std::size_t(t) * r->segment_bytes +
            std::size_t(height - 1 - (y - r->band_first)) * std::size_t(width);
        for (int x = lo; x <= hi; ++x) {
            const std::uint32_t abgr = line[x - x0];
            unsigned char* dst = r->form.data() + std::size_t(x - r->first_col) * 3;
            dst[0] = static_cast<unsigned char>(TIFFGetR(abgr));
            dst[1] = static_cast<unsigned char>(TIFFGetG(abgr));
            dst[2] = static_cast<unsigned char>(TIFFGetB(abgr));
        }
    }
}

// A strip's 1-bit row as the bitmap's bits, only the planned bytes: a
// MinIsWhite page's bits as they stand, a MinIsBlack one's turned.
const unsigned char* strip_bits(tiff_reading* r, int y, std::int64_t* offset)
{
    const unsigned char* src = decoded_row(r, y, 0, 0);
    const std::size_t from = std::size_t(r->first_col) / 8, to = std::size_t(r->last_col) / 8;
    const unsigned char flip = r->facts.photometric == PHOTOMETRIC_MINISBLACK ? 0xff : 0;
    for (std::size_t i = from; i <= to; ++i)
        r->out[i - from] = static_cast<unsigned char>(src[i] ^ flip);
    *offset = std::int64_t(r->first_col % 8);
    return r->out.data();
}

// The TIFF form's row in the PNM form.
const unsigned char* form_to_pnm(tiff_reading* r)
{
    const tiff_facts& f = r->facts;
    const unsigned char* src = r->form.data();
    unsigned char* dst = r->out.data();
    if (r->bitmap) {
        const unsigned black = f.photometric == PHOTOMETRIC_MINISWHITE ? 1 : 0;
        std::memset(dst, 0, r->out.size());
        for (std::size_t i = 0; i < r->n; ++i)
            if (src[i] == black)
                dst[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        return dst;
    }
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        const std::size_t k = r->out.size() / r->n;
        for (std::size_t i = 0; i < r->n; ++i) {
            const std::size_t index =
                r->sample_bytes == 2 ? std::size_t(src[2 * i]) << 8 | src[2 * i + 1] : src[i];
            std::memcpy(dst + i * k, r->lut.data() + index * k, k);
        }
        return dst;
    }
    if (f.photometric != PHOTOMETRIC_MINISWHITE)
        return src;
    const std::uint32_t full = tiff_form_maxval(f);
    const std::size_t step = r->form_bytes;
    std::memcpy(dst, src, r->form.size());
    for (std::size_t i = 0; i < r->n; ++i) { // the gray, not the alpha after it
        unsigned char* p = dst + i * step;
        if (r->sample_bytes == 2) {
            const std::uint32_t v = full - (std::uint32_t(p[0]) << 8 | p[1]);
            p[0] = static_cast<unsigned char>(v >> 8), p[1] = static_cast<unsigned char>(v);
        } else
            p[0] = static_cast<unsigned char>(full - p[0]);
    }
    return dst;
}

} // namespace

const unsigned char* tiff_read_row(tiff_reading* r, int y, std::int64_t* offset)
{
    *offset = 0;
    r->s->row = y;
    r->in_rows = true;
    if (r->way == road::position) {
        read_span(r, y);
        if (r->sample_bytes == 2 && !r->facts.big_endian)
            swap_words(r->decoded.data(), r->decoded.size());
        return r->decoded.data();
    }
    if (r->way == road::scanlines)
        scan_to(r, y);
    else if (y < r->band_first || y >= r->band_first + r->band_rows || r->band < 0)
        load_band(r, y / int(r->band_height));
    if (r->pnm_form && r->bitmap && !r->facts.tiled)
        return strip_bits(r, y, offset);
    if (r->way == road::rgba_strips || r->way == road::rgba_tiles)
        gather_rgb(r, y);
    else
        gather_form(r, y);
    return r->pnm_form ? form_to_pnm(r) : r->form.data();
}

void tiff_read_end(tiff_reading* r)
{
    r->decoded = {};
    r->raster = {};
    r->form = {};
    r->out = {};
    r->lut = {};
    r->band = -1;
    r->in_rows = false;
}

namespace {

std::uint64_t file_word(const unsigned char* p, std::size_t bytes, bool big_endian)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v |= std::uint64_t(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// The offset of the directory after the current one, as the file gives
// it; 0 where none follows. libtiff keeps it to itself.
std::uint64_t next_directory(const tiff_reading* r)
{
    const bool big = TIFFIsBigTIFF(r->tif) != 0;
    const bool big_endian = TIFFIsBigEndian(r->tif) != 0;
    const std::size_t count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12,
                      offset_bytes = big ? 8 : 4;
    const std::uint64_t at = TIFFCurrentDirOffset(r->tif);
    unsigned char word[8];
    if (pm_readat(r->s, word, count_bytes, r->base + std::int64_t(at)) != count_bytes)
        return 0;
    const std::uint64_t entries = file_word(word, count_bytes, big_endian);
    if (entries > (std::uint64_t(INT64_MAX) - at) / entry_bytes - 1)
        return 0;
    const std::uint64_t next_at = at + count_bytes + entries * entry_bytes;
    if (next_at > std::uint64_t(r->size) ||
        pm_readat(r->s, word, offset_bytes, r->base + std::int64_t(next_at)) != offset_bytes)
        return 0;
    return file_word(word, offset_bytes, big_endian);
}

} // namespace

bool tiff_next_page(pm_stream* s)
{
    tiff_reading* r = s->tiff_in;
    if (!r || TIFFLastDirectory(r->tif))
        return false;
    const std::uint64_t next = next_directory(r);
    if (next == 0 ||
        std::find(r->directories.begin(), r->directories.end(), next) != r->directories.end())
        return false;
    r->in_rows = false;
    r->page = r->directories.size() + 1;
    s->row = -1;
    r->holding = true;
    report_held(r, !TIFFReadDirectory(r->tif));
    r->directories.push_back(TIFFCurrentDirOffset(r->tif));
    return true;
}

bool tiff_is_open(const pm_stream* s)
{
    return s->tiff_in != nullptr;
}

void tiff_read_close(pm_stream* s)
{
    tiff_reading* r = s->tiff_in;
    if (!r)
        return;
    s->tiff_in = nullptr;
    TIFFClose(r->tif);
    delete r;
}

// ---- padding ----

namespace {

// The index of the palette entry of the colour at the PNM form's maxval.
std::uint32_t palette_index(const tiff_facts& f, const pm_colour& colour, const std::string& where)
{
    const std::size_t entries = f.colormap.size() / 3;
    const bool bytes = palette_of_bytes(f);
    const pm_colour_samples c = pm_colour_at(colour, bytes ? 255 : 65535);
    const std::uint32_t scale = bytes ? 257 : 1;
    for (std::size_t i = 0; i < entries; ++i)
        if (f.colormap[i] == c.r * scale && f.colormap[entries + i] == c.g * scale &&
            f.colormap[2 * entries + i] == c.b * scale)
            return std::uint32_t(i);
    pm_error("-padcolor cannot pad %s with %s: its palette of %zu colours has no such entry.",
             where.c_str(), pm_colour_text(colour).c_str(), entries);
}

} // namespace

std::vector<std::uint32_t> tiff_padding_samples(const tiff_facts& facts, const pm_colour* colour,
                                                const std::string& where)
{
    const tiff_facts& f = facts;
    std::vector<std::uint32_t> samples(std::size_t(tiff_form_depth(f)), 0);
    if (!colour)
        return samples; // 0: black or white by the photometric, and transparent
    if (colour->transparent) {
        if (f.extra == 0)
            pm_error("-padcolor cannot make the padding of %s transparent: it has no alpha "
                     "(an extra sample with ExtraSamples 1 or 2).",
                     where.c_str());
        return samples;
    }
    const std::uint32_t full = tiff_form_maxval(f);
    const pm_colour_samples c = pm_colour_at(*colour, full);
    switch (f.photometric) {
    case PHOTOMETRIC_PALETTE:
        samples[0] = palette_index(f, *colour, where);
        break;
    case PHOTOMETRIC_SEPARATED:
        pm_error("-padcolor cannot colour the padding of %s: it is a CMYK image, whose inks "
                 "have no exact colours; without -padcolor it is padded with no ink (white).",
                 where.c_str());
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
        // A bitmap's padding is black or white as the PBM view decides.
        const std::uint32_t gray = f.bits == 1 && f.extra == 0 ? (c.bitmap_white ? 1 : 0) : c.gray;
        samples[0] = f.photometric == PHOTOMETRIC_MINISWHITE ? full - gray : gray;
        break;
    }
    default:
        samples[0] = c.r, samples[1] = c.g, samples[2] = c.b;
        break;
    }
    if (f.extra > 0)
        samples.back() = full; // opaque
    return samples;
}

// ---- writing ----

// libtiff's hold on a file across its pages, and where it stands in the
// file, which it sees through the procedures below.
struct tiff_output {
    TIFF* tiff = nullptr;
    pm_stream* out = nullptr;
    std::int64_t base = 0; // the file offset of the TIFF's header
    std::int64_t at = 0;   // libtiff's position, from base
    std::int64_t size = 0; // the bytes from base that libtiff wrote
    int page = 1;          // the page begun last, from 1
    // A page was begun and given up after a failure: nothing more is
    // written, and libtiff's complaints about that are not reported.
    bool abandoned = false;
    // What messages say is being done.
    enum { opening, tagging, writing_rows, ending, closing } phase = opening;
    int first_row = 0;
    int last_row = 0;
};

struct tiff_writing {
    pm_stream* out = nullptr;
    tiff_output* file = nullptr; // nullptr when streamed
    int cols = 0;
    int rows = 0;
    int samples = 1;
    int bits = 8;
    bool separate = false; // one plane a sample
    bool tiled = false;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_length = 0;
    std::uint32_t rows_per_strip = 1;
    std::size_t pixel_bytes = 1; // in the TIFF form
    // The bytes of a packed row of a strip, or of a tile, of one plane.
    std::size_t line_bytes = 0;
    // 16-bit samples go to libtiff in the machine's order, to a streamed
    // file in the file's (little-endian).
    bool little16 = std::endian::native == std::endian::little;
    int y = 0;          // the next row
    bool ended = false; // the page's directory is written
    // A strip, or a row of tiles across the page, of each plane in turn.
    std::vector<unsigned char> band;
    std::size_t plane_bytes = 0;
    std::vector<unsigned char> packed; // a streamed row
};

namespace {

// The largest offset a classic TIFF holds.
constexpr std::uint64_t classic_limit = 0xffffffffu;

// A strip of rows wants a buffer below this; a single row may pass it.
constexpr std::size_t most_strip_bytes = 8 * 1024 * 1024;

// About the size of a strip that the rows per strip are left to us for:
// small enough to keep little in memory, large enough that the strips'
// own cost in offsets and codec starts stays small.
constexpr std::size_t chosen_strip_bytes = 64 * 1024;

std::string where(const tiff_output* o)
{
    switch (o->phase) {
    case tiff_output::opening:
        return pm_format("starting page %d", o->page);
    case tiff_output::tagging:
        return pm_format("setting the tags of page %d", o->page);
    case tiff_output::writing_rows:
        return pm_format("writing rows %d to %d of page %d", o->first_row, o->last_row, o->page);
    case tiff_output::ending:
        return pm_format("writing the directory of page %d", o->page);
    case tiff_output::closing:
        break;
    }
    return "closing the file";
}

int write_error(TIFF*, void* user_data, const char*, const char* fmt, va_list args)
{
    const auto* o = static_cast<tiff_output*>(user_data);
    if (o->abandoned)
        return 1;
    pm_error("Cannot write the TIFF image %s: %s (%s).", o->out->name.c_str(),
             libtiff_words(o->out, fmt, args).c_str(), where(o).c_str());
}

// What libtiff warns of while writing is what it fixes itself, such as a
// text tag without its final null byte.
int write_warning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

[[noreturn]] void libtiff_failed(const tiff_output* o)
{
    pm_error("Cannot write the TIFF image %s: libtiff fails without saying why (%s).",
             o->out->name.c_str(), where(o).c_str());
}

// libtiff reads, writes and moves in the file through these, by position
// from the header on; the stream's buffer was flushed before and stays
// unused while libtiff holds the file.
tmsize_t file_read(thandle_t handle, void* buf, tmsize_t n)
{
    auto* o = static_cast<tiff_output*>(handle);
    std::size_t done = 0;
    while (done < std::size_t(n)) {
        const std::ptrdiff_t got =
            pm_pread(o->out->fd, static_cast<unsigned char*>(buf) + done, std::size_t(n) - done,
                     o->base + o->at + std::int64_t(done));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            pm_error("Cannot write the TIFF image %s: libtiff cannot read back what it wrote: %s "
                     "(%s).",
                     o->out->name.c_str(), std::strerror(errno), where(o).c_str());
        }
        done += std::size_t(got);
    }
    o->at += std::int64_t(done);
    return tmsize_t(done);
}

tmsize_t file_write(thandle_t handle, void* buf, tmsize_t n)
{
    auto* o = static_cast<tiff_output*>(handle);
    if (o->abandoned)
        return 0;
    pm_writeat(o->out, buf, std::size_t(n), o->base + o->at);
    o->at += std::int64_t(n);
    o->size = std::max(o->size, o->at);
    return n;
}

toff_t file_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* o = static_cast<tiff_output*>(handle);
    const std::int64_t from = whence == SEEK_CUR ? o->at : whence == SEEK_END ? o->size : 0;
    o->at = from + std::int64_t(offset);
    return toff_t(o->at);
}

// The stream is closed by its owner, after tiff_write_close.
int file_close(thandle_t)
{
    return 0;
}

toff_t file_size(thandle_t handle)
{
    return toff_t(static_cast<tiff_output*>(handle)->size);
}

tiff_output* open_file(pm_stream* out, bool big, bool big_endian)
{
    pm_flush(out);
    auto* o = new tiff_output;
    o->out = out;
    o->base = pm_tell(out);
    out->tiff_out = o;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        pm_error("Out of memory: cannot start writing the TIFF image %s.", out->name.c_str());
    TIFFOpenOptionsSetErrorHandlerExtR(options, write_error, o);
    TIFFOpenOptionsSetWarningHandlerExtR(options, write_warning, o);
    const std::string mode = std::string("w") + (big ? "8" : "") + (big_endian ? "b" : "l");
    o->tiff = TIFFClientOpenExt(out->name.c_str(), mode.c_str(), o, file_read, file_write,
                                file_seek, file_close, file_size, nullptr, nullptr, options);
    TIFFOpenOptionsFree(options);
    if (!o->tiff)
        libtiff_failed(o);
    return o;
}

// ---- the page's layout ----

int sample_bytes(int bits)
{
    return bits <= 8 ? 1 : 2;
}

std::size_t packed_bytes(std::size_t pixels, int samples, int bits)
{
    return (pixels * std::size_t(samples) * std::size_t(bits) + 7) / 8;
}

// libtiff writes tiles only of sides that are multiples of 16, and not 0.
std::uint32_t tile_side(std::uint32_t side)
{
    return std::max<std::uint32_t>(16, (side + 15) / 16 * 16);
}

std::uint32_t strip_rows(const tiff_facts& f, std::size_t row_bytes, int rows)
{
    const std::size_t most = std::max<std::size_t>(1, most_strip_bytes / row_bytes);
    const std::size_t wanted = f.rows_per_strip != 0 && !f.tiled
                                   ? f.rows_per_strip
                                   : std::max<std::size_t>(1, chosen_strip_bytes / row_bytes);
    return std::uint32_t(std::min({wanted, most, std::size_t(rows)}));
}

void lay_out(tiff_writing* w, int cols, int rows, const tiff_facts& f, bool streamed)
{
    w->cols = cols;
    w->rows = rows;
    w->samples = f.samples;
    w->bits = f.bits;
    w->separate = f.planar == PLANARCONFIG_SEPARATE && !streamed;
    w->tiled = f.tiled && !streamed;
    w->pixel_bytes = std::size_t(f.samples) * std::size_t(sample_bytes(f.bits));
    const int plane_samples = w->separate ? 1 : f.samples;
    const std::size_t planes = w->separate ? std::size_t(f.samples) : 1;
    if (w->tiled) {
        w->tile_width = tile_side(f.tile_width);
        w->tile_length = tile_side(f.tile_length);
        w->line_bytes = packed_bytes(w->tile_width, plane_samples, f.bits);
        const std::size_t across = (std::size_t(cols) + w->tile_width - 1) / w->tile_width;
        w->plane_bytes = across * w->tile_length * w->line_bytes;
    } else {
        w->line_bytes = packed_bytes(std::size_t(cols), plane_samples, f.bits);
        w->rows_per_strip = strip_rows(f, w->line_bytes * planes, rows);
        w->plane_bytes = w->rows_per_strip * w->line_bytes;
    }
}

// The bytes of the page's samples as the file holds them, uncompressed.
std::uint64_t page_bytes(const tiff_writing* w)
{
    const std::uint64_t planes = w->separate ? std::uint64_t(w->samples) : 1;
    if (!w->tiled)
        return std::uint64_t(w->rows) * w->line_bytes * planes;
    const std::uint64_t down = (std::uint64_t(w->rows) + w->tile_length - 1) / w->tile_length;
    return down * w->plane_bytes * planes;
}

std::uint64_t tag_bytes(const tiff_facts& f)
{
    std::uint64_t bytes = f.colormap.size() * 2;
    for (const tiff_tag& t : f.tags)
        bytes += t.data.size() + 20;
    return bytes;
}

// Whether a page written by libtiff may pass the 4 GiB of a classic TIFF:
// its samples, what a compression may add to them where they do not
// compress (about an eighth, for LZW on noise), its strips' offsets and
// its tags.
bool may_pass_classic(const tiff_writing* w, const tiff_facts& f)
{
    const std::uint64_t bytes = page_bytes(w);
    const std::uint64_t strip_bytes =
        w->tiled ? std::uint64_t(w->tile_length) * w->line_bytes : w->plane_bytes;
    const std::uint64_t strips = bytes / strip_bytes + 1;
    const std::uint64_t margin = (f.compression == COMPRESSION_NONE ? 0 : bytes / 8) + strips * 16 +
                                 tag_bytes(f) + 1024 * 1024;
    return bytes + margin > classic_limit;
}

// ---- the GeoTIFF tags, moved by the cut's origin ----

constexpr std::uint32_t model_pixel_scale = 33550;
constexpr std::uint32_t model_tiepoint = 33922;
constexpr std::uint32_t model_transformation = 34264;

const tiff_tag* find_tag(const tiff_facts& f, std::uint32_t tag)
{
    for (const tiff_tag& t : f.tags)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

std::vector<double> doubles(const tiff_tag& t)
{
    std::vector<double> v(t.data.size() / sizeof(double));
    std::memcpy(v.data(), t.data.data(), v.size() * sizeof(double));
    return v;
}

std::vector<unsigned char> bytes_of(const std::vector<double>& v)
{
    std::vector<unsigned char> bytes(v.size() * sizeof(double));
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// The cut's pixel (0, 0) is the input's (x0, y0): a tiepoint with a pixel
// scale ties the cut's corner to the point of the model it shows, as GDAL
// writes it (its raster height K stays, as nothing moves it); ground
// control points, tiepoints without a scale, are each moved; a
// transformation takes the corner's place in its offsets.
std::vector<double> moved(const tiff_facts& f, const tiff_tag& t, double x0, double y0)
{
    std::vector<double> v = doubles(t);
    if (t.tag == model_transformation) {
        if (v.size() == 16)
            for (int r = 0; r < 4; ++r)
                v[4 * r + 3] += v[4 * r] * x0 + v[4 * r + 1] * y0;
        return v;
    }
    const tiff_tag* scale = find_tag(f, model_pixel_scale);
    const std::vector<double> s =
        scale && scale->type == TIFF_DOUBLE ? doubles(*scale) : std::vector<double>();
    if (v.size() == 6 && s.size() >= 2)
        return {0, 0, v[2], v[3] + (x0 - v[0]) * s[0], v[4] - (y0 - v[1]) * s[1], v[5]};
    for (std::size_t i = 0; i + 1 < v.size(); i += 6)
        v[i] -= x0, v[i + 1] -= y0;
    return v;
}

// The tag's values as the cut holds them.
std::vector<unsigned char> values_in_cut(const tiff_facts& f, const tiff_tag& t, std::int64_t x0,
                                         std::int64_t y0, const pm_stream* out)
{
    if (t.tag != model_tiepoint && t.tag != model_transformation)
        return t.data;
    if (t.type != TIFF_DOUBLE)
        pm_error("Cannot write the TIFF image %s: its GeoTIFF tag %u holds values of type %d, "
                 "where a cut moves DOUBLE (12) ones to its corner.",
                 out->name.c_str(), t.tag, t.type);
    return bytes_of(moved(f, t, double(x0), double(y0)));
}

// A ColorMap holds 2^bits entries of each colour, which readers take as
// they come.
void check_colormap(const tiff_facts& f, const pm_stream* out)
{
    const std::size_t entries = std::size_t(1) << f.bits;
    if (f.photometric == PHOTOMETRIC_PALETTE && f.colormap.size() != 3 * entries)
        pm_error("Internal error: a palette of %d bits has %zu ColorMap values, not %zu, for %s.",
                 f.bits, f.colormap.size(), 3 * entries, out->name.c_str());
}

// The text of an ASCII tag, up to its first null byte.
std::string text_of(const std::vector<unsigned char>& data)
{
    return std::string(data.begin(), std::find(data.begin(), data.end(), 0));
}

// ---- the page through libtiff ----

template <class... Values> void set_field(const tiff_output* o, ttag_t tag, Values... values)
{
    if (!TIFFSetField(o->tiff, tag, values...))
        pm_error("Cannot write the TIFF image %s: libtiff refuses the value of tag %u (%s).",
                 o->out->name.c_str(), unsigned(tag), where(o).c_str());
}

// libtiff's names for the tags it does not know, which it keeps.
const char* private_name(std::uint32_t tag)
{
    switch (tag) {
    case model_pixel_scale:
        return "ModelPixelScale";
    case model_tiepoint:
        return "ModelTiepoint";
    case model_transformation:
        return "ModelTransformation";
    case 34735:
        return "GeoKeyDirectory";
    case 34736:
        return "GeoDoubleParams";
    case 34737:
        return "GeoAsciiParams";
    default:
        return "Private";
    }
}

// libtiff takes only tags it knows. The ones it does not, the GeoTIFF
// ones among them, are made known to it page by page, as the page's tags
// say, since a new directory forgets them; that leaves alone what libtiff
// knows of the files being read at the same time.
const TIFFField* field_of(const tiff_output* o, const tiff_tag& t)
{
    if (const TIFFField* known = TIFFFindField(o->tiff, t.tag, TIFF_ANY))
        return known;
    const bool text = t.type == TIFF_ASCII;
    TIFFFieldInfo info{t.tag,
                       short(text ? TIFF_VARIABLE : TIFF_VARIABLE2),
                       short(text ? TIFF_VARIABLE : TIFF_VARIABLE2),
                       TIFFDataType(t.type),
                       FIELD_CUSTOM,
                       1,
                       static_cast<unsigned char>(text ? 0 : 1),
                       const_cast<char*>(private_name(t.tag))};
    if (TIFFMergeFieldInfo(o->tiff, &info, 1) != 0)
        libtiff_failed(o);
    return TIFFFindField(o->tiff, t.tag, TIFF_ANY);
}

void copy_tag(const tiff_output* o, const tiff_tag& t, const std::vector<unsigned char>& data)
{
    const TIFFField* field = field_of(o, t);
    if (t.type == TIFF_ASCII) {
        set_field(o, t.tag, text_of(data).c_str());
    } else if (TIFFFieldPassCount(field)) {
        set_field(o, t.tag, std::uint32_t(t.count), data.data());
    } else if (t.count == 1 && t.type == TIFF_SHORT) {
        std::uint16_t v;
        std::memcpy(&v, data.data(), 2);
        set_field(o, t.tag, int(v));
    } else if (t.count == 1 && t.type == TIFF_RATIONAL) {
        float v;
        std::memcpy(&v, data.data(), 4);
        set_field(o, t.tag, double(v));
    } else {
        pm_error("Internal error: tag %u of type %d and %llu values is to be copied into %s, "
                 "which copies single SHORT and RATIONAL values of the tags libtiff knows.",
                 t.tag, t.type, static_cast<unsigned long long>(t.count), o->out->name.c_str());
    }
}

bool takes_predictor(int compression)
{
    return compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
           compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD ||
           compression == COMPRESSION_LZMA;
}

void set_compression(const tiff_output* o, const tiff_facts& f, int level)
{
    set_field(o, TIFFTAG_COMPRESSION, f.compression);
    if (f.predictor != PREDICTOR_NONE && takes_predictor(f.compression))
        set_field(o, TIFFTAG_PREDICTOR, f.predictor);
    if (level == 0)
        return;
    if (f.compression == COMPRESSION_ADOBE_DEFLATE || f.compression == COMPRESSION_DEFLATE)
        set_field(o, TIFFTAG_ZIPQUALITY, level);
    else if (f.compression == COMPRESSION_ZSTD)
        set_field(o, TIFFTAG_ZSTD_LEVEL, level);
}

void set_colormap(const tiff_output* o, const tiff_facts& f)
{
    const std::size_t entries = std::size_t(1) << f.bits;
    const std::uint16_t* map = f.colormap.data();
    set_field(o, TIFFTAG_COLORMAP, map, map + entries, map + 2 * entries);
}

void set_tags(const tiff_writing* w, const tiff_facts& f, int level, std::int64_t x0,
              std::int64_t y0)
{
    const tiff_output* o = w->file;
    set_field(o, TIFFTAG_IMAGEWIDTH, std::uint32_t(w->cols));
    set_field(o, TIFFTAG_IMAGELENGTH, std::uint32_t(w->rows));
    set_field(o, TIFFTAG_BITSPERSAMPLE, f.bits);
    set_field(o, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    set_field(o, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    set_field(o, TIFFTAG_PHOTOMETRIC, f.photometric);
    set_field(o, TIFFTAG_PLANARCONFIG, w->separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (f.extra != 0) {
        const std::uint16_t kind = f.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        set_field(o, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    set_compression(o, f, level);
    if (w->tiled) {
        set_field(o, TIFFTAG_TILEWIDTH, w->tile_width);
        set_field(o, TIFFTAG_TILELENGTH, w->tile_length);
    } else {
        set_field(o, TIFFTAG_ROWSPERSTRIP, w->rows_per_strip);
    }
    if (f.photometric == PHOTOMETRIC_PALETTE)
        set_colormap(o, f);
    for (const tiff_tag& t : f.tags)
        copy_tag(o, t, values_in_cut(f, t, x0, y0, w->out));
}

// ---- rows ----

unsigned form_sample(const unsigned char* p, int bytes)
{
    return bytes == 1 ? p[0] : unsigned(p[0]) << 8 | p[1];
}

// Packs the samples of n pixels of the TIFF form (of one plane, or all of
// them) into dst as the file holds them: bytes, 16-bit words, or other
// sizes as bits from the most significant on, the row's last byte filled
// with zeros.
void pack(const tiff_writing* w, const unsigned char* src, std::size_t n, int plane,
          unsigned char* dst)
{
    const std::size_t per = std::size_t(w->samples);
    const std::size_t first = w->separate ? std::size_t(plane) : 0;
    const std::size_t count = w->separate ? 1 : per;
    if (w->bits == 8) {
        if (count == per) {
            std::memcpy(dst, src, n * per);
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = src[i * per + first];
        return;
    }
    if (w->bits == 16) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < count; ++k, dst += 2) {
                const unsigned char* s = src + 2 * (i * per + first + k);
                dst[0] = w->little16 ? s[1] : s[0];
                dst[1] = w->little16 ? s[0] : s[1];
            }
        return;
    }
    const int bytes = sample_bytes(w->bits);
    std::uint32_t held = 0;
    int held_bits = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < count; ++k) {
            held = held << w->bits |
                   form_sample(src + std::size_t(bytes) * (i * per + first + k), bytes);
            held_bits += w->bits;
            while (held_bits >= 8) {
                held_bits -= 8;
                *dst++ = static_cast<unsigned char>(held >> held_bits);
            }
            held &= (std::uint32_t(1) << held_bits) - 1;
        }
    if (held_bits > 0)
        *dst = static_cast<unsigned char>(held << (8 - held_bits));
}

int planes_of(const tiff_writing* w)
{
    return w->separate ? w->samples : 1;
}

// The band's rows go to libtiff: the strip of each plane, or the band's
// tiles, which then start again from zeros, the padding of the tiles at
// the page's right and lower edges.
void write_band(tiff_writing* w, int last_row)
{
    tiff_output* o = w->file;
    o->phase = tiff_output::writing_rows;
    o->last_row = last_row;
    TIFF* tif = o->tiff;
    for (int p = 0; p < planes_of(w); ++p) {
        unsigned char* plane = w->band.data() + std::size_t(p) * w->plane_bytes;
        if (!w->tiled) {
            const std::uint32_t strip =
                TIFFComputeStrip(tif, std::uint32_t(o->first_row), std::uint16_t(p));
            const std::size_t bytes = std::size_t(last_row - o->first_row + 1) * w->line_bytes;
            if (TIFFWriteEncodedStrip(tif, strip, plane, tmsize_t(bytes)) < 0)
                libtiff_failed(o);
            continue;
        }
        const std::size_t tile_bytes = std::size_t(w->tile_length) * w->line_bytes;
        for (std::uint32_t x = 0; x < std::uint32_t(w->cols);
             x += w->tile_width, plane += tile_bytes) {
            const std::uint32_t tile =
                TIFFComputeTile(tif, x, std::uint32_t(o->first_row), 0, std::uint16_t(p));
            if (TIFFWriteEncodedTile(tif, tile, plane, tmsize_t(tile_bytes)) < 0)
                libtiff_failed(o);
        }
    }
    if (w->tiled)
        std::fill(w->band.begin(), w->band.end(), 0);
    o->first_row = last_row + 1;
}

void put_row(tiff_writing* w, const unsigned char* row)
{
    const std::uint32_t band_rows = w->tiled ? w->tile_length : w->rows_per_strip;
    const std::size_t r = std::size_t(std::uint32_t(w->y) % band_rows);
    for (int p = 0; p < planes_of(w); ++p) {
        unsigned char* plane = w->band.data() + std::size_t(p) * w->plane_bytes;
        if (!w->tiled) {
            pack(w, row, std::size_t(w->cols), p, plane + r * w->line_bytes);
            continue;
        }
        const std::size_t tile_bytes = std::size_t(w->tile_length) * w->line_bytes;
        for (std::size_t x = 0; x < std::size_t(w->cols); x += w->tile_width, plane += tile_bytes)
            pack(w, row + x * w->pixel_bytes,
                 std::min<std::size_t>(w->tile_width, std::size_t(w->cols) - x), p,
                 plane + r * w->line_bytes);
    }
    if (r + 1 == band_rows || w->y + 1 == w->rows)
        write_band(w, w->y);
}

// ---- the streamed file ----

// The bytes of a value of a TIFF field type; a RATIONAL, handed over as a
// float, is written as two LONGs.
std::size_t type_bytes(int type)
{
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        return 8;
    default:
        return 1;
    }
}

void put_le(std::vector<unsigned char>* bytes, std::uint64_t v, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, v >>= 8)
        bytes->push_back(static_cast<unsigned char>(v));
}

// A float as the fraction a RATIONAL holds: exact where the float's bits
// fit a denominator that is a power of two.
void put_rational(std::vector<unsigned char>* bytes, float value, bool is_signed)
{
    const double v = std::fabs(double(value));
    std::uint64_t denominator = 1;
    while (denominator < (std::uint64_t(1) << 31) && v * double(denominator * 2) < 2147483647.0 &&
           v * double(denominator) != std::floor(v * double(denominator)))
        denominator *= 2;
    std::uint64_t numerator = std::uint64_t(std::llround(v * double(denominator)));
    if (!is_signed)
        numerator = std::min<std::uint64_t>(numerator, classic_limit);
    const std::int64_t sign = value < 0 && is_signed ? -1 : 1;
    put_le(bytes, std::uint64_t(sign * std::int64_t(numerator)) & classic_limit, 4);
    put_le(bytes, denominator, 4);
}

// A field of the streamed directory: its values little-endian, or, for
// the strips' offsets and byte counts, made as they are written.
struct field {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<unsigned char> values;
    enum { held, offsets, byte_counts } made = held;
};

field numbers(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& v)
{
    field f{tag, type, v.size(), {}};
    for (std::uint64_t x : v)
        put_le(&f.values, x, type_bytes(type));
    return f;
}

// A copied tag's values, from the machine's order.
field copied(const tiff_tag& t, const std::vector<unsigned char>& data)
{
    field f{std::uint16_t(t.tag), std::uint16_t(t.type), t.count, {}};
    if (t.type == TIFF_ASCII) {
        const std::string text = text_of(data);
        f.values.assign(text.begin(), text.end());
        f.values.push_back(0);
        f.count = f.values.size();
        return f;
    }
    const bool rational = t.type == TIFF_RATIONAL || t.type == TIFF_SRATIONAL;
    const std::size_t size = rational ? 4 : type_bytes(t.type);
    for (std::size_t i = 0; i + size <= data.size(); i += size) {
        if (rational) {
            float v;
            std::memcpy(&v, data.data() + i, 4);
            put_rational(&f.values, v, t.type == TIFF_SRATIONAL);
            continue;
        }
        std::uint64_t v = 0;
        if (size == 1)
            v = data[i];
        else if (size == 2) {
            std::uint16_t x;
            std::memcpy(&x, data.data() + i, 2);
            v = x;
        } else if (size == 4) {
            std::uint32_t x;
            std::memcpy(&x, data.data() + i, 4);
            v = x;
        } else {
            std::memcpy(&v, data.data() + i, 8);
        }
        put_le(&f.values, v, size);
    }
    f.count = f.values.size() / type_bytes(t.type);
    return f;
}

std::vector<field> streamed_fields(const tiff_writing* w, const tiff_facts& f, std::int64_t x0,
                                   std::int64_t y0)
{
    const std::uint64_t spp = std::uint64_t(f.samples);
    std::vector<field> fields = {
        numbers(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {std::uint64_t(w->cols)      }
          ),
        numbers(TIFFTAG_IMAGELENGTH, TIFF_LONG, {std::uint64_t(w->rows)      }
          ),
        numbers(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT,
                std::vector<std::uint64_t>(spp, std::uint64_t(f.bits))),
        numbers(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_NONE            }
          ),
        numbers(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {std::uint64_t(f.photometric)}
          ),
        field{TIFFTAG_STRIPOFFSETS,         TIFF_LONG, 0, {}, field::offsets},
        numbers(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {spp                          }
          ),
        numbers(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {w->rows_per_strip             }
          ),
        field{TIFFTAG_STRIPBYTECOUNTS,                          TIFF_LONG, 0, {}, field::byte_counts},
        numbers(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {PLANARCONFIG_CONTIG           }
          ),
        numbers(TIFFTAG_SAMPLEFORMAT, TIFF_SHORT,
                std::vector<std::uint64_t>(spp, SAMPLEFORMAT_UINT)),
    };
    if (f.extra != 0)
        fields.push_back(numbers(
            TIFFTAG_EXTRASAMPLES, TIFF_SHORT,
            {std::uint64_t(f.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA)}));
    if (f.photometric == PHOTOMETRIC_PALETTE)
        fields.push_back(numbers(TIFFTAG_COLORMAP, TIFF_SHORT,
                                 std::vector<std::uint64_t>(f.colormap.begin(), f.colormap.end())));
    for (const tiff_tag& t : f.tags)
        fields.push_back(copied(t, values_in_cut(f, t, x0, y0, w->out)));
    std::stable_sort(fields.begin(), fields.end(),
                     [](const field& a, const field& b) { return a.tag < b.tag; });
    return fields;
}

// Where each piece of the streamed file goes, all known before its first byte: the
// header, the directory, the values that do not fit in it, then the strips.
struct streamed_layout {
    bool big = false;
    std::uint64_t strips = 0;
    std::uint64_t strip_bytes = 0; // of a whole strip
    std::uint64_t page_bytes = 0;  // of all of them
    std::uint64_t directory = 0;   // its offset
    std::uint64_t data = 0;        // the first strip's offset
    std::vector<std::uint64_t> at; // each field's values, where out of line
};

std::uint64_t values_bytes(const field& f, bool big)
{
    return f.made == field::held ? f.values.size() : f.count * (big ? 8 : 4);
}

streamed_layout lay_out_stream(const tiff_writing* w, std::vector<field>* fields, bool big)
{
    streamed_layout l;
    l.big = big;
    l.strip_bytes = std::uint64_t(w->rows_per_strip) * w->line_bytes;
    l.strips = (std::uint64_t(w->rows) + w->rows_per_strip - 1) / w->rows_per_strip;
    l.page_bytes = std::uint64_t(w->rows) * w->line_bytes;
    l.directory = big ? 16 : 8;
    const std::uint64_t inline_bytes = big ? 8 : 4;
    std::uint64_t next =
        l.directory + (big ? 8 + 20 * fields->size() + 8 : 2 + 12 * fields->size() + 4);
    for (field& f : *fields) {
        if (f.made != field::held) {
            f.type = big ? TIFF_LONG8 : TIFF_LONG;
            f.count = l.strips;
        }
        const std::uint64_t bytes = values_bytes(f, big);
        l.at.push_back(bytes > inline_bytes ? next : 0);
        if (bytes > inline_bytes)
            next += (bytes + 1) / 2 * 2;
    }
    l.data = next;
    return l;
}

std::uint64_t strip_offset(const streamed_layout& l, std::uint64_t s)
{
    return l.data + s * l.strip_bytes;
}

std::uint64_t strip_byte_count(const streamed_layout& l, std::uint64_t s)
{
    return std::min(l.strip_bytes, l.page_bytes - s * l.strip_bytes);
}

// A field's values that are made as they are written, in pieces.
void write_made(pm_stream* out, const streamed_layout& l, const field& f)
{
    const std::size_t size = l.big ? 8 : 4;
    std::vector<unsigned char> piece;
    for (std::uint64_t s = 0; s < l.strips; ++s) {
        put_le(&piece, f.made == field::offsets ? strip_offset(l, s) : strip_byte_count(l, s),
               size);
        if (piece.size() >= pm_chunk || s + 1 == l.strips) {
            pm_write(out, piece.data(), piece.size());
            piece.clear();
        }
    }
}

void write_stream_head(pm_stream* out, const std::vector<field>& fields, const streamed_layout& l)
{
    std::vector<unsigned char> head = {'I', 'I'};
    const std::size_t word = l.big ? 8 : 4;
    if (l.big) {
        put_le(&head, 43, 2);
        put_le(&head, 8, 2);
        put_le(&head, 0, 2);
    } else {
        put_le(&head, 42, 2);
    }
    put_le(&head, l.directory, word);
    put_le(&head, fields.size(), l.big ? 8 : 2);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const field& f = fields[i];
        put_le(&head, f.tag, 2);
        put_le(&head, f.type, 2);
        put_le(&head, f.count, word);
        if (l.at[i] != 0) {
            put_le(&head, l.at[i], word);
            continue;
        }
        std::vector<unsigned char> values = f.values;
        if (f.made != field::held)
            put_le(&values, f.made == field::offsets ? strip_offset(l, 0) : strip_byte_count(l, 0),
                   type_bytes(f.type));
        values.resize(word, 0);
        head.insert(head.end(), values.begin(), values.end());
    }
    put_le(&head, 0, word);
    pm_write(out, head.data(), head.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (l.at[i] == 0)
            continue;
        const field& f = fields[i];
        if (f.made != field::held)
            write_made(out, l, f);
        else
            pm_write(out, f.values.data(), f.values.size());
        if (values_bytes(f, l.big) % 2 != 0)
            pm_write(out, "", 1);
    }
}

void start_stream(tiff_writing* w, const tiff_facts& f, std::int64_t x0, std::int64_t y0)
{
    // Standard output's compressed TIFF was refused before; a named pipe
    // or a device shows only here that it cannot seek.
    if (f.compression != COMPRESSION_NONE)
        pm_error("%s cannot be written by position, so it takes an uncompressed TIFF only: give "
                 "-compress none.",
                 w->out->name.c_str());
    std::vector<field> fields = streamed_fields(w, f, x0, y0);
    streamed_layout l = lay_out_stream(w, &fields, f.big_tiff);
    if (!l.big && l.data + l.page_bytes > classic_limit)
        l = lay_out_stream(w, &fields, true);
    write_stream_head(w->out, fields, l);
    w->little16 = true;
    w->packed.resize(w->line_bytes);
}

struct writing_guard {
    tiff_writing* w;
    ~writing_guard()
    {
        if (w)
            tiff_write_free(w);
    }
};

} // namespace

void tiff_check_writable(const std::string&) {}

bool tiff_encodes(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
        return TIFFIsCODECConfigured(std::uint16_t(compression)) != 0;
    default:
        return false;
    }
}

tiff_writing* tiff_write_start(pm_stream* out, int cols, int rows, const tiff_facts& facts,
                               int level, std::int64_t origin_col, std::int64_t origin_row,
                               bool streamed)
{
    check_colormap(facts, out);
    auto* w = new tiff_writing;
    writing_guard guard{w};
    w->out = out;
    lay_out(w, cols, rows, facts, streamed);
    if (streamed) {
        start_stream(w, facts, origin_col, origin_row);
        guard.w = nullptr;
        return w;
    }
    tiff_output* o = out->tiff_out;
    if (o)
        ++o->page;
    else
        o = open_file(out, facts.big_tiff || may_pass_classic(w, facts), facts.big_endian);
    w->file = o;
    o->phase = tiff_output::tagging;
    set_tags(w, facts, level, origin_col, origin_row);
    w->band.assign(w->plane_bytes * std::size_t(planes_of(w)), 0);
    o->first_row = 0;
    guard.w = nullptr;
    return w;
}

void tiff_write_row(tiff_writing* w, const unsigned char* row)
{
    if (w->file) {
        put_row(w, row);
    } else if (w->bits == 8) {
        pm_write(w->out, row, w->line_bytes);
    } else {
        pack(w, row, std::size_t(w->cols), 0, w->packed.data());
        pm_write(w->out, w->packed.data(), w->line_bytes);
    }
    ++w->y;
}

void tiff_write_end(tiff_writing* w)
{
    writing_guard guard{w};
    if (w->y != w->rows)
        pm_error("Internal error: a TIFF page of %s ends after %d of its %d rows.",
                 w->out->name.c_str(), w->y, w->rows);
    if (!w->file)
        return;
    w->file->phase = tiff_output::ending;
    if (!TIFFWriteDirectory(w->file->tiff))
        libtiff_failed(w->file);
    w->ended = true;
}

void tiff_write_free(tiff_writing* w)
{
    if (w->file && !w->ended)
        w->file->abandoned = true;
    delete w;
}

void tiff_write_close(pm_stream* out)
{
    tiff_output* o = out->tiff_out;
    if (!o)
        return;
    out->tiff_out = nullptr;
    o->phase = tiff_output::closing;
    struct output_guard {
        tiff_output* o;
        ~output_guard() { delete o; }
    } guard{o};
    if (o->tiff)
        TIFFClose(o->tiff);
}
