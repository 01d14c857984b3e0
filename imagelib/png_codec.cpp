// PNG through libpng: the facts of a PNG image, its rows as PNM and PAM
// rows, and writing an image of rows.
#include "png_codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

#include "messages.h"
#include "pam_header.h"
#include "pnm_header.h"

bool png_signature_at(const unsigned char* bytes)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return std::memcmp(bytes, signature, sizeof signature) == 0;
}

namespace {

std::uint32_t big_endian_32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool is_critical(const char* type)
{
    return (type[0] & 0x20) == 0;
}

bool safe_to_copy(const char* type)
{
    return (type[3] & 0x20) != 0;
}

int channels(int colour_type)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// Some palette entry is less than opaque: the PNM view has an alpha plane.
bool palette_has_alpha(const png_facts& facts)
{
    return std::any_of(facts.alphas.begin(), facts.alphas.end(),
                       [](unsigned char a) { return a < 255; });
}

// The ancillary chunks that an edited copy keeps although they are not
// safe to copy by their name: they describe the pixels, which a cut leaves
// as they were.
const char* const kept_by_name[] = {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT",
                                    "bKGD", "pHYs", "tEXt", "zTXt", "iTXt"};

bool kept_by_list(const char* type)
{
    return std::any_of(std::begin(kept_by_name), std::end(kept_by_name),
                       [&](const char* k) { return std::memcmp(k, type, 4) == 0; });
}

// Whether a kept chunk's length fits what its type holds, so that an empty
// or cut chunk (which libpng would have warned about and passed over) is
// not copied on.
bool plausible_length(const char* type, std::size_t length, const png_facts& facts)
{
    const std::size_t samples =
        facts.colour_type == PNG_COLOR_TYPE_PALETTE ? 3 : std::size_t(channels(facts.colour_type));
    if (std::memcmp(type, "gAMA", 4) == 0)
        return length == 4;
    if (std::memcmp(type, "cHRM", 4) == 0)
        return length == 32;
    if (std::memcmp(type, "sRGB", 4) == 0)
        return length == 1;
    if (std::memcmp(type, "pHYs", 4) == 0)
        return length == 9;
    if (std::memcmp(type, "sBIT", 4) == 0)
        return length == samples;
    if (std::memcmp(type, "bKGD", 4) == 0)
        return facts.colour_type == PNG_COLOR_TYPE_PALETTE       ? length == 1
               : (facts.colour_type & PNG_COLOR_MASK_COLOR) != 0 ? length == 6
                                                                 : length == 2;
    return kept_by_list(type) ? length >= 2 : true;
}

// Where the stream stands in the file's chunks, followed byte by byte as
// libpng or the walk past the image data takes them: so that the rest of
// the file can be walked by the chunks' lengths, and the CRCs checked.
enum class field { signature, head, data, crc };

struct chunk_walk {
    field at = field::signature;
    unsigned char head[8] = {};
    std::size_t have = 0;     // bytes of the signature, head or CRC taken
    std::uint32_t length = 0; // of the current chunk
    std::uint32_t left = 0;   // of its data, still to come
    char type[5] = {};
    std::uint32_t crc = 0;   // of the type and data so far
    bool crc_known = true;   // false once data was stepped over unread
    bool crc_good = true;    // of the chunk last ended
    std::int64_t offset = 0; // bytes of the file passed
    bool palette_seen = false;
    bool data_seen = false; // an IDAT chunk has started
    bool data_over = false; // a chunk other than IDAT followed it
    bool ended = false;     // past IEND's CRC
    // Past the image data, the chunk being kept, gathered here.
    bool gather = false;
    std::vector<unsigned char> gathered;
};

} // namespace

struct png_reading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    pm_stream* s = nullptr;
    bool verbose = false;
    png_facts facts;
    int cols = 0;
    int rows = 0;
    bool regular = false;
    std::int64_t file_size = 0;
    std::int64_t start = 0; // the file offset of the signature, for a regular file
    chunk_walk walk;
    // What messages say is being read.
    enum { in_header, in_rows, in_pass, in_after } phase = in_header;
    int pass_number = 0;
    int pass_row = 0;
    // The plan.
    bool pnm_form = true;
    int first_row = 0;
    int last_row = -1;
    int first_col = 0;
    int last_col = -1;
    int next_row = 0;                // the next row libpng gives
    std::size_t form_bytes = 1;      // a pixel's in the PNG form
    std::size_t pnm_bytes = 1;       // a pixel's in the PNM form (not a bitmap)
    bool bitmap = false;             // the PNM form is a PBM's bits
    bool pnm_is_form = false;        // the PNM form is the file's own bytes
    unsigned char lut[256 * 4];      // palette entry to PNM pixel
    std::vector<unsigned char> raw;  // a row as libpng gives it
    std::vector<unsigned char> form; // the planned columns in the PNG form
    std::vector<unsigned char> out;  // ... in the PNM form
    unsigned char* cut = nullptr;    // an interlaced image's planned pixels, PNG form
    bool gathered = false;
    // The chunks past the image data.
    bool after_found = false;
    std::vector<png_chunk> after_chunks;
    std::int64_t end_offset = 0; // the file offset past IEND, found by position
};

