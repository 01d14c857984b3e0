// TIFF through libtiff: writing pages of rows in the TIFF form, into a
// regular file that libtiff writes by position, or as a file of our own
// making on standard output, which cannot seek back.
#include "tiff_codec.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tiffio.h>

#include "messages.h"
#include "platform.h"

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

// libtiff's sentences start with a capital and end without a stop; inside
// ours they start lower case, but for a tag's name or an acronym.
std::string libtiff_words(const char* fmt, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    std::string words = text;
    while (!words.empty() && (words.back() == '.' || words.back() == ' ' || words.back() == '\n'))
        words.pop_back();
    if (words.size() > 1 && words[0] >= 'A' && words[0] <= 'Z' && words[1] >= 'a' &&
        words[1] <= 'z')
        words[0] = char(words[0] - 'A' + 'a');
    return words;
}

int write_error(TIFF*, void* user_data, const char*, const char* fmt, va_list args)
{
    const auto* o = static_cast<tiff_output*>(user_data);
    if (o->abandoned)
        return 1;
    pm_error("Cannot write the TIFF image %s: %s (%s).", o->out->name.c_str(),
             libtiff_words(fmt, args).c_str(), where(o).c_str());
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
    if (f.compression != COMPRESSION_NONE)
        pm_error("Internal error: a TIFF image of compression %d is to be streamed to %s, which "
                 "takes uncompressed ones only.",
                 f.compression, w->out->name.c_str());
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
