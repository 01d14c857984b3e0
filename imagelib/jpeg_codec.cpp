// JPEG through libjpeg: the facts of a JPEG image, its decoded rows, and
// writing an image of rows. The stream that libjpeg reads, and the routing
// of its errors into pm_error, are shared with the copying of DCT blocks
// (jpeg_copy.cpp).
#include "jpeg_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <jerror.h>

#include "jpeg_state.h"
#include "messages.h"
#include "pam_header.h"
#include "platform.h"
#include "pnm_header.h"

bool jpeg_signature_at(const unsigned char* bytes)
{
    return bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// ---- the stream and the errors ----

std::string jpeg_last_words(j_common_ptr cinfo)
{
    char words[JMSG_LENGTH_MAX] = {};
    cinfo->err->format_message(cinfo, words);
    std::string text = words;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

void jpeg_bad(const jpeg_reading* r, const std::string& why)
{
    // What libjpeg finds wrong past the end of a file cut short is the
    // EOI put there in place of the data that is missing.
    if (r->source.ended && r->doing.empty())
        pm_error("%s is not a valid JPEG image: it ends early (%s).", r->s->name.c_str(),
                 why.c_str());
    if (r->source.ended)
        pm_error("%s is not a valid JPEG image: it ends early (%s, %s).", r->s->name.c_str(),
                 why.c_str(), r->doing.c_str());
    if (r->doing.empty())
        pm_error("%s is not a valid JPEG image: %s.", r->s->name.c_str(), why.c_str());
    pm_error("%s is not a valid JPEG image: %s (%s).", r->s->name.c_str(), why.c_str(),
             r->doing.c_str());
}

void jpeg_check_not_ended(const jpeg_reading* r, const std::string& what)
{
    if (r->source.ended)
        pm_error("%s ends before the data of %s.", r->s->name.c_str(), what.c_str());
}

namespace {

jpeg_reading* reading_of(j_decompress_ptr cinfo)
{
    return static_cast<jpeg_reading*>(cinfo->client_data);
}

void lend_buffer(jpeg_source* src)
{
    pm_stream* s = src->s;
    src->mgr.next_input_byte = s->buf + s->pos;
    src->mgr.bytes_in_buffer = s->end - s->pos;
}

void init_source(j_decompress_ptr) {}

// The bytes lent before are all taken: the stream moves past them and
// lends what it reads next. At the end of the file libjpeg gets an EOI,
// as it expects, and the reading learns that the data ended there.
boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
    jpeg_source* src = &reading_of(cinfo)->source;
    pm_stream* s = src->s;
    if (!src->ended) {
        s->pos = s->end;
        if (pm_refill_getc(s) >= 0) {
            pm_ungetc(s);
            lend_buffer(src);
            return TRUE;
        }
    }
    src->ended = true;
    src->mgr.next_input_byte = eoi;
    src->mgr.bytes_in_buffer = sizeof eoi;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr* mgr = cinfo->src;
    while (count > 0) {
        if (mgr->bytes_in_buffer == 0)
            fill_input_buffer(cinfo);
        const std::size_t step = std::min<std::size_t>(std::size_t(count), mgr->bytes_in_buffer);
        mgr->next_input_byte += step;
        mgr->bytes_in_buffer -= step;
        count -= long(step);
        if (reading_of(cinfo)->source.ended)
            return;
    }
}

void term_source(j_decompress_ptr) {}

[[noreturn]] void read_error_exit(j_common_ptr cinfo)
{
    const jpeg_reading* r = reading_of(reinterpret_cast<j_decompress_ptr>(cinfo));
    jpeg_bad(r, jpeg_last_words(cinfo));
}

// libjpeg's warnings (level -1) go to standard error with -verbose; its
// trace messages (levels 0 and up) nowhere.
void read_emit_message(j_common_ptr cinfo, int level)
{
    const jpeg_reading* r = reading_of(reinterpret_cast<j_decompress_ptr>(cinfo));
    if (r->shortened && cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA)
        return;
    if (level < 0 && r->verbose)
        pm_message("%s: %s.", r->s->name.c_str(), jpeg_last_words(cinfo).c_str());
}

} // namespace

void jpeg_return_unread(jpeg_reading* r)
{
    jpeg_source* src = &r->source;
    if (!src->ended && src->mgr.next_input_byte)
        src->s->pos = src->s->end - src->mgr.bytes_in_buffer;
    src->mgr.next_input_byte = nullptr;
    src->mgr.bytes_in_buffer = 0;
}

void jpeg_open_source(jpeg_reading* r, pm_stream* s, bool verbose)
{
    r->s = s;
    r->verbose = verbose;
    r->cinfo.err = jpeg_std_error(&r->err);
    r->err.error_exit = read_error_exit;
    r->err.emit_message = read_emit_message;
    r->cinfo.client_data = r;
    jpeg_create_decompress(&r->cinfo);
    r->source.s = s;
    r->source.mgr.init_source = init_source;
    r->source.mgr.fill_input_buffer = fill_input_buffer;
    r->source.mgr.skip_input_data = skip_input_data;
    r->source.mgr.resync_to_restart = jpeg_resync_to_restart;
    r->source.mgr.term_source = term_source;
    lend_buffer(&r->source);
    r->cinfo.src = &r->source.mgr;
}

// ---- the image's facts ----

void jpeg_pnm_view(const jpeg_facts& facts, image_info* image)
{
    image->maxval = 255;
    image->tupltype.clear();
    if (facts.components == 1) {
        image->format = RPGM_FORMAT, image->depth = 1;
    } else if (facts.components == 3) {
        image->format = RPPM_FORMAT, image->depth = 3;
    } else {
        image->format = PAM_FORMAT, image->depth = 4, image->tupltype = "CMYK";
    }
}

namespace {

// "4:2:0" for the usual sampling of three components, else every
// component's factors, as "2x2, 1x1, 1x1".
std::string sampling_name(const jpeg_facts& f)
{
    bool chroma_full = true;
    for (int c = 1; c < f.components; ++c)
        chroma_full = chroma_full && f.h_samp[c] == 1 && f.v_samp[c] == 1;
    if (f.components == 3 && chroma_full) {
        const int h = f.h_samp[0], v = f.v_samp[0];
        if (h == 1 && v == 1)
            return "4:4:4";
        if (h == 2 && v == 1)
            return "4:2:2";
        if (h == 2 && v == 2)
            return "4:2:0";
        if (h == 1 && v == 2)
            return "4:4:0";
        if (h == 4 && v == 1)
            return "4:1:1";
    }
    std::string text = "sampling ";
    for (int c = 0; c < f.components; ++c)
        text += pm_format("%s%dx%d", c ? ", " : "", f.h_samp[c], f.v_samp[c]);
    return text;
}

const char* colour_space_name(int colour_space)
{
    switch (colour_space) {
    case JCS_GRAYSCALE:
        return "gray";
    case JCS_RGB:
        return "RGB";
    case JCS_YCbCr:
        return "YCbCr";
    case JCS_CMYK:
        return "CMYK";
    case JCS_YCCK:
        return "YCCK";
    default:
        return "of unknown colour space";
    }
}

} // namespace

std::string jpeg_describe(const jpeg_facts& f)
{
    bool subsampled = false;
    for (int c = 0; c < f.components; ++c)
        subsampled = subsampled || f.h_samp[c] != 1 || f.v_samp[c] != 1;
    // Three components name their sampling as 4:2:0 and the like; four
    // only where some are subsampled, as CMYK seldom is.
    std::string text = f.components == 1 ? "gray"
                       : f.components == 4 && !subsampled
                           ? std::string(colour_space_name(f.colour_space))
                           : sampling_name(f) + " " + colour_space_name(f.colour_space);
    if (f.adobe && f.components == 4)
        text += " (Adobe, inverted)";
    text += f.progressive  ? ", progressive"
            : f.multi_scan ? ", sequential in several scans"
                           : ", baseline";
    if (f.arithmetic)
        text += ", arithmetic-coded";
    text += pm_format(", blocks of %d x %d", f.block_width, f.block_height);
    if (f.restart_interval)
        text += pm_format(", restart every %d MCUs", f.restart_interval);
    if (f.orientation)
        text += pm_format(", EXIF orientation %d (not applied)", f.orientation);
    return text;
}

namespace {

unsigned exif_word(const unsigned char* p, bool big, int bytes)
{
    unsigned v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= unsigned(p[big ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// The Orientation of IFD0 in an APP1 EXIF marker, or 0 where it has none
// or the marker is not one that can be read.
int exif_orientation(const jpeg_saved_marker_ptr m)
{
    static const unsigned char exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (m->data_length < 14 || std::memcmp(m->data, exif, 6) != 0)
        return 0;
    const unsigned char* tiff = m->data + 6;
    const std::size_t size = m->data_length - 6;
    const bool big = tiff[0] == 'M';
    if (!(tiff[0] == tiff[1] && (tiff[0] == 'M' || tiff[0] == 'I')))
        return 0;
    const std::size_t ifd = exif_word(tiff + 4, big, 4);
    if (ifd + 2 > size)
        return 0;
    const unsigned entries = exif_word(tiff + ifd, big, 2);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + std::size_t(i) * 12;
        if (at + 12 > size)
            return 0;
        if (exif_word(tiff + at, big, 2) == 0x0112 && exif_word(tiff + at + 2, big, 2) == 3)
            return int(exif_word(tiff + at + 8, big, 2));
    }
    return 0;
}

void take_facts(jpeg_reading* r, image_info* image)
{
    const jpeg_decompress_struct& c = r->cinfo;
    jpeg_facts& f = r->facts;
    f = jpeg_facts{};
    f.components = c.num_components;
    f.colour_space = c.jpeg_color_space;
    f.adobe = c.saw_Adobe_marker;
    const bool known = (f.components == 1 && f.colour_space == JCS_GRAYSCALE) ||
                       (f.components == 3 && (f.colour_space == JCS_YCbCr ||
                                              f.colour_space == JCS_RGB)) ||
                       (f.components == 4 && (f.colour_space == JCS_CMYK ||
                                              f.colour_space == JCS_YCCK));
    if (!known)
        pm_error("%s is a JPEG image of %d components %s, which boxcarve does not decode: it "
                 "decodes gray, YCbCr, RGB, CMYK and YCCK.",
                 r->s->name.c_str(), f.components, colour_space_name(f.colour_space));
    int most_h = 1, most_v = 1;
    for (int k = 0; k < f.components; ++k) {
        f.h_samp[k] = c.comp_info[k].h_samp_factor;
        f.v_samp[k] = c.comp_info[k].v_samp_factor;
        most_h = std::max(most_h, f.h_samp[k]);
        most_v = std::max(most_v, f.v_samp[k]);
    }
    f.block_width = 8 * most_h;
    f.block_height = 8 * most_v;
    f.progressive = c.progressive_mode;
    f.arithmetic = c.arith_code;
    f.multi_scan = !f.progressive && c.comps_in_scan < c.num_components;
    f.restart_interval = int(c.restart_interval);
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && !f.orientation)
            f.orientation = exif_orientation(m);
    r->cols = int(c.image_width);
    r->rows = int(c.image_height);
    image->cols = r->cols;
    image->rows = r->rows;
    image->file = JPEG_FORMAT;
    image->png = {};
    image->tiff = {};
    image->jpeg = f;
    jpeg_pnm_view(f, image);
}

} // namespace

// ---- reading ----

// The rows of a plan as libjpeg decodes them: the columns region_col on,
// widened from the plan's to the iMCU grid and beyond, and a row of them.
struct jpeg_decoding {
    bool started = false;    // jpeg_start_decompress was called
    bool multi_scan = false; // the whole image was entropy-decoded there
    int first_col = 0;       // the plan's
    int region_col = 0;      // the first column that libjpeg decodes
    int samples = 1;         // a pixel's, as libjpeg gives them
    bool invert = false;     // Adobe's CMYK, stored inverted
    std::vector<unsigned char> row;
};

namespace {

// What libjpeg may allocate for one image: the machine's memory, so that
// an image too large for it fails here rather than the machine; under the
// fuzzer, what thousands of runs a second can afford. libjpeg's own small
// buffers come on top of the coefficients.
constexpr std::uint64_t small_buffers = std::uint64_t(16) << 20;

std::uint64_t memory_limit()
{
#ifdef BOXCARVE_FUZZING
    return std::uint64_t(256) << 20;
#else
    const std::uint64_t physical = pm_physical_memory();
    const std::uint64_t most = std::uint64_t(std::numeric_limits<long>::max()) - small_buffers;
    return physical == 0 ? most : std::min(physical, most);
#endif
}

} // namespace

jpeg_reading* jpeg_read_start(pm_stream* s, image_info* image, bool verbose)
{
    auto* r = new jpeg_reading;
    // A bad header ends the program in a normal build; where pm_error
    // throws, the reading is freed on the way out.
    struct guard {
        jpeg_reading* r;
        ~guard()
        {
            if (r)
                jpeg_read_free(r);
        }
    } g{r};
    jpeg_open_source(r, s, verbose);
    // Every road through the image is held to the limit, decoding and
    // copying alike, so that libjpeg fails (wanting a backing store)
    // rather than take more.
    r->cinfo.mem->max_memory_to_use = long(memory_limit() + small_buffers);
    // The markers that a lossless copy keeps, and EXIF's orientation.
    jpeg_save_markers(&r->cinfo, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(&r->cinfo, JPEG_APP0 + m, 0xFFFF);
    if (jpeg_read_header(&r->cinfo, TRUE) != JPEG_HEADER_OK)
        jpeg_bad(r, "it holds no image");
    jpeg_check_not_ended(r, "its first scan");
    take_facts(r, image);
    g.r = nullptr;
    return r;
}

// ---- decoding rows ----

namespace {

// The iMCU in pixels as libjpeg's cropping and skipping count it: a lone
// component's blocks, else the largest sampling factors' blocks.
int imcu_width(const jpeg_decompress_struct& c)
{
    return c.num_components == 1 ? DCTSIZE : DCTSIZE * c.max_h_samp_factor;
}

int imcu_height(const jpeg_decompress_struct& c)
{
    return c.num_components == 1 ? DCTSIZE : DCTSIZE * c.max_v_samp_factor;
}

// libjpeg entropy-decodes the whole image in jpeg_start_decompress where
// a scan holds less than every coefficient of every component.
bool decodes_whole(const jpeg_decompress_struct& c)
{
    return c.progressive_mode || c.comps_in_scan < c.num_components;
}

// The bytes of libjpeg's coefficients of the whole image: every
// component's blocks, rounded up to whole MCUs, 64 coefficients of two
// bytes each.
std::uint64_t whole_image_bytes(const jpeg_decompress_struct& c)
{
    std::uint64_t bytes = 0;
    for (int k = 0; k < c.num_components; ++k) {
        const jpeg_component_info& comp = c.comp_info[k];
        const std::uint64_t h = std::uint64_t(comp.h_samp_factor);
        const std::uint64_t v = std::uint64_t(comp.v_samp_factor);
        const std::uint64_t wide = (comp.width_in_blocks + h - 1) / h * h;
        const std::uint64_t high = (comp.height_in_blocks + v - 1) / v * v;
        bytes += wide * high * sizeof(JBLOCK);
    }
    return bytes;
}

// Refuses an image whose whole coefficients cannot be had, naming their
// bytes, before libjpeg tries to take them.
void limit_memory(jpeg_reading* r)
{
    const std::uint64_t limit = memory_limit();
    if (!decodes_whole(r->cinfo))
        return;
    const std::uint64_t bytes = whole_image_bytes(r->cinfo);
    if (bytes > limit)
        pm_error("%s is %s, whose decoding needs %llu bytes for the coefficients of %s, more "
                 "than can be had.",
                 r->s->name.c_str(),
                 r->cinfo.progressive_mode ? "a progressive JPEG" : "a JPEG of several scans",
                 static_cast<unsigned long long>(bytes),
                 r->shortened ? "its rows down to the cut's" : "the whole image");
}

// Tells libjpeg that an image it decodes whole ends three iMCU rows below
// the plan's last, so that it keeps the coefficients of the rows down to
// there only, and skips the rest of each scan: their rows are never asked
// for. The rows of the plan are decoded as in the whole image: upsampling
// reads the next row of a component's samples, which may lie in its next
// row of blocks, and block smoothing smooths that one with the two rows of
// blocks below it, and an iMCU row holds at least one of every
// component's.
// These are the sizes that libjpeg works out from the frame's height
// when it reads the first scan's header; it has not yet used them.
void shorten(jpeg_reading* r, int last_row)
{
    jpeg_decompress_struct& c = r->cinfo;
    if (!decodes_whole(c))
        return;
    const long h = long(c.max_v_samp_factor) * DCTSIZE;
    const long rows = (long(last_row) / h + 4) * h;
    if (rows >= long(c.image_height))
        return;
    c.image_height = JDIMENSION(rows);
    c.total_iMCU_rows = JDIMENSION(rows / h);
    for (int k = 0; k < c.num_components; ++k) {
        jpeg_component_info& comp = c.comp_info[k];
        const long v = comp.v_samp_factor;
        comp.height_in_blocks = JDIMENSION((rows * v + h - 1) / h);
        comp.downsampled_height = JDIMENSION((rows * v + c.max_v_samp_factor - 1) /
                                             c.max_v_samp_factor);
    }
    r->shortened = true;
}

// Starts libjpeg's decoding with boxcarve's output: the default (and
// exact) integer IDCT, fancy upsampling and block smoothing, RGB from
// YCbCr and RGB, CMYK from CMYK and YCCK. A progressive image is read
// whole here.
void start_decoding(jpeg_reading* r, jpeg_decoding* d)
{
    jpeg_decompress_struct& c = r->cinfo;
    c.out_color_space = c.num_components == 1   ? JCS_GRAYSCALE
                        : c.num_components == 3 ? JCS_RGB
                                                : JCS_CMYK;
    c.dct_method = JDCT_ISLOW;
    c.do_fancy_upsampling = TRUE;
    c.do_block_smoothing = TRUE;
    limit_memory(r);
    d->multi_scan = decodes_whole(c);
    r->doing = d->multi_scan ? "reading its scans" : "";
    if (!jpeg_start_decompress(&c))
        jpeg_bad(r, "libjpeg could not start decoding it");
    jpeg_check_not_ended(r, "its last scan");
    r->doing.clear();
    d->started = true;
    d->samples = c.output_components;
    d->invert = r->facts.adobe && c.num_components == 4;
}

// Narrows libjpeg's decoding to the plan's columns, widened to the iMCU
// grid and by an iMCU on each side where the image has one: fancy
// upsampling reads the neighbouring samples, and takes the edges of the
// decoded columns for the image's. Block smoothing, which libjpeg applies
// to the coefficients of a progressive image that its scans leave coarse,
// reads two blocks on each side: there the margin is two iMCUs.
void crop_columns(jpeg_reading* r, jpeg_decoding* d, int first_col, int last_col)
{
    jpeg_decompress_struct& c = r->cinfo;
    const int w = imcu_width(c);
    const int margin = d->multi_scan ? 2 : 1;
    const int from = std::max(0, (first_col / w - margin) * w);
    const int to =
        int(std::min<std::int64_t>(r->cols, (std::int64_t(last_col) / w + 1 + margin) * w));
    d->region_col = from;
    if (from == 0 && to == r->cols)
        return;
    JDIMENSION offset = JDIMENSION(from);
    JDIMENSION width = JDIMENSION(to - from);
    jpeg_crop_scanline(&c, &offset, &width);
    if (offset != JDIMENSION(from))
        jpeg_bad(r, "libjpeg moved the columns of the cut");
}

// Skips to an iMCU row at least one iMCU row above the plan's first row,
// whose rows are then decoded and left: libjpeg's skipping is exact from
// and to iMCU rows, and the rows just above the plan's give upsampling
// its context.
void skip_above(jpeg_reading* r, int first_row)
{
    const int h = imcu_height(r->cinfo);
    const int to = std::max(0, (first_row / h - 1) * h);
    if (to == 0)
        return;
    r->doing = pm_format("reading the rows above row %d", to);
    if (jpeg_skip_scanlines(&r->cinfo, JDIMENSION(to)) != JDIMENSION(to))
        jpeg_bad(r, "libjpeg could not skip its rows");
    jpeg_check_not_ended(r, pm_format("row %d", to - 1));
    r->doing.clear();
}

// Decodes the next row into d->row.
void decode_row(jpeg_reading* r, jpeg_decoding* d)
{
    const int y = int(r->cinfo.output_scanline);
    r->doing = pm_format("reading row %d", y);
    JSAMPROW rows[1] = {d->row.data()};
    if (jpeg_read_scanlines(&r->cinfo, rows, 1) != 1)
        jpeg_bad(r, "libjpeg gave no row");
    jpeg_check_not_ended(r, pm_format("row %d", y));
    r->doing.clear();
}

} // namespace

void jpeg_read_plan(jpeg_reading* r, int first_row, int last_row, int first_col, int last_col)
{
    auto* d = new jpeg_decoding;
    r->decoding = d;
    d->first_col = first_col;
    if (first_row > last_row || first_col > last_col)
        return;
    shorten(r, last_row);
    start_decoding(r, d);
    crop_columns(r, d, first_col, last_col);
    d->row.resize(std::size_t(r->cinfo.output_width) * std::size_t(d->samples));
    skip_above(r, first_row);
}

const unsigned char* jpeg_read_row(jpeg_reading* r, int y, std::int64_t* offset)
{
    jpeg_decoding* d = r->decoding;
    while (int(r->cinfo.output_scanline) <= y)
        decode_row(r, d);
    const std::size_t at = std::size_t(d->first_col - d->region_col) * std::size_t(d->samples);
    if (d->invert) {
        const std::size_t end = std::size_t(r->cinfo.output_width) * std::size_t(d->samples);
        for (std::size_t i = at; i < end; ++i)
            d->row[i] = static_cast<unsigned char>(255 - d->row[i]);
    }
    *offset = d->first_col - d->region_col;
    return d->row.data();
}

namespace {

// Reads the rest of the image's data. libjpeg's skipping to the last row
// reads no data (it takes the image for ended), so a single scan is
// decoded to the next iMCU row, from which libjpeg skips exactly, skipped
// to its last iMCU row only, and that row decoded; a progressive image's
// data were all read when its decoding started.
void read_rest(jpeg_reading* r, jpeg_decoding* d)
{
    jpeg_decompress_struct& c = r->cinfo;
    if (!d->started) {
        start_decoding(r, d);
        crop_columns(r, d, 0, 0);
        d->row.resize(std::size_t(c.output_width) * std::size_t(d->samples));
    }
    const int rows = int(c.output_height);
    if (d->multi_scan) {
        jpeg_skip_scanlines(&c, c.output_height - c.output_scanline);
        return;
    }
    const int h = imcu_height(c);
    const int last_imcu_row = (rows - 1) / h * h;
    while (int(c.output_scanline) < rows && int(c.output_scanline) % h != 0)
        decode_row(r, d);
    if (int(c.output_scanline) < last_imcu_row) {
        r->doing = pm_format("reading the rows above row %d", last_imcu_row);
        jpeg_skip_scanlines(&c, JDIMENSION(last_imcu_row) - c.output_scanline);
        jpeg_check_not_ended(r, pm_format("row %d", last_imcu_row - 1));
    }
    while (int(c.output_scanline) < rows)
        decode_row(r, d);
}

} // namespace

void jpeg_read_end(jpeg_reading* r)
{
    struct guard {
        jpeg_reading* r;
        ~guard() { jpeg_read_free(r); }
    } g{r};
    if (!r->decoding)
        r->decoding = new jpeg_decoding;
    read_rest(r, r->decoding);
    r->doing = "reading its end";
    if (!jpeg_finish_decompress(&r->cinfo))
        jpeg_bad(r, "libjpeg could not finish it");
    if (r->source.ended)
        pm_error("%s ends before its EOI marker.", r->s->name.c_str());
    jpeg_return_unread(r);
}

void jpeg_read_free(jpeg_reading* r)
{
    if (!r)
        return;
    jpeg_copy_free(r->copy);
    delete r->decoding;
    jpeg_destroy_decompress(&r->cinfo);
    delete r;
}

// ---- writing ----

void jpeg_check_writable(const std::string&) {}

struct jpeg_writing {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_destination_mgr dest{};
    pm_stream* out = nullptr;
    // The room at the end of the stream's buffer that libjpeg was lent.
    std::size_t lent = 0;
    // A CMYK row in Adobe's inverted convention, which libjpeg encodes.
    JSAMPROW inverted = nullptr;
    int samples = 0; // a row's
};

namespace {

jpeg_writing* writing_of(j_compress_ptr cinfo)
{
    return static_cast<jpeg_writing*>(cinfo->client_data);
}

// The least room lent, so that a buffer nearly full is not taken a few
// bytes at a time; all of its free room is lent, however large.
constexpr std::size_t least_room = 4096;

// libjpeg writes into the stream's buffer in place, as the reading reads
// from it: the free room at the buffer's end is lent to it, and what it
// filled is committed to the stream before it is lent more.
void lend_room(jpeg_writing* w)
{
    pm_stream* out = w->out;
    w->dest.next_output_byte = pm_space(out, least_room);
    w->lent = out->cap - out->end;
    w->dest.free_in_buffer = w->lent;
}

// Commits what libjpeg has written and takes the room back, so that the
// stream is whole between rows (and the buffer may move) and no room is
// held when the writing stops.
void settle(jpeg_writing* w)
{
    if (w->lent)
        pm_commit(w->out, w->lent - w->dest.free_in_buffer);
    w->lent = 0;
    w->dest.next_output_byte = nullptr;
    w->dest.free_in_buffer = 0;
}

void init_destination(j_compress_ptr cinfo)
{
    lend_room(writing_of(cinfo));
}

// libjpeg has filled all the room lent, whatever free_in_buffer says.
boolean empty_output_buffer(j_compress_ptr cinfo)
{
    jpeg_writing* w = writing_of(cinfo);
    pm_commit(w->out, w->lent);
    lend_room(w);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    settle(writing_of(cinfo));
}

[[noreturn]] void write_error_exit(j_common_ptr cinfo)
{
    const jpeg_writing* w = writing_of(reinterpret_cast<j_compress_ptr>(cinfo));
    pm_error("Cannot write the JPEG image %s: %s.", w->out->name.c_str(),
             jpeg_last_words(cinfo).c_str());
}

// The encoder warns only where it is misused, as when it is given rows
// past the image's last, which the writers never do; its trace messages
// are for libjpeg's own debugging.
void write_emit_message(j_common_ptr, int) {}

struct writing_guard {
    jpeg_writing* w;
    ~writing_guard() { jpeg_write_free(w); }
};

J_COLOR_SPACE input_space(const jpeg_writing* w, int components)
{
    switch (components) {
    case 1:
        return JCS_GRAYSCALE;
    case 3:
        return JCS_RGB;
    case 4:
        return JCS_CMYK;
    default:
        break;
    }
    pm_error("Internal error: %s is to be a JPEG image of %d components; JPEG is written of 1 "
             "(gray), 3 (RGB) or 4 (CMYK).",
             w->out->name.c_str(), components);
}

} // namespace

jpeg_writing* jpeg_write_start(pm_stream* out, int cols, int rows, const jpeg_facts& facts)
{
    auto* w = new jpeg_writing;
    writing_guard guard{w};
    w->out = out;
    w->samples = cols * facts.components;
    jpeg_compress_struct* c = &w->cinfo;
    c->err = jpeg_std_error(&w->err);
    w->err.error_exit = write_error_exit;
    w->err.emit_message = write_emit_message;
    c->client_data = w;
    jpeg_create_compress(c);
    w->dest.init_destination = init_destination;
    w->dest.empty_output_buffer = empty_output_buffer;
    w->dest.term_destination = term_destination;
    c->dest = &w->dest;
    c->image_width = JDIMENSION(cols);
    c->image_height = JDIMENSION(rows);
    c->input_components = facts.components;
    c->in_color_space = input_space(w, facts.components);
    // RGB is written as YCbCr with a JFIF marker, gray with one too, and
    // CMYK as CMYK with an Adobe marker: libjpeg's defaults for them.
    jpeg_set_defaults(c);
    jpeg_set_quality(c, facts.quality, TRUE);
    c->optimize_coding = FALSE;
    for (int k = 0; k < facts.components; ++k) {
        c->comp_info[k].h_samp_factor = facts.h_samp[k];
        c->comp_info[k].v_samp_factor = facts.v_samp[k];
    }
    if (facts.components == 4)
        w->inverted = (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_PERMANENT,
                                              JDIMENSION(w->samples), 1)[0];
    jpeg_start_compress(c, TRUE);
    settle(w);
    guard.w = nullptr;
    return w;
}

void jpeg_write_row(jpeg_writing* w, const unsigned char* row)
{
    // libjpeg reads the rows it is given, and never writes into them.
    JSAMPROW given = const_cast<JSAMPROW>(row);
    if (w->inverted) {
        for (int i = 0; i < w->samples; ++i)
            w->inverted[i] = JSAMPLE(255 - row[i]);
        given = w->inverted;
    }
    lend_room(w);
    jpeg_write_scanlines(&w->cinfo, &given, 1);
    settle(w);
}

void jpeg_write_end(jpeg_writing* w)
{
    writing_guard guard{w};
    lend_room(w);
    jpeg_finish_compress(&w->cinfo);
}

void jpeg_write_free(jpeg_writing* w)
{
    if (!w)
        return;
    jpeg_destroy_compress(&w->cinfo);
    delete w;
}