namespace {

std::string where(const png_reading* r)
{
    switch (r->phase) {
    case png_reading::in_header:
        return "reading the chunks before the image data";
    case png_reading::in_rows:
        return pm_format("reading row %d", r->s->row);
    case png_reading::in_pass:
        return pm_format("reading row %d of pass %d of the interlaced image", r->pass_row,
                         r->pass_number + 1);
    case png_reading::in_after:
        break;
    }
    return "reading the chunks after the image data";
}

[[noreturn]] void bad_png(const png_reading* r, const std::string& why)
{
    pm_error("%s is not a valid PNG image: %s (%s).", r->s->name.c_str(), why.c_str(),
             where(r).c_str());
}

// libpng's sentences start with a capital and end without a stop; inside
// ours they start lower case, but for a chunk's name or an acronym.
std::string libpng_words(const char* message)
{
    std::string text = message;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

void read_error(png_structp png, png_const_charp message)
{
    bad_png(static_cast<png_reading*>(png_get_error_ptr(png)), libpng_words(message));
}

void read_warning(png_structp png, png_const_charp message)
{
    const auto* r = static_cast<png_reading*>(png_get_error_ptr(png));
    if (r->verbose)
        pm_message("%s: libpng passes over a fault: %s (%s).", r->s->name.c_str(),
                   libpng_words(message).c_str(), where(r).c_str());
}

void warn(const png_reading* r, const std::string& what)
{
    if (r->verbose)
        pm_message("%s: %s (%s).", r->s->name.c_str(), what.c_str(), where(r).c_str());
}

// Whether a chunk past the image data is kept; tRNS and PLTE there are
// out of place, and dropped.
bool kept_after(const char* type)
{
    return !is_critical(type) && std::memcmp(type, "tRNS", 4) != 0 &&
           (kept_by_list(type) || safe_to_copy(type));
}

void chunk_starts(png_reading* r, chunk_walk& w, bool walking)
{
    std::memcpy(w.type, w.head + 4, 4);
    w.type[4] = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = w.type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            bad_png(r, "a chunk's type is not four letters");
    }
    w.length = big_endian_32(w.head);
    if (w.length > 0x7fffffffu)
        bad_png(r, pm_format("its %s chunk has a length of %u bytes, more than 2^31 - 1", w.type,
                             w.length));
    if (r->regular && r->start + w.offset + w.length + 4 > r->file_size)
        bad_png(r, pm_format("its %s chunk of %u bytes runs past the end of the file", w.type,
                             w.length));
    if (!is_critical(w.type) && w.length > png_get_chunk_malloc_max(r->png))
        bad_png(r, pm_format("its %s chunk of %u bytes is longer than the %zu bytes that an "
                             "ancillary chunk may hold",
                             w.type, w.length, std::size_t(png_get_chunk_malloc_max(r->png))));
    const bool image_data = std::memcmp(w.type, "IDAT", 4) == 0;
    if (std::memcmp(w.type, "IEND", 4) == 0 && !w.data_seen)
        bad_png(r, "it has no image data: IEND comes before any IDAT chunk");
    if (image_data && w.data_over)
        bad_png(r, "it has an IDAT chunk after other chunks that follow the image data");
    if (std::memcmp(w.type, "PLTE", 4) == 0)
        w.palette_seen = true;
    if (image_data)
        w.data_seen = true;
    else if (w.data_seen)
        w.data_over = true;
    w.left = w.length;
    w.crc = std::uint32_t(crc32(0, w.head + 4, 4));
    w.crc_known = true;
    w.gather = false;
    if (walking && !image_data && std::memcmp(w.type, "IEND", 4) != 0) {
        if (is_critical(w.type))
            bad_png(r, pm_format("it has a critical %s chunk after the image data", w.type));
        w.gather = kept_after(w.type);
        w.gathered.clear();
        if (w.gather)
            w.gathered.reserve(w.length);
    }
    w.at = w.length > 0 ? field::data : field::crc;
    w.have = 0;
}

void chunk_ends(png_reading* r, chunk_walk& w, bool walking)
{
    const bool crc_good = !w.crc_known || big_endian_32(w.head) == w.crc;
    w.crc_good = crc_good;
    if (!crc_good && (is_critical(w.type) || walking)) {
        if (is_critical(w.type))
            bad_png(r, pm_format("its %s chunk has a bad CRC", w.type));
        warn(r, pm_format("its %s chunk has a bad CRC, and is dropped", w.type));
        w.gather = false;
    }
    if (w.gather) {
        if (plausible_length(w.type, w.gathered.size(), r->facts))
            r->after_chunks.push_back(png_chunk{w.type, std::move(w.gathered), png_after_data});
        else
            warn(r,
                 pm_format("its %s chunk of %zu bytes is too short or too long for its type, and "
                           "is dropped",
                           w.type, w.gathered.size()));
        w.gathered = {};
        w.gather = false;
    }
    if (std::memcmp(w.type, "IEND", 4) == 0)
        w.ended = true;
    w.at = field::head;
    w.have = 0;
}

// Follows the bytes p[0, n) that the file holds where the walk stands:
// the signature, a chunk's length and type, and its CRC are gathered in
// head, its data added to the CRC (and kept, where the chunk is); each
// field, once whole, moves the walk on.
void walk_bytes(png_reading* r, chunk_walk& w, const unsigned char* p, std::size_t n, bool walking)
{
    while (n > 0 && !w.ended) {
        std::size_t take = 0;
        bool whole = false;
        if (w.at == field::data) {
            take = std::min<std::size_t>(n, w.left);
            w.crc = std::uint32_t(crc32(w.crc, p, uInt(take)));
            if (w.gather)
                w.gathered.insert(w.gathered.end(), p, p + take);
            w.left -= std::uint32_t(take);
            whole = w.left == 0;
        } else {
            const std::size_t size = w.at == field::crc ? 4 : 8;
            take = std::min(n, size - w.have);
            std::memcpy(w.head + w.have, p, take);
            w.have += take;
            whole = w.have == size;
        }
        w.offset += std::int64_t(take);
        p += take, n -= take;
        if (!whole)
            continue;
        switch (w.at) {
        case field::signature:
            if (!png_signature_at(w.head))
                pm_error("%s is not a PNG image: its first eight bytes are not the PNG "
                         "signature.",
                         r->s->name.c_str());
            w.at = field::head;
            w.have = 0;
            break;
        case field::head:
            chunk_starts(r, w, walking);
            break;
        case field::data:
            w.at = field::crc;
            w.have = 0;
            break;
        case field::crc:
            chunk_ends(r, w, walking);
            break;
        }
    }
}

// What the walk still needs of the field it stands in.
std::size_t field_wants(const chunk_walk& w)
{
    switch (w.at) {
    case field::signature:
    case field::head:
        return 8 - w.have;
    case field::data:
        return w.left;
    case field::crc:
        break;
    }
    return 4 - w.have;
}

[[noreturn]] void ends_early(const png_reading* r, const chunk_walk& w)
{
    if (w.at == field::signature)
        pm_error("%s is not a PNG image: it ends inside the PNG signature.", r->s->name.c_str());
    if (w.at == field::head)
        bad_png(r, "the file ends before IEND, the chunk that closes a PNG image");
    bad_png(r, pm_format("the file ends inside its %s chunk", w.type));
}

// Up to want bytes that the stream has next, at least one, without
// consuming them; nullptr at the end of the file.
const unsigned char* next_bytes(pm_stream* s, std::size_t want, std::size_t* got)
{
    if (s->pos == s->end) {
        if (pm_refill_getc(s) < 0)
            return nullptr;
        pm_ungetc(s);
    }
    *got = std::min(want, s->end - s->pos);
    return s->buf + s->pos;
}

void read_data(png_structp png, png_bytep data, size_t n)
{
    auto* r = static_cast<png_reading*>(png_get_io_ptr(png));
    while (n > 0) {
        std::size_t got = 0;
        const unsigned char* p = next_bytes(r->s, n, &got);
        if (!p)
            ends_early(r, r->walk);
        std::memcpy(data, p, got);
        pm_skip(r->s, got);
        walk_bytes(r, r->walk, data, got, false);
        data += got, n -= got;
    }
}

// Takes the ancillary chunks before the image data, as libpng hands them
// over unread.
int take_chunk(png_structp png, png_unknown_chunkp chunk)
{
    auto* r = static_cast<png_reading*>(png_get_user_chunk_ptr(png));
    const char* type = reinterpret_cast<const char*>(chunk->name);
    // libpng has read the CRC, warned of a bad one, and hands the chunk
    // over all the same.
    if (!r->walk.crc_good)
        return 1;
    if (is_critical(type))
        bad_png(r, pm_format("it has a critical chunk %s, which boxcarve does not know", type));
    if (!kept_by_list(type) && !safe_to_copy(type))
        return 1;
    r->facts.colour_type = png_get_color_type(png, r->info);
    if (!plausible_length(type, chunk->size, r->facts)) {
        warn(r, pm_format("its %s chunk of %zu bytes is too short or too long for its type, and is "
                          "dropped",
                          type, chunk->size));
        return 1;
    }
    r->facts.chunks.push_back(
        png_chunk{type, std::vector<unsigned char>(chunk->data, chunk->data + chunk->size),
                  r->walk.palette_seen ? png_before_data : png_before_palette});
    return 1;
}

// Frees a reading that an error leaves on its way out, where pm_error
// throws (the fuzzing build); a normal build never unwinds.
struct reading_guard {
    png_reading* r;
    ~reading_guard()
    {
        if (r)
            png_read_free(r);
    }
};

// The IHDR colour type's facts, once libpng has read the chunks before
// the image data.
void take_facts(png_reading* r, image_info* image)
{
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    png_get_IHDR(r->png, r->info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr,
                 nullptr);
    png_facts& f = r->facts;
    f.colour_type = colour_type;
    f.bit_depth = bit_depth;
    f.interlaced = interlace != PNG_INTERLACE_NONE;
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(r->png, r->info, &palette, &entries) != 0)
        for (int i = 0; i < entries; ++i)
            f.palette.insert(f.palette.end(), {palette[i].red, palette[i].green, palette[i].blue});
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(r->png, r->info, &alphas, &alpha_count, &key) != 0) {
        if (colour_type == PNG_COLOR_TYPE_PALETTE)
            f.alphas.assign(alphas, alphas + alpha_count);
        else if (colour_type == PNG_COLOR_TYPE_GRAY) {
            f.has_key = true;
            f.key[0] = key->gray;
        } else if (colour_type == PNG_COLOR_TYPE_RGB) {
            f.has_key = true;
            f.key[0] = key->red, f.key[1] = key->green, f.key[2] = key->blue;
        }
    }
    r->cols = int(width);
    r->rows = int(height);
    image->cols = r->cols;
    image->rows = r->rows;
    image->file = PNG_FORMAT;
    png_pnm_view(f, image);
    // Entries past the palette show black, opaque, as libpng's expansion does.
    for (int i = 0; i < 256; ++i) {
        unsigned char* e = r->lut + 4 * i;
        const bool in = std::size_t(i) * 3 < f.palette.size();
        e[0] = in ? f.palette[3 * i] : 0;
        e[1] = in ? f.palette[3 * i + 1] : 0;
        e[2] = in ? f.palette[3 * i + 2] : 0;
        e[3] = std::size_t(i) < f.alphas.size() ? f.alphas[i] : 255;
    }
}

} // namespace

void png_pnm_view(const png_facts& facts, image_info* image)
{
    const int depth = facts.bit_depth;
    const std::uint32_t full = depth == 16 ? 65535 : (1u << depth) - 1;
    image->tupltype.clear();
    switch (facts.colour_type) {
    case PNG_COLOR_TYPE_PALETTE:
        image->maxval = 255;
        if (palette_has_alpha(facts)) {
            image->format = PAM_FORMAT, image->depth = 4, image->tupltype = "RGB_ALPHA";
        } else {
            image->format = RPPM_FORMAT, image->depth = 3;
        }
        return;
    case PNG_COLOR_TYPE_GRAY:
        image->maxval = full;
        if (facts.has_key)
            image->format = PAM_FORMAT, image->depth = 2, image->tupltype = "GRAYSCALE_ALPHA";
        else
            image->format = depth == 1 ? RPBM_FORMAT : RPGM_FORMAT, image->depth = 1;
        return;
    case PNG_COLOR_TYPE_RGB:
        image->maxval = full;
        if (facts.has_key)
            image->format = PAM_FORMAT, image->depth = 4, image->tupltype = "RGB_ALPHA";
        else
            image->format = RPPM_FORMAT, image->depth = 3;
        return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        image->maxval = full;
        image->format = PAM_FORMAT, image->depth = 2, image->tupltype = "GRAYSCALE_ALPHA";
        return;
    default:
        image->maxval = full;
        image->format = PAM_FORMAT, image->depth = 4, image->tupltype = "RGB_ALPHA";
        return;
    }
}

std::string png_describe(const png_facts& facts)
{
    std::string text;
    const int depth = facts.bit_depth;
    const char* unit = depth == 1 ? "bit" : "bits";
    switch (facts.colour_type) {
    case PNG_COLOR_TYPE_PALETTE: {
        const std::size_t entries = facts.palette.size() / 3;
        text = pm_format("palette of %zu %s, %d %s a pixel", entries,
                         entries == 1 ? "colour" : "colours", depth, unit);
        const auto translucent = std::count_if(facts.alphas.begin(), facts.alphas.end(),
                                               [](unsigned char a) { return a < 255; });
        if (translucent > 0)
            text += pm_format(", %d of them less than opaque", int(translucent));
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
        text = pm_format("gray, %d %s a sample", depth, unit);
        if (facts.has_key)
            text += pm_format(", gray %u transparent", unsigned(facts.key[0]));
        break;
    case PNG_COLOR_TYPE_RGB:
        text = pm_format("RGB, %d %s a sample", depth, unit);
        if (facts.has_key)
            text += pm_format(", RGB %u %u %u transparent", unsigned(facts.key[0]),
                              unsigned(facts.key[1]), unsigned(facts.key[2]));
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        text = pm_format("gray and alpha, %d %s a sample", depth, unit);
        break;
    default:
        text = pm_format("RGBA, %d %s a sample", depth, unit);
        break;
    }
    if (facts.interlaced)
        text += ", interlaced";
    return text;
}

png_reading* png_read_start(pm_stream* s, image_info* image, bool verbose)
{
    auto* r = new png_reading;
    reading_guard guard{r};
    r->s = s;
    r->verbose = verbose;
    r->regular = pm_is_regular_file(s, &r->file_size);
    if (r->regular)
        r->start = pm_tell(s);
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, read_error, read_warning);
    if (!r->png)
        pm_error("Out of memory: cannot start reading the PNG image %s.", s->name.c_str());
    r->info = png_create_info_struct(r->png);
    if (!r->info)
        pm_error("Out of memory: cannot start reading the PNG image %s.", s->name.c_str());
    png_set_read_fn(r->png, r, read_data);
    // The walk over the chunks checks every critical chunk's CRC as libpng
    // reads it, and fails on a bad one: libpng need not add it up again.
    png_set_crc_action(r->png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
    png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
    // The ancillary chunks come to take_chunk as libpng found them, which
    // keeps them or drops them; libpng reads tRNS and the critical ones.
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
    static const png_byte known[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_ALWAYS, known, int(sizeof known / 5));
    png_set_read_user_chunk_fn(r->png, r, take_chunk);
    s->row = -1;
    png_read_info(r->png, r->info);
    take_facts(r, image);
    image->png = r->facts;
    guard.r = nullptr;
    return r;
}

namespace {

// Sample i of a row packed at bit_depth 1, 2 or 4.
unsigned packed_sample(const unsigned char* row, int bit_depth, std::size_t i)
{
    const std::size_t bit = i * std::size_t(bit_depth);
    return (row[bit / 8] >> (8 - bit_depth - int(bit % 8))) & ((1u << bit_depth) - 1);
}

// n pixels of the PNG form as the PNM form has them (no bitmap).
void form_to_pnm(const png_reading* r, const unsigned char* src, std::size_t n, unsigned char* dst)
{
    const png_facts& f = r->facts;
    if (f.colour_type == PNG_COLOR_TYPE_PALETTE) {
        const std::size_t k = r->pnm_bytes;
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(dst + k * i, r->lut + 4 * src[i], k);
        return;
    }
    if (!f.has_key) { // gray of 2 or 4 bits: the same bytes
        std::memcpy(dst, src, n * r->form_bytes);
        return;
    }
    const int c = channels(f.colour_type);
    if (f.bit_depth == 16) {
        for (std::size_t i = 0; i < n; ++i, src += 2 * c) {
            bool match = true;
            for (int j = 0; j < c; ++j) {
                match = match && (unsigned(src[2 * j]) << 8 | src[2 * j + 1]) == f.key[j];
                *dst++ = src[2 * j], *dst++ = src[2 * j + 1];
            }
            *dst++ = match ? 0 : 255;
            *dst++ = match ? 0 : 255;
        }
        return;
    }
    const unsigned char full = static_cast<unsigned char>(png_form_maxval(f));
    for (std::size_t i = 0; i < n; ++i, src += c) {
        bool match = true;
        for (int j = 0; j < c; ++j) {
            match = match && src[j] == f.key[j];
            *dst++ = src[j];
        }
        *dst++ = match ? 0 : full;
    }
}

// Pixels first.. of a raw row (as libpng gives it) in the PNG form.
void raw_to_form(const png_reading* r, const unsigned char* raw, std::size_t first, std::size_t n,
                 unsigned char* dst)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = static_cast<unsigned char>(packed_sample(raw, r->facts.bit_depth, first + i));
}

// Bitmap bits of n PNG-form gray pixels of 1 bit: 1 for black, 0 for white.
void form_to_bits(const unsigned char* src, std::size_t n, unsigned char* dst)
{
    std::memset(dst, 0, (n + 7) / 8);
    for (std::size_t i = 0; i < n; ++i)
        if (!src[i])
            dst[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

void read_one_row(png_reading* r)
{
    png_read_row(r->png, r->raw.data(), nullptr);
}

// The planned pixels of an interlaced image, pass by pass, in the PNG form.
void gather_passes(png_reading* r)
{
    const std::size_t cut_cols = std::size_t(r->last_col - r->first_col + 1);
    const std::size_t k = r->form_bytes;
    const int depth = r->facts.bit_depth;
    int last_pass = 0;
    for (int p = 0; p < 7; ++p)
        if (PNG_PASS_COLS(png_uint_32(r->cols), p) > 0 &&
            PNG_PASS_ROWS(png_uint_32(r->rows), p) > 0)
            last_pass = p;
    r->phase = png_reading::in_pass;
    for (int p = 0; p <= last_pass; ++p) {
        const png_uint_32 pass_cols = PNG_PASS_COLS(png_uint_32(r->cols), p);
        const png_uint_32 pass_rows = PNG_PASS_ROWS(png_uint_32(r->rows), p);
        if (pass_cols == 0 || pass_rows == 0)
            continue;
        // The pass's first column at or right of first_col.
        png_uint_32 first = 0;
        while (first < pass_cols && PNG_COL_FROM_PASS_COL(first, p) < png_uint_32(r->first_col))
            ++first;
        r->pass_number = p;
        for (png_uint_32 yr = 0; yr < pass_rows; ++yr) {
            const int y = int(PNG_ROW_FROM_PASS_ROW(yr, p));
            if (p == last_pass && y > r->last_row)
                break;
            r->pass_row = int(yr);
            read_one_row(r);
            if (y < r->first_row || y > r->last_row)
                continue;
            unsigned char* line = r->cut + std::size_t(y - r->first_row) * cut_cols * k;
            for (png_uint_32 xr = first; xr < pass_cols; ++xr) {
                const png_uint_32 x = PNG_COL_FROM_PASS_COL(xr, p);
                if (x > png_uint_32(r->last_col))
                    break;
                unsigned char* dst = line + (x - png_uint_32(r->first_col)) * k;
                if (depth < 8)
                    *dst = static_cast<unsigned char>(packed_sample(r->raw.data(), depth, xr));
                else
                    std::memcpy(dst, r->raw.data() + xr * k, k);
            }
        }
    }
    r->gathered = true;
    r->phase = png_reading::in_rows;
}

} // namespace

void png_read_plan(png_reading* r, bool pnm_form, int first_row, int last_row, int first_col,
                   int last_col)
{
    r->pnm_form = pnm_form;
    r->first_row = first_row, r->last_row = last_row;
    r->first_col = first_col, r->last_col = last_col;
    const png_facts& f = r->facts;
    image_info view;
    png_pnm_view(f, &view);
    r->form_bytes = std::size_t(channels(f.colour_type)) * (f.bit_depth == 16 ? 2 : 1);
    r->bitmap = view.format == RPBM_FORMAT;
    r->pnm_bytes = std::size_t(view.depth) * (view.maxval > 255 ? 2 : 1);
    r->pnm_is_form = f.bit_depth >= 8 && f.colour_type != PNG_COLOR_TYPE_PALETTE && !f.has_key;
    const std::size_t n = std::size_t(last_col - first_col + 1);
    r->raw.resize(png_get_rowbytes(r->png, r->info));
    r->form.resize(n * r->form_bytes);
    r->out.resize(r->bitmap ? (n + 8) / 8 + 1 : n * r->pnm_bytes);
    if (!f.interlaced)
        return;
    const std::uint64_t bytes =
        std::uint64_t(n) * std::uint64_t(last_row - first_row + 1) * std::uint64_t(r->form_bytes);
    std::free(r->cut);
    r->cut =
        bytes <= SIZE_MAX ? static_cast<unsigned char*>(std::malloc(std::size_t(bytes))) : nullptr;
    if (!r->cut)
        pm_error("Out of memory: the cut of the interlaced image %s needs %llu bytes.",
                 r->s->name.c_str(), static_cast<unsigned long long>(bytes));
}

const unsigned char* png_read_row(png_reading* r, int y, std::int64_t* offset)
{
    *offset = 0;
    const std::size_t n = std::size_t(r->last_col - r->first_col + 1);
    const std::size_t first = std::size_t(r->first_col);
    const unsigned char* form = nullptr;
    r->s->row = y;
    if (r->facts.interlaced) {
        if (!r->gathered)
            gather_passes(r);
        form = r->cut + std::size_t(y - r->first_row) * n * r->form_bytes;
        if (!r->pnm_form)
            return form;
        if (r->bitmap) {
            form_to_bits(form, n, r->out.data());
            return r->out.data();
        }
        if (r->pnm_is_form)
            return form;
        form_to_pnm(r, form, n, r->out.data());
        return r->out.data();
    }
    r->phase = png_reading::in_rows;
    while (r->next_row <= y) {
        r->s->row = r->next_row;
        read_one_row(r);
        ++r->next_row;
    }
    const unsigned char* raw = r->raw.data();
    if (r->pnm_form && r->bitmap) {
        // The file's bits, but 1 for white: only the planned bytes turned.
        const std::size_t from = first / 8, to = std::size_t(r->last_col) / 8;
        for (std::size_t i = from; i <= to; ++i)
            r->out[i - from] = static_cast<unsigned char>(~raw[i]);
        *offset = std::int64_t(first % 8);
        return r->out.data();
    }
    if (r->facts.bit_depth < 8) {
        raw_to_form(r, raw, first, n, r->form.data());
        form = r->form.data();
    } else
        form = raw + first * r->form_bytes;
    if (!r->pnm_form || r->pnm_is_form)
        return form;
    form_to_pnm(r, form, n, r->out.data());
    return r->out.data();
}

namespace {

// Walks the chunks after where the reading stands by position, reading
// only the chunks' heads and the kept chunks, the stream left as it was.
void walk_by_position(png_reading* r)
{
    chunk_walk w = r->walk;
    w.gathered = {};
    // A chunk that libpng has started stays libpng's: its data may have
    // been kept by take_chunk, but the image data alone is read past here.
    std::int64_t at = r->start + w.offset;
    std::vector<unsigned char> buf(pm_chunk);
    while (!w.ended) {
        if (w.at == field::data && !w.gather) {
            at += w.left;
            w.offset += w.left;
            w.left = 0;
            w.at = field::crc;
            w.have = 0;
            w.crc_known = false;
            continue;
        }
        const std::size_t want = std::min(field_wants(w), buf.size());
        const std::size_t got = pm_readat(r->s, buf.data(), want, at);
        if (got == 0)
            ends_early(r, w);
        walk_bytes(r, w, buf.data(), got, true);
        at += std::int64_t(got);
    }
    r->end_offset = at;
}

// Reads the stream on past the rest of the image to the end of IEND.
void walk_forward(png_reading* r)
{
    chunk_walk& w = r->walk;
    while (!w.ended) {
        std::size_t got = 0;
        const unsigned char* p = next_bytes(r->s, field_wants(w), &got);
        if (!p)
            ends_early(r, w);
        walk_bytes(r, w, p, got, true);
        pm_skip(r->s, got);
    }
}

void find_after(png_reading* r)
{
    if (r->after_found)
        return;
    r->phase = png_reading::in_after;
    if (r->regular)
        walk_by_position(r);
    else
        walk_forward(r);
    r->after_found = true;
}

} // namespace

const std::vector<png_chunk>& png_chunks_after(png_reading* r)
{
    find_after(r);
    return r->after_chunks;
}

void png_read_end(png_reading* r)
{
    reading_guard guard{r};
    find_after(r);
    if (r->regular)
        pm_seek(r->s, r->end_offset);
}

void png_read_free(png_reading* r)
{
    png_destroy_read_struct(&r->png, &r->info, nullptr);
    std::free(r->cut);
    delete r;
}

// ---- writing ----

struct png_writing {
    png_structp png = nullptr;
    png_infop info = nullptr;
    pm_stream* out = nullptr;
    int cols = 0;
    int bit_depth = 8;
    int colour_type = 0;
    int level = 6;
    std::vector<unsigned char> packed; // a row of depth below 8
    // The first rows, held until the row filters are chosen from them.
    bool filters_chosen = false;
    int rows_to_hold = 0;
    int rows_held = 0;
    std::size_t row_bytes = 0;
    std::vector<unsigned char> held;
};

namespace {

void write_error(png_structp png, png_const_charp message)
{
    const auto* w = static_cast<png_writing*>(png_get_error_ptr(png));
    pm_error("Cannot write the PNG image %s: %s.", w->out->name.c_str(),
             libpng_words(message).c_str());
}

void write_warning(png_structp, png_const_charp) {}

void write_data(png_structp png, png_bytep data, size_t n)
{
    pm_write(static_cast<png_writing*>(png_get_io_ptr(png))->out, data, n);
}

// The stream flushes itself as it fills and when it is closed.
void flush_data(png_structp) {}

png_byte location(int place)
{
    return place == png_before_palette ? PNG_HAVE_IHDR
           : place == png_before_data  ? PNG_HAVE_PLTE
                                       : PNG_AFTER_IDAT;
}

void set_chunks(png_writing* w, const std::vector<png_chunk>& chunks, bool after)
{
    std::vector<png_unknown_chunk> list;
    for (const png_chunk& c : chunks) {
        if ((c.place == png_after_data) != after || c.type.size() != 4)
            continue;
        png_unknown_chunk u{};
        std::memcpy(u.name, c.type.c_str(), 5);
        u.data = const_cast<png_byte*>(c.data.data());
        u.size = c.data.size();
        u.location = location(after ? png_after_data : c.place);
        list.push_back(u);
    }
    if (!list.empty())
        png_set_unknown_chunks(w->png, w->info, list.data(), int(list.size()));
}

struct writing_guard {
    png_writing* w;
    ~writing_guard()
    {
        if (w)
            png_write_free(w);
    }
};

// How many of an image's first rows choose its filters.
constexpr int rows_that_choose = 16;

void count_data(png_structp png, png_bytep, size_t n)
{
    *static_cast<std::size_t*>(png_get_io_ptr(png)) += n;
}

// The bytes that the held rows take, deflated with the filters given.
std::size_t trial_size(const png_writing* w, int filters)
{
    std::size_t size = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, const_cast<png_writing*>(w),
                                              write_error, write_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    struct trial_guard {
        png_structp* png;
        png_infop* info;
        ~trial_guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    if (!info)
        pm_error("Out of memory: cannot start writing the PNG image %s.", w->out->name.c_str());
    png_set_write_fn(png, &size, count_data, flush_data);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_compression_level(png, w->level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, png_uint_32(w->cols), png_uint_32(w->rows_held), w->bit_depth,
                 w->colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int k = 0; k < w->rows_held; ++k)
        png_write_row(png, w->held.data() + std::size_t(k) * w->row_bytes);
    png_write_end(png, info);
    return size;
}

// No filter suits noisy images such as photographs, which deflate as well
// or better as they are, and twice as fast; every filter, libpng's choice
// row by row, suits smooth ones such as maps and slides, which come out far
// smaller. The first rows tell which the image is: every filter where it
// makes them a tenth smaller at least, else none. They then go out with the
// filters chosen.
void choose_filters(png_writing* w)
{
    const std::size_t unfiltered = trial_size(w, PNG_FILTER_NONE);
    const std::size_t filtered = trial_size(w, PNG_ALL_FILTERS);
    const int filters = filtered * 10 <= unfiltered * 9 ? PNG_ALL_FILTERS : PNG_FILTER_NONE;
    png_set_filter(w->png, PNG_FILTER_TYPE_BASE, filters);
    w->filters_chosen = true;
}

// Narrow images, such as the tiles of a row of them, are deflated some rows
// at a time: one stream's state is then worked on for a while before the
// next's, where a row each would take every open stream's through the cache
// at every row.
constexpr std::size_t bytes_written_at_once = 32 * 1024;

int rows_at_once(const png_writing& w)
{
    return int(
        std::max<std::size_t>(1, bytes_written_at_once / std::max<std::size_t>(w.row_bytes, 1)));
}

void write_held(png_writing* w)
{
    for (int k = 0; k < w->rows_held; ++k)
        png_write_row(w->png, w->held.data() + std::size_t(k) * w->row_bytes);
    w->held.clear();
    w->rows_held = 0;
    w->rows_to_hold = rows_at_once(*w);
}

} // namespace

png_writing* png_write_start(pm_stream* out, int cols, int rows, const png_facts& facts, int level)
{
    auto* w = new png_writing;
    writing_guard guard{w};
    w->out = out;
    w->cols = cols;
    w->bit_depth = facts.bit_depth;
    w->colour_type = facts.colour_type;
    w->level = level;
    // Palette and low-depth images take no filter, as libpng gives them;
    // the others choose theirs from their first rows.
    w->row_bytes =
        (std::size_t(cols) * std::size_t(png_form_depth(facts)) * std::size_t(facts.bit_depth) +
         7) /
        8;
    w->filters_chosen = facts.colour_type == PNG_COLOR_TYPE_PALETTE || facts.bit_depth < 8;
    w->rows_to_hold = w->filters_chosen ? rows_at_once(*w) : std::min(rows, rows_that_choose);
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, write_error, write_warning);
    if (!w->png)
        pm_error("Out of memory: cannot start writing the PNG image %s.", out->name.c_str());
    w->info = png_create_info_struct(w->png);
    if (!w->info)
        pm_error("Out of memory: cannot start writing the PNG image %s.", out->name.c_str());
    png_set_write_fn(w->png, w, write_data, flush_data);
    png_set_user_limits(w->png, 0x7fffffff, 0x7fffffff);
    png_set_compression_level(w->png, level);
    png_set_IHDR(w->png, w->info, png_uint_32(cols), png_uint_32(rows), facts.bit_depth,
                 facts.colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(facts.palette.size() / 3);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] =
            png_color{facts.palette[3 * i], facts.palette[3 * i + 1], facts.palette[3 * i + 2]};
    if (!palette.empty())
        png_set_PLTE(w->png, w->info, palette.data(), int(palette.size()));
    if (facts.colour_type == PNG_COLOR_TYPE_PALETTE && !facts.alphas.empty())
        png_set_tRNS(w->png, w->info, facts.alphas.data(), int(facts.alphas.size()), nullptr);
    if (facts.has_key) {
        png_color_16 key{};
        key.gray = facts.key[0];
        key.red = facts.key[0], key.green = facts.key[1], key.blue = facts.key[2];
        png_set_tRNS(w->png, w->info, nullptr, 0, &key);
    }
    // The kept chunks are written back as they were read, whatever their
    // type; libpng writes unknown chunks that are not safe to copy only
    // when told to keep them.
    png_set_keep_unknown_chunks(w->png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    set_chunks(w, facts.chunks, false);
    png_write_info(w->png, w->info);
    if (w->bit_depth < 8)
        w->packed.resize((std::size_t(cols) * std::size_t(w->bit_depth) + 7) / 8);
    guard.w = nullptr;
    return w;
}

// A pyramid's tiles are many and small: the trials that choose a tile's
// filters would take a ninth of its time, and photographs, whose tiles
// are most often wanted as PNG, take no filter from them anyway. The tiles
// of smooth images come out larger (a third, for a plain gradient), as
// vips writes them.
void png_write_unfiltered(png_writing* w)
{
    if (w->filters_chosen) // palette and low-depth images, which take none already
        return;
    png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    w->filters_chosen = true;
    w->rows_to_hold = rows_at_once(*w);
}

void png_write_row(png_writing* w, const unsigned char* row)
{
    const unsigned char* bytes = row;
    if (w->bit_depth < 8) {
        std::fill(w->packed.begin(), w->packed.end(), 0);
        const std::size_t d = std::size_t(w->bit_depth);
        for (std::size_t i = 0; i < std::size_t(w->cols); ++i) {
            const std::size_t bit = i * d;
            w->packed[bit / 8] |= static_cast<unsigned char>(row[i] << (8 - d - bit % 8));
        }
        bytes = w->packed.data();
    }
    if (w->filters_chosen && w->held.empty() && w->rows_to_hold == 1) {
        png_write_row(w->png, bytes);
        return;
    }
    w->held.insert(w->held.end(), bytes, bytes + w->row_bytes);
    if (++w->rows_held < w->rows_to_hold)
        return;
    if (!w->filters_chosen)
        choose_filters(w);
    write_held(w);
}

void png_write_end(png_writing* w, const std::vector<png_chunk>& after)
{
    writing_guard guard{w};
    if (!w->filters_chosen)
        choose_filters(w);
    write_held(w);
    set_chunks(w, after, true);
    png_write_end(w->png, w->info);
}

void png_write_free(png_writing* w)
{
    png_destroy_write_struct(&w->png, &w->info);
    delete w;
}

// ---- padding ----

namespace {

// The index of the palette entry r, g, b, a, added where the palette has
// none and has room; -1 when it has no room.
int palette_entry(png_facts* f, unsigned r, unsigned g, unsigned b, unsigned a, bool any_colour)
{
    const std::size_t entries = f->palette.size() / 3;
    auto alpha = [&](std::size_t i) { return i < f->alphas.size() ? f->alphas[i] : 255u; };
    for (std::size_t i = 0; i < entries; ++i)
        if (f->palette[3 * i] == r && f->palette[3 * i + 1] == g && f->palette[3 * i + 2] == b &&
            alpha(i) == a)
            return int(i);
    if (any_colour) // transparent: any colour does
        for (std::size_t i = 0; i < entries; ++i)
            if (alpha(i) == a)
                return int(i);
    const std::size_t room = std::min<std::size_t>(256, std::size_t(1) << f->bit_depth);
    if (entries >= room)
        return -1;
    f->palette.insert(f->palette.end(),
                      {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                       static_cast<unsigned char>(b)});
    if (a != 255) {
        f->alphas.resize(entries, 255);
        f->alphas.push_back(static_cast<unsigned char>(a));
    }
    return int(entries);
}

} // namespace

std::vector<std::uint32_t> png_padding_samples(png_facts* facts, const pm_colour* colour,
                                               const std::string& where)
{
    png_facts& f = *facts;
    const int c = channels(f.colour_type);
    const std::uint32_t full = png_form_maxval(f);
    const bool palette = f.colour_type == PNG_COLOR_TYPE_PALETTE;
    const bool alpha = (f.colour_type & PNG_COLOR_MASK_ALPHA) != 0;
    const bool key_samples = f.has_key && (!colour || colour->transparent);
    if (key_samples) {
        std::vector<std::uint32_t> samples(f.key, f.key + c);
        return samples;
    }
    if (palette) {
        const bool transparent = palette_has_alpha(f) && (!colour || colour->transparent);
        if (colour && colour->transparent && !transparent)
            pm_error("-padcolor cannot make the padding of %s transparent: its palette has no "
                     "transparent entry (a tRNS chunk gives some).",
                     where.c_str());
        const pm_colour_samples s = colour ? pm_colour_at(*colour, 255) : pm_colour_samples{};
        const bool as_colour = colour && !colour->transparent;
        const int index = palette_entry(&f, as_colour ? s.r : 0, as_colour ? s.g : 0,
                                        as_colour ? s.b : 0, transparent ? 0 : 255, transparent);
        if (index >= 0)
            return {std::uint32_t(index)};
        const std::size_t entries = f.palette.size() / 3;
        if (!colour)
            pm_error("Cannot pad %s with black, the padding without -padcolor: its palette of "
                     "%zu colours has no such entry and no room for one.",
                     where.c_str(), entries);
        pm_error("-padcolor cannot pad %s with %s: its palette of %zu colours has no such entry "
                 "and no room for one.",
                 where.c_str(), pm_colour_text(*colour).c_str(), entries);
    }
    std::vector<std::uint32_t> samples(std::size_t(c), 0);
    if (!colour)
        return samples; // black, and transparent where there is alpha
    if (colour->transparent) {
        if (!alpha)
            pm_error("-padcolor cannot make the padding of %s transparent: it has no alpha "
                     "channel and no transparent colour (a tRNS chunk).",
                     where.c_str());
        return samples;
    }
    const pm_colour_samples s = pm_colour_at(*colour, full);
    if (f.colour_type & PNG_COLOR_MASK_COLOR)
        samples[0] = s.r, samples[1] = s.g, samples[2] = s.b;
    else if (f.bit_depth == 1 && !f.has_key)
        samples[0] = s.bitmap_white ? 1 : 0; // as the PBM view decides
    else
        samples[0] = s.gray;
    if (alpha)
        samples.back() = full;
    if (f.has_key && std::equal(samples.begin(), samples.end(), f.key))
        pm_error("-padcolor cannot pad %s with %s: that is its transparent colour (its tRNS "
                 "chunk), so the padding would be transparent.",
                 where.c_str(), pm_colour_text(*colour).c_str());
    return samples;
}

void png_check_writable(const std::string&) {}
