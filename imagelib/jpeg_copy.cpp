// Copying a rectangle's DCT blocks from a JPEG into a JPEG, without
// decoding them: read iMCU row by iMCU row from a baseline image of one
// scan, entropy-decoding and encoding the blocks here; gathered whole
// through libjpeg's coefficients for every other image.
#include "jpeg_codec.h"
#include "jpeg_state.h"

#include <algorithm>
#include <cstring>
#include <jerror.h>
#include <vector>

#include "messages.h"

namespace {

// The natural position of the k-th coefficient in zigzag order.
const int natural_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int divide_up(long a, long b)
{
    return int((a + b - 1) / b);
}

// The layout that libjpeg gives a frame: each component's blocks, the
// largest sampling factors, and its iMCUs.
struct frame_layout {
    int components = 0;
    int h[4] = {}, v[4] = {};
    int width_in_blocks[4] = {}, height_in_blocks[4] = {};
    int mcu_cols = 0, mcu_rows = 0;
};

frame_layout layout_of(const jpeg_decompress_struct& cinfo, int cols, int rows)
{
    frame_layout f;
    f.components = cinfo.num_components;
    int most_h = 1, most_v = 1;
    for (int c = 0; c < f.components; ++c) {
        f.h[c] = cinfo.comp_info[c].h_samp_factor;
        f.v[c] = cinfo.comp_info[c].v_samp_factor;
        most_h = std::max(most_h, f.h[c]);
        most_v = std::max(most_v, f.v[c]);
    }
    for (int c = 0; c < f.components; ++c) {
        f.width_in_blocks[c] = divide_up(long(cols) * f.h[c], 8L * most_h);
        f.height_in_blocks[c] = divide_up(long(rows) * f.v[c], 8L * most_v);
    }
    f.mcu_cols = divide_up(cols, 8L * most_h);
    f.mcu_rows = divide_up(rows, 8L * most_v);
    return f;
}

// A baseline Huffman image of one scan that holds every component, whose
// tables are all known before its data: the one kind read here as it comes.
// An image that names a table it lacks (or one past the four that JPEG
// has) goes to libjpeg's road too, whose reading refuses it in its words.
bool streamable(const jpeg_reading* r)
{
    const jpeg_decompress_struct& cinfo = r->cinfo;
    if (cinfo.progressive_mode || cinfo.arith_code || cinfo.data_precision != 8 ||
        cinfo.comps_in_scan != cinfo.num_components)
        return false;
    int blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[i];
        blocks += comp->h_samp_factor * comp->v_samp_factor;
        if (comp->dc_tbl_no < 0 || comp->dc_tbl_no >= NUM_HUFF_TBLS || comp->ac_tbl_no < 0 ||
            comp->ac_tbl_no >= NUM_HUFF_TBLS || comp->quant_tbl_no < 0 ||
            comp->quant_tbl_no >= NUM_QUANT_TBLS)
            return false;
        if (!cinfo.dc_huff_tbl_ptrs[comp->dc_tbl_no] ||
            !cinfo.ac_huff_tbl_ptrs[comp->ac_tbl_no] || !cinfo.quant_tbl_ptrs[comp->quant_tbl_no])
            return false;
    }
    // libjpeg refuses MCUs of more blocks, with its own message.
    return cinfo.num_components == 1 || blocks <= 10;
}

// ---- entropy decoding ----

// A Huffman table for decoding: codes of up to 9 bits found in one look at
// the next 9 bits, longer ones by their lengths' ranges.
constexpr int lookahead_bits = 9;

struct huffman_decoder {
    // (length << 8) | symbol for each 9-bit prefix; 0 for a longer code.
    std::uint16_t fast[1 << lookahead_bits] = {};
    // (value << 16) | (run << 8) | bits for each 9-bit prefix that holds an
    // AC code and its value's bits whole; 0 for others.
    std::int32_t coefficient[1 << lookahead_bits] = {};
    std::int32_t max_code[17] = {};     // the largest code of each length, -1 for none
    std::int32_t value_offset[17] = {}; // code + offset indexes values
    unsigned char values[256] = {};
};

inline int extend(unsigned value, int size)
{
    return value < (1u << (size - 1)) ? int(value) - (1 << size) + 1 : int(value);
}

void fill_coefficients(huffman_decoder* d)
{
    for (int prefix = 0; prefix < 1 << lookahead_bits; ++prefix) {
        const int length = d->fast[prefix] >> 8, symbol = d->fast[prefix] & 0xFF;
        const int run = symbol >> 4, size = symbol & 15;
        if (!length || !size || length + size > lookahead_bits)
            continue;
        const unsigned bits =
            unsigned(prefix >> (lookahead_bits - length - size)) & ((1u << size) - 1);
        d->coefficient[prefix] = extend(bits, size) * 65536 | run << 8 | (length + size);
    }
}

void build_decoder(const jpeg_reading* r, const JHUFF_TBL* table, huffman_decoder* d)
{
    int count = 0;
    for (int l = 1; l <= 16; ++l)
        count += table->bits[l];
    if (count > 256)
        jpeg_bad(r, "a Huffman table of more than 256 codes");
    std::memcpy(d->values, table->huffval, sizeof d->values);
    std::int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        d->value_offset[l] = k - code;
        for (int i = 0; i < table->bits[l]; ++i, ++k, ++code) {
            if (code >= 1 << l)
                jpeg_bad(r, "a Huffman table whose codes do not fit their lengths");
            if (l <= lookahead_bits) {
                const int shift = lookahead_bits - l;
                for (int fill = 0; fill < 1 << shift; ++fill)
                    d->fast[(code << shift) | fill] = std::uint16_t(l << 8 | table->huffval[k]);
            }
        }
        d->max_code[l] = table->bits[l] ? code - 1 : -1;
        code <<= 1;
    }
    fill_coefficients(d);
}

// The bits of the entropy-coded data, most significant first, with the
// stuffed zero bytes taken out. At a marker it gives zero bits, as libjpeg
// does, counting them so that a row that needed them is known to lack
// data.
struct bit_reader {
    std::uint64_t bits = 0;
    int count = 0;
    const JOCTET* next = nullptr;
    std::size_t left = 0;
    int marker = 0;            // the marker that ended the data, 0 before one
    std::int64_t padding = 0;  // zero bits given since
};

struct copy_road_streamed {
    huffman_decoder dc[4], ac[4];
    int scan_order[4] = {};                 // frame index of each component of the scan
    int predictor[4] = {};
    bit_reader in;
    int restarts_left = 0;
    int next_restart = 0;
    int next_row = 0; // the next iMCU row of the file to decode
};

} // namespace

struct jpeg_copy_reading {
    jpeg_reading* r = nullptr;
    frame_layout frame;
    int first_col = 0, last_col = 0;
    bool streamed = false;
    jpeg_block_row row;
    std::vector<std::int16_t> blocks[4];
    // The libjpeg road: the whole image's coefficients, and the first iMCU
    // row whose data the file lacks (past the last where it lacks none).
    jvirt_barray_ptr* coefficients = nullptr;
    int first_lacking = 0;
    copy_road_streamed* streamed_state = nullptr;
};

namespace {

std::string imcu_row(int m)
{
    return pm_format("iMCU row %d", m);
}

// The data needed zero bits given after its end: the file or the scan ended
// first.
[[noreturn]] void data_ended(const jpeg_copy_reading* c, int m)
{
    jpeg_check_not_ended(c->r, imcu_row(m));
    jpeg_bad(c->r, "its scan ends before the data of this iMCU row");
}

[[noreturn]] void bad_data(const jpeg_copy_reading* c, int m, const char* why)
{
    const bit_reader& in = c->streamed_state->in;
    // Garbage read from the zeros after the data's end is the end's fault.
    if (in.marker && in.padding > 0)
        data_ended(c, m);
    jpeg_bad(c->r, why);
}

void sync_source(jpeg_reading* r, const bit_reader& in)
{
    r->cinfo.src->next_input_byte = in.next;
    r->cinfo.src->bytes_in_buffer = in.left;
}

// The next byte of the file; after its end, the EOI that the source gives.
unsigned next_byte(jpeg_reading* r, bit_reader* in)
{
    if (in->left == 0) {
        sync_source(r, *in);
        r->cinfo.src->fill_input_buffer(&r->cinfo);
        in->next = r->cinfo.src->next_input_byte;
        in->left = r->cinfo.src->bytes_in_buffer;
    }
    --in->left;
    return *in->next++;
}

// Takes whole bytes at once while the next eight hold no 0xFF (no stuffed
// zero, no marker): the data's common case.
bool fill_bits_fast(bit_reader* in)
{
    if (in->marker || in->left < 8)
        return false;
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = word << 8 | in->next[i];
    const std::uint64_t inverted = ~word;
    if ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u)
        return false;
    const int take = (64 - in->count) / 8;
    in->bits = take == 8 ? word : in->bits << (8 * take) | word >> (64 - 8 * take);
    in->count += 8 * take;
    in->next += take;
    in->left -= std::size_t(take);
    return true;
}

void fill_bits(jpeg_reading* r, bit_reader* in)
{
    if (fill_bits_fast(in))
        return;
    while (in->count <= 56) {
        unsigned byte = 0;
        if (in->marker) {
            in->padding += 8;
        } else if (in->left > 0 && in->next[0] != 0xFF) {
            byte = *in->next++;
            --in->left;
        } else {
            byte = next_byte(r, in);
            if (byte == 0xFF) {
                unsigned after = next_byte(r, in);
                while (after == 0xFF)
                    after = next_byte(r, in);
                if (after != 0) {
                    in->marker = int(after);
                    byte = 0;
                    in->padding += 8;
                }
            }
        }
        in->bits = in->bits << 8 | byte;
        in->count += 8;
    }
}

inline unsigned peek_bits(const bit_reader& in, int n)
{
    return unsigned(in.bits >> (in.count - n)) & ((1u << n) - 1);
}

// The next symbol; the caller has filled at least 32 bits.
inline int decode_symbol(const jpeg_copy_reading* c, int m, bit_reader* in,
                         const huffman_decoder& d)
{
    const unsigned fast = d.fast[peek_bits(*in, lookahead_bits)];
    if (fast) {
        in->count -= int(fast >> 8);
        return int(fast & 0xFF);
    }
    const std::int32_t code16 = std::int32_t(peek_bits(*in, 16));
    int l = lookahead_bits + 1;
    while (l <= 16 && code16 >> (16 - l) > d.max_code[l])
        ++l;
    if (l > 16)
        bad_data(c, m, "a Huffman code that its table lacks");
    in->count -= l;
    return d.values[(code16 >> (16 - l)) + d.value_offset[l]];
}

// Decodes one block of component k into block (natural order), or only
// past it where block is null.
void decode_block(jpeg_copy_reading* c, int m, int k, std::int16_t* block)
{
    jpeg_reading* r = c->r;
    copy_road_streamed* st = c->streamed_state;
    bit_reader* in = &st->in;
    if (in->count < 32)
        fill_bits(r, in);
    int size = decode_symbol(c, m, in, st->dc[k]);
    if (size > 15)
        bad_data(c, m, "a DC difference of more than 15 bits");
    if (size) {
        if (in->count < 32)
            fill_bits(r, in);
        st->predictor[k] += extend(peek_bits(*in, size), size);
        in->count -= size;
    }
    if (block)
        block[0] = std::int16_t(st->predictor[k]);
    const huffman_decoder& ac = st->ac[k];
    static const char too_many[] = "a block of more than 64 coefficients";
    for (int i = 1; i < 64; ++i) {
        if (in->count < 32)
            fill_bits(r, in);
        const std::int32_t quick = ac.coefficient[peek_bits(*in, lookahead_bits)];
        if (quick) {
            in->count -= quick & 0xFF;
            i += (quick >> 8) & 0xFF;
            if (i > 63)
                bad_data(c, m, too_many);
            if (block)
                block[natural_order[i]] = std::int16_t(quick >> 16);
            continue;
        }
        const int symbol = decode_symbol(c, m, in, ac);
        const int run = symbol >> 4;
        size = symbol & 15;
        if (size == 0) {
            if (run != 15)
                return;
            i += 15;
            continue;
        }
        i += run;
        // libjpeg would put such a coefficient at 63, where no AC table
        // may have its run: refused, so that every block read can be
        // written again with the image's own tables.
        if (i > 63)
            bad_data(c, m, too_many);
        if (block)
            block[natural_order[i]] = std::int16_t(extend(peek_bits(*in, size), size));
        in->count -= size;
    }
}

// Reads the restart marker that must stand here, and starts the data
// after it afresh.
void restart(jpeg_copy_reading* c, int m)
{
    jpeg_reading* r = c->r;
    copy_road_streamed* st = c->streamed_state;
    bit_reader* in = &st->in;
    if (!in->marker) {
        if (next_byte(r, in) != 0xFF)
            bad_data(c, m, "a restart marker missing where its interval ends");
        unsigned code = next_byte(r, in);
        while (code == 0xFF)
            code = next_byte(r, in);
        in->marker = int(code);
    }
    if (in->marker != JPEG_RST0 + st->next_restart) {
        if (r->source.ended)
            data_ended(c, m);
        jpeg_bad(r, "a restart marker out of order or missing");
    }
    in->marker = 0;
    in->padding = 0;
    in->count = 0;
    in->bits = 0;
    st->next_restart = (st->next_restart + 1) & 7;
    st->restarts_left = int(r->cinfo.restart_interval);
    std::fill(std::begin(st->predictor), std::end(st->predictor), 0);
}

void before_mcu(jpeg_copy_reading* c, int m)
{
    copy_road_streamed* st = c->streamed_state;
    if (c->r->cinfo.restart_interval) {
        if (st->restarts_left == 0)
            restart(c, m);
        --st->restarts_left;
    }
}

// Where block yy, block_col of component k's iMCU row goes in the row's
// buffer (block_col counted from the image's left), or null for a block
// outside the plan's columns.
std::int16_t* block_at(jpeg_copy_reading* c, int k, int yy, int block_col)
{
    const int first = c->first_col * c->frame.h[k];
    const int across = c->row.mcu_cols * c->frame.h[k];
    if (block_col < first || block_col >= first + across)
        return nullptr;
    return c->blocks[k].data() + (std::size_t(yy) * across + (block_col - first)) * 64;
}

// Decodes iMCU row m of the file, into the row's buffer where keep.
void decode_row(jpeg_copy_reading* c, int m, bool keep)
{
    const frame_layout& f = c->frame;
    if (keep)
        for (int k = 0; k < f.components; ++k)
            std::fill(c->blocks[k].begin(), c->blocks[k].end(), std::int16_t(0));
    if (f.components == 1) {
        // One component's scan is not interleaved: its MCU is one block,
        // in rows of the component's own width in blocks.
        for (int yy = 0; yy < f.v[0]; ++yy) {
            if (m * f.v[0] + yy >= f.height_in_blocks[0])
                break;
            for (int x = 0; x < f.width_in_blocks[0]; ++x) {
                before_mcu(c, m);
                decode_block(c, m, 0, keep ? block_at(c, 0, yy, x) : nullptr);
            }
        }
        return;
    }
    const copy_road_streamed* st = c->streamed_state;
    for (int x = 0; x < f.mcu_cols; ++x) {
        before_mcu(c, m);
        const bool kept = keep && x >= c->first_col && x <= c->last_col;
        for (int i = 0; i < f.components; ++i) {
            const int k = st->scan_order[i];
            for (int yy = 0; yy < f.v[k]; ++yy)
                for (int xx = 0; xx < f.h[k]; ++xx)
                    decode_block(c, m, k, kept ? block_at(c, k, yy, x * f.h[k] + xx) : nullptr);
        }
    }
}

void start_streamed(jpeg_copy_reading* c)
{
    jpeg_reading* r = c->r;
    auto* st = new copy_road_streamed;
    c->streamed_state = st;
    const jpeg_decompress_struct& cinfo = r->cinfo;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[i];
        const int k = comp->component_index;
        st->scan_order[i] = k;
        build_decoder(r, cinfo.dc_huff_tbl_ptrs[comp->dc_tbl_no], &st->dc[k]);
        build_decoder(r, cinfo.ac_huff_tbl_ptrs[comp->ac_tbl_no], &st->ac[k]);
    }
    st->in.next = cinfo.src->next_input_byte;
    st->in.left = cinfo.src->bytes_in_buffer;
    st->restarts_left = int(cinfo.restart_interval);
}

const jpeg_block_row& read_row_streamed(jpeg_copy_reading* c, int m)
{
    copy_road_streamed* st = c->streamed_state;
    for (; st->next_row < m; ++st->next_row) {
        c->r->doing = "reading " + imcu_row(st->next_row);
        decode_row(c, st->next_row, false);
    }
    c->r->doing = "reading " + imcu_row(m);
    decode_row(c, m, true);
    if (st->in.marker && st->in.padding > st->in.count)
        data_ended(c, m);
    st->next_row = m + 1;
    return c->row;
}

constexpr int sos_marker = 0xDA;

// Skips the rest of the scan's data, then marker segments up to EOI.
void read_through_streamed(jpeg_copy_reading* c)
{
    jpeg_reading* r = c->r;
    bit_reader* in = &c->streamed_state->in;
    r->doing = "reading past the rest of the image";
    // A restart marker that the decoding stopped at belongs to the data.
    int marker = in->marker >= JPEG_RST0 && in->marker <= JPEG_RST0 + 7 ? 0 : in->marker;
    for (;;) {
        if (marker == 0) {
            // Entropy-coded data: stuffed zeros and restart markers belong
            // to it; any other marker ends it.
            if (in->left > 0 && in->next[0] != 0xFF) {
                const void* ff = std::memchr(in->next, 0xFF, in->left);
                const std::size_t skip =
                    ff ? std::size_t(static_cast<const JOCTET*>(ff) - in->next) : in->left;
                in->next += skip;
                in->left -= skip;
                continue;
            }
            if (next_byte(r, in) != 0xFF)
                continue;
            unsigned code = next_byte(r, in);
            while (code == 0xFF)
                code = next_byte(r, in);
            if (code == 0 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7))
                continue;
            marker = int(code);
        }
        jpeg_check_not_ended(r, "the rest of its image");
        if (marker == JPEG_EOI)
            break;
        const unsigned high = next_byte(r, in);
        const unsigned length = high << 8 | next_byte(r, in);
        if (length < 2)
            jpeg_bad(r, "a marker segment shorter than its length field");
        for (unsigned i = 2; i < length; ++i)
            next_byte(r, in);
        jpeg_check_not_ended(r, "the rest of its image");
        // After a scan's header comes its data; after other segments, the
        // next marker.
        if (marker == sos_marker) {
            marker = 0;
            continue;
        }
        if (next_byte(r, in) != 0xFF)
            jpeg_bad(r, "bytes where a marker should follow a marker segment");
        unsigned code = next_byte(r, in);
        while (code == 0xFF)
            code = next_byte(r, in);
        marker = int(code);
    }
    sync_source(r, *in);
    jpeg_return_unread(r);
}

// ---- libjpeg's coefficients ----

std::size_t coefficient_bytes(const jpeg_copy_reading* c)
{
    const frame_layout& f = c->frame;
    std::size_t bytes = 0;
    for (int k = 0; k < f.components; ++k)
        bytes += std::size_t(f.mcu_cols) * f.h[k] * std::size_t(f.mcu_rows) * f.v[k] *
                 sizeof(JBLOCK);
    return bytes;
}

[[noreturn]] void coefficients_too_big(const jpeg_copy_reading* c)
{
    pm_error("%s needs %zu bytes for the DCT coefficients of the whole image, more than can be "
             "had.",
             c->r->s->name.c_str(), coefficient_bytes(c));
}

// libjpeg's errors while it gathers the coefficients: a lack of memory
// becomes the bytes that the image needs.
[[noreturn]] void gathering_error_exit(j_common_ptr cinfo)
{
    auto* r = static_cast<jpeg_reading*>(cinfo->client_data);
    const int code = cinfo->err->msg_code;
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)
        coefficients_too_big(r->copy);
    jpeg_bad(r, jpeg_last_words(cinfo));
}

// Notes the first iMCU row whose data the file lacks: in a sequential
// image of one scan, the row being read when the file ended; in one of
// several scans, every row lacks some.
void gathering_progress(j_common_ptr cinfo)
{
    auto* r = static_cast<jpeg_reading*>(cinfo->client_data);
    jpeg_copy_reading* c = r->copy;
    if (!r->source.ended || c->first_lacking < c->frame.mcu_rows)
        return;
    const jpeg_decompress_struct& d = r->cinfo;
    const bool one_scan = !d.progressive_mode && d.comps_in_scan == d.num_components;
    c->first_lacking = one_scan ? std::max(int(d.input_iMCU_row) - 1, 0) : 0;
}

void start_gathered(jpeg_copy_reading* c)
{
    jpeg_reading* r = c->r;
    const long most = r->cinfo.mem->max_memory_to_use;
    if (most > 0 && coefficient_bytes(c) > std::size_t(most))
        coefficients_too_big(c);
    c->first_lacking = c->frame.mcu_rows;
    jpeg_progress_mgr progress = {};
    progress.progress_monitor = gathering_progress;
    r->cinfo.progress = &progress;
    void (*error_exit)(j_common_ptr) = r->err.error_exit;
    r->err.error_exit = gathering_error_exit;
    r->doing = "reading the DCT coefficients";
    struct restore {
        jpeg_reading* r;
        void (*error_exit)(j_common_ptr);
        ~restore()
        {
            r->cinfo.progress = nullptr;
            r->err.error_exit = error_exit;
        }
    } g{r, error_exit};
    c->coefficients = jpeg_read_coefficients(&r->cinfo);
    gathering_progress(reinterpret_cast<j_common_ptr>(&r->cinfo));
}

const jpeg_block_row& read_row_gathered(jpeg_copy_reading* c, int m)
{
    jpeg_reading* r = c->r;
    r->doing = "reading " + imcu_row(m);
    if (m >= c->first_lacking)
        jpeg_check_not_ended(r, imcu_row(m));
    const frame_layout& f = c->frame;
    for (int k = 0; k < f.components; ++k) {
        const JBLOCKARRAY rows = r->cinfo.mem->access_virt_barray(
            reinterpret_cast<j_common_ptr>(&r->cinfo), c->coefficients[k],
            JDIMENSION(m * f.v[k]), JDIMENSION(f.v[k]), FALSE);
        const int across = c->row.mcu_cols * f.h[k];
        for (int yy = 0; yy < f.v[k]; ++yy)
            std::memcpy(c->blocks[k].data() + std::size_t(yy) * across * 64,
                        rows[yy] + c->first_col * f.h[k], std::size_t(across) * sizeof(JBLOCK));
    }
    return c->row;
}

} // namespace

void jpeg_copy_free(jpeg_copy_reading* c)
{
    if (!c)
        return;
    if (c->r)
        c->r->copy = nullptr;
    delete c->streamed_state;
    delete c;
}

// The plan's rows need nothing before the first is asked for: each road
// reads up to the row asked.
jpeg_copy_reading* jpeg_copy_read_start(jpeg_reading* r, int /*first_mcu_row*/,
                                        int /*last_mcu_row*/, int first_mcu_col, int last_mcu_col)
{
    auto* c = new jpeg_copy_reading;
    c->r = r;
    // The reading owns the copy from here, so that jpeg_read_free frees it
    // where a failure (pm_error throwing) leaves it.
    r->copy = c;
    c->frame = layout_of(r->cinfo, r->cols, r->rows);
    c->first_col = first_mcu_col;
    c->last_col = last_mcu_col;
    c->row.mcu_cols = last_mcu_col - first_mcu_col + 1;
    for (int k = 0; k < c->frame.components; ++k) {
        c->blocks[k].assign(std::size_t(c->row.mcu_cols) * c->frame.h[k] * c->frame.v[k] * 64, 0);
        c->row.blocks[k] = c->blocks[k].data();
    }
    c->streamed = streamable(r);
    if (c->streamed)
        start_streamed(c);
    else
        start_gathered(c);
    return c;
}

const jpeg_block_row& jpeg_copy_read_row(jpeg_copy_reading* c, int m)
{
    return c->streamed ? read_row_streamed(c, m) : read_row_gathered(c, m);
}

void jpeg_copy_read_end(jpeg_copy_reading* c, bool through)
{
    jpeg_reading* r = c->r;
    if (through) {
        if (c->streamed) {
            read_through_streamed(c);
        } else {
            // libjpeg has read up to EOI already.
            jpeg_check_not_ended(r, "the rest of its image");
            jpeg_return_unread(r);
        }
    } else if (c->streamed) {
        sync_source(r, c->streamed_state->in);
    }
    r->doing.clear();
    jpeg_copy_free(c);
}

// ---- writing ----

namespace {

// A Huffman table for encoding: each symbol's code and its length, 0 for a
// symbol that the table lacks.
struct huffman_encoder {
    std::uint16_t code[256] = {};
    unsigned char length[256] = {};
};

void build_encoder(const JHUFF_TBL& table, huffman_encoder* e)
{
    unsigned code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < table.bits[l]; ++i, ++k, ++code)
            if (!e->length[table.huffval[k]]) {
                e->code[table.huffval[k]] = std::uint16_t(code);
                e->length[table.huffval[k]] = std::uint8_t(l);
            }
        code <<= 1;
    }
}

// The DC tables of ITU T.81 Annex K.3, for luminance and for chrominance:
// both have a code for every DC difference of 8-bit samples (categories 0
// to 11), which a cut needs where its left edge makes new differences.
JHUFF_TBL standard_dc_table(bool luminance)
{
    static const UINT8 luminance_bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    static const UINT8 chrominance_bits[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    JHUFF_TBL table = {};
    std::memcpy(table.bits, luminance ? luminance_bits : chrominance_bits, sizeof table.bits);
    for (int i = 0; i < 12; ++i)
        table.huffval[i] = UINT8(i);
    return table;
}

struct copy_writer_streamed {
    frame_layout frame; // the output's
    JHUFF_TBL dc_tables[4] = {}, ac_tables[4] = {};
    huffman_encoder dc[4], ac[4]; // each component's, by frame index
    int predictor[4] = {};
    std::uint64_t bits = 0;
    int count = 0;
    std::vector<unsigned char> bytes; // a row's coded data
};

struct copy_destination {
    jpeg_destination_mgr mgr;
    pm_stream* out = nullptr;
    JOCTET buffer[64 * 1024];
};

} // namespace

struct jpeg_copy_writing {
    pm_stream* out = nullptr;
    const jpeg_reading* r = nullptr;
    int cols = 0, rows = 0;
    int rows_written = 0; // iMCU rows
    copy_writer_streamed* streamed = nullptr;
    // libjpeg's road
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    copy_destination destination;
    bool created = false;
    frame_layout frame;
    jvirt_barray_ptr arrays[4] = {};
};

namespace {

// ---- the streamed writer ----

void put_byte(std::vector<unsigned char>* bytes, unsigned b)
{
    bytes->push_back(static_cast<unsigned char>(b));
}

void put_word(std::vector<unsigned char>* bytes, unsigned w)
{
    put_byte(bytes, w >> 8);
    put_byte(bytes, w & 0xFF);
}

inline void put_bits(copy_writer_streamed* st, unsigned value, int n)
{
    st->bits = st->bits << n | value;
    st->count += n;
    if (st->count < 32)
        return;
    while (st->count >= 8) {
        const unsigned b = unsigned(st->bits >> (st->count - 8)) & 0xFF;
        st->bytes.push_back(static_cast<unsigned char>(b));
        if (b == 0xFF)
            st->bytes.push_back(0);
        st->count -= 8;
    }
}

int bit_size(int value)
{
    unsigned magnitude = unsigned(value < 0 ? -value : value);
    int size = 0;
    while (magnitude) {
        ++size;
        magnitude >>= 1;
    }
    return size;
}

void put_symbol(jpeg_copy_writing* w, const huffman_encoder& e, int symbol)
{
    if (!e.length[symbol])
        pm_error("%s holds a DCT coefficient that its Huffman table cannot encode (writing iMCU "
                 "row %d of %s).",
                 w->r->s->name.c_str(), w->rows_written, w->out->name.c_str());
    put_bits(w->streamed, e.code[symbol], e.length[symbol]);
}

void put_value(copy_writer_streamed* st, int value, int size)
{
    if (size)
        put_bits(st, unsigned(value < 0 ? value - 1 : value) & ((1u << size) - 1), size);
}

void encode_block(jpeg_copy_writing* w, int k, const std::int16_t* block)
{
    copy_writer_streamed* st = w->streamed;
    const int difference = block[0] - st->predictor[k];
    st->predictor[k] = block[0];
    const int dc_size = bit_size(difference);
    if (dc_size > 11)
        pm_error("%s holds a DC coefficient out of the range of 8-bit samples (writing iMCU row "
                 "%d of %s).",
                 w->r->s->name.c_str(), w->rows_written, w->out->name.c_str());
    put_symbol(w, st->dc[k], dc_size);
    put_value(st, difference, dc_size);
    int run = 0;
    for (int i = 1; i < 64; ++i) {
        const int value = block[natural_order[i]];
        if (value == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16)
            put_symbol(w, st->ac[k], 0xF0);
        const int size = bit_size(value);
        put_symbol(w, st->ac[k], run << 4 | size);
        put_value(st, value, size);
        run = 0;
    }
    if (run)
        put_symbol(w, st->ac[k], 0x00);
}

void put_table(std::vector<unsigned char>* h, int kind_and_number, const JHUFF_TBL& table)
{
    int count = 0;
    for (int l = 1; l <= 16; ++l)
        count += table.bits[l];
    put_word(h, 0xFFC4);
    put_word(h, unsigned(2 + 17 + count));
    put_byte(h, unsigned(kind_and_number));
    for (int l = 1; l <= 16; ++l)
        put_byte(h, table.bits[l]);
    for (int i = 0; i < count; ++i)
        put_byte(h, table.huffval[i]);
}

// SOI, the image's markers as saved, its quantisation tables, a frame of
// the cut's size, the Huffman tables and the one scan's header.
std::vector<unsigned char> streamed_header(const jpeg_copy_writing* w)
{
    const jpeg_decompress_struct& in = w->r->cinfo;
    const copy_writer_streamed* st = w->streamed;
    std::vector<unsigned char> h;
    put_word(&h, 0xFFD8);
    for (jpeg_saved_marker_ptr m = in.marker_list; m; m = m->next) {
        put_word(&h, 0xFF00 | m->marker);
        put_word(&h, m->data_length + 2);
        h.insert(h.end(), m->data, m->data + m->data_length);
    }
    bool quant_used[NUM_QUANT_TBLS] = {}, dc_used[4] = {}, ac_used[4] = {};
    for (int k = 0; k < in.num_components; ++k) {
        quant_used[in.comp_info[k].quant_tbl_no] = true;
        dc_used[in.comp_info[k].dc_tbl_no] = true;
        ac_used[in.comp_info[k].ac_tbl_no] = true;
    }
    // SOF0 where baseline's limits allow (8-bit quantisation tables, Huffman
    // tables 0 and 1), SOF1 otherwise, as the image itself must have been.
    bool extended = false;
    for (int n = 0; n < 4; ++n)
        extended = extended || (n > 1 && (dc_used[n] || ac_used[n]));
    for (int n = 0; n < NUM_QUANT_TBLS; ++n) {
        if (!quant_used[n])
            continue;
        const JQUANT_TBL* q = in.quant_tbl_ptrs[n];
        bool wide = false;
        for (int i = 0; i < 64; ++i)
            wide = wide || q->quantval[i] > 255;
        put_word(&h, 0xFFDB);
        put_word(&h, 2 + 1 + 64 * (wide ? 2 : 1));
        extended = extended || wide;
        put_byte(&h, unsigned((wide ? 0x10 : 0) | n));
        for (int i = 0; i < 64; ++i) {
            const unsigned value = q->quantval[natural_order[i]];
            if (wide)
                put_word(&h, value);
            else
                put_byte(&h, value);
        }
    }
    put_word(&h, extended ? 0xFFC1 : 0xFFC0);
    put_word(&h, unsigned(8 + 3 * in.num_components));
    put_byte(&h, 8);
    put_word(&h, unsigned(w->rows));
    put_word(&h, unsigned(w->cols));
    put_byte(&h, unsigned(in.num_components));
    for (int k = 0; k < in.num_components; ++k) {
        const jpeg_component_info& comp = in.comp_info[k];
        put_byte(&h, unsigned(comp.component_id));
        put_byte(&h, unsigned(comp.h_samp_factor << 4 | comp.v_samp_factor));
        put_byte(&h, unsigned(comp.quant_tbl_no));
    }
    for (int n = 0; n < 4; ++n)
        if (dc_used[n])
            put_table(&h, n, st->dc_tables[n]);
    for (int n = 0; n < 4; ++n)
        if (ac_used[n])
            put_table(&h, 0x10 | n, st->ac_tables[n]);
    put_word(&h, 0xFFDA);
    put_word(&h, unsigned(6 + 2 * in.num_components));
    put_byte(&h, unsigned(in.num_components));
    for (int k = 0; k < in.num_components; ++k) {
        const jpeg_component_info& comp = in.comp_info[k];
        put_byte(&h, unsigned(comp.component_id));
        put_byte(&h, unsigned(comp.dc_tbl_no << 4 | comp.ac_tbl_no));
    }
    put_byte(&h, 0);
    put_byte(&h, 63);
    put_byte(&h, 0);
    return h;
}

// The output has no restart markers: they let a damaged file be decoded
// again after the damage, which a file written whole here does not need,
// and every DC difference is made afresh anyway.
void start_streamed_writer(jpeg_copy_writing* w)
{
    auto* st = new copy_writer_streamed;
    w->streamed = st;
    const jpeg_decompress_struct& in = w->r->cinfo;
    st->frame = layout_of(in, w->cols, w->rows);
    for (int k = 0; k < in.num_components; ++k) {
        const jpeg_component_info& comp = in.comp_info[k];
        // Every AC symbol of a block copied was encoded with the image's
        // own table.
        st->dc_tables[comp.dc_tbl_no] = standard_dc_table(comp.dc_tbl_no == 0);
        st->ac_tables[comp.ac_tbl_no] = *in.ac_huff_tbl_ptrs[comp.ac_tbl_no];
        build_encoder(st->dc_tables[comp.dc_tbl_no], &st->dc[k]);
        build_encoder(st->ac_tables[comp.ac_tbl_no], &st->ac[k]);
    }
    const std::vector<unsigned char> header = streamed_header(w);
    pm_write(w->out, header.data(), header.size());
}

const std::int16_t* row_block(const jpeg_block_row& row, const frame_layout& f, int k, int yy,
                              int block_col)
{
    return row.blocks[k] + (std::size_t(yy) * row.mcu_cols * f.h[k] + block_col) * 64;
}

void write_row_streamed(jpeg_copy_writing* w, const jpeg_block_row& row, int first_mcu_col)
{
    copy_writer_streamed* st = w->streamed;
    const frame_layout& f = st->frame;
    const int m = w->rows_written;
    st->bytes.clear();
    if (f.components == 1) {
        for (int yy = 0; yy < f.v[0] && m * f.v[0] + yy < f.height_in_blocks[0]; ++yy)
            for (int x = 0; x < f.width_in_blocks[0]; ++x)
                encode_block(w, 0, row_block(row, f, 0, yy, first_mcu_col * f.h[0] + x));
    } else {
        for (int x = 0; x < f.mcu_cols; ++x)
            for (int k = 0; k < f.components; ++k)
                for (int yy = 0; yy < f.v[k]; ++yy)
                    for (int xx = 0; xx < f.h[k]; ++xx)
                        encode_block(w, k,
                                     row_block(row, f, k, yy, (first_mcu_col + x) * f.h[k] + xx));
    }
    // The last rows of a gray image's iMCU may lie past its blocks.
    if (!st->bytes.empty())
        pm_write(w->out, st->bytes.data(), st->bytes.size());
}

void end_streamed(jpeg_copy_writing* w)
{
    copy_writer_streamed* st = w->streamed;
    st->bytes.clear();
    // The last byte is filled with 1 bits: no code is all 1s, so that a
    // decoder takes none of them for a symbol.
    if (st->count % 8)
        put_bits(st, (1u << (8 - st->count % 8)) - 1, 8 - st->count % 8);
    while (st->count >= 8) {
        const unsigned b = unsigned(st->bits >> (st->count - 8)) & 0xFF;
        put_byte(&st->bytes, b);
        if (b == 0xFF)
            put_byte(&st->bytes, 0);
        st->count -= 8;
    }
    put_word(&st->bytes, 0xFFD9);
    pm_write(w->out, st->bytes.data(), st->bytes.size());
}

// ---- libjpeg's writer ----

jpeg_copy_writing* writing_of(j_compress_ptr cinfo)
{
    return static_cast<jpeg_copy_writing*>(cinfo->client_data);
}

[[noreturn]] void write_error_exit(j_common_ptr cinfo)
{
    const jpeg_copy_writing* w = writing_of(reinterpret_cast<j_compress_ptr>(cinfo));
    pm_error("libjpeg cannot write the JPEG %s: %s.", w->out->name.c_str(),
             jpeg_last_words(cinfo).c_str());
}

void write_emit_message(j_common_ptr, int) {}

void init_destination(j_compress_ptr cinfo)
{
    copy_destination* d = &writing_of(cinfo)->destination;
    d->mgr.next_output_byte = d->buffer;
    d->mgr.free_in_buffer = sizeof d->buffer;
}

boolean empty_output_buffer(j_compress_ptr cinfo)
{
    copy_destination* d = &writing_of(cinfo)->destination;
    pm_write(d->out, d->buffer, sizeof d->buffer);
    init_destination(cinfo);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    copy_destination* d = &writing_of(cinfo)->destination;
    pm_write(d->out, d->buffer, sizeof d->buffer - d->mgr.free_in_buffer);
}

bool marker_named(jpeg_saved_marker_ptr m, int code, const char* name, unsigned length)
{
    return m->marker == code && m->data_length >= length &&
           std::memcmp(m->data, name, length) == 0;
}

void start_libjpeg_writer(jpeg_copy_writing* w)
{
    auto* in = const_cast<jpeg_decompress_struct*>(&w->r->cinfo);
    jpeg_compress_struct* out = &w->cinfo;
    out->err = jpeg_std_error(&w->err);
    w->err.error_exit = write_error_exit;
    w->err.emit_message = write_emit_message;
    out->client_data = w;
    jpeg_create_compress(out);
    w->created = true;
    w->destination.out = w->out;
    w->destination.mgr.init_destination = init_destination;
    w->destination.mgr.empty_output_buffer = empty_output_buffer;
    w->destination.mgr.term_destination = term_destination;
    out->dest = &w->destination.mgr;
    jpeg_copy_critical_parameters(in, out);
    out->image_width = JDIMENSION(w->cols);
    out->image_height = JDIMENSION(w->rows);
    out->arith_code = in->arith_code;
    if (in->progressive_mode)
        jpeg_simple_progression(out);
    // JFIF and Adobe markers as libjpeg writes them itself, from the
    // image's values, so that the copied markers do not hold them twice.
    out->write_JFIF_header = in->saw_JFIF_marker;
    out->write_Adobe_marker = in->saw_Adobe_marker;
    w->frame = layout_of(*in, w->cols, w->rows);
    const frame_layout& f = w->frame;
    for (int k = 0; k < f.components; ++k)
        w->arrays[k] = out->mem->request_virt_barray(
            reinterpret_cast<j_common_ptr>(out), JPOOL_IMAGE, TRUE,
            JDIMENSION(f.mcu_cols * f.h[k]), JDIMENSION(f.mcu_rows * f.v[k]), JDIMENSION(f.v[k]));
    jpeg_write_coefficients(out, w->arrays);
    for (jpeg_saved_marker_ptr m = in->marker_list; m; m = m->next)
        if (!marker_named(m, JPEG_APP0, "JFIF", 5) && !marker_named(m, JPEG_APP0 + 14, "Adobe", 5))
            jpeg_write_marker(out, m->marker, m->data, m->data_length);
}

void write_row_libjpeg(jpeg_copy_writing* w, const jpeg_block_row& row, int first_mcu_col)
{
    const frame_layout& f = w->frame;
    const int m = w->rows_written;
    for (int k = 0; k < f.components; ++k) {
        const JBLOCKARRAY rows = w->cinfo.mem->access_virt_barray(
            reinterpret_cast<j_common_ptr>(&w->cinfo), w->arrays[k], JDIMENSION(m * f.v[k]),
            JDIMENSION(f.v[k]), TRUE);
        const int across = f.mcu_cols * f.h[k];
        for (int yy = 0; yy < f.v[k]; ++yy)
            std::memcpy(rows[yy], row_block(row, f, k, yy, first_mcu_col * f.h[k]),
                        std::size_t(across) * sizeof(JBLOCK));
    }
}

} // namespace

jpeg_copy_writing* jpeg_copy_write_start(pm_stream* out, const jpeg_reading* r, int cols,
                                         int rows)
{
    auto* w = new jpeg_copy_writing;
    struct guard {
        jpeg_copy_writing* w;
        ~guard()
        {
            if (w)
                jpeg_copy_write_free(w);
        }
    } g{w};
    w->out = out;
    w->r = r;
    w->cols = cols;
    w->rows = rows;
    // The reading's road where it has begun: libjpeg's state after the
    // whole image is read no longer tells the image's first scan.
    if (r->copy ? r->copy->streamed : streamable(r))
        start_streamed_writer(w);
    else
        start_libjpeg_writer(w);
    g.w = nullptr;
    return w;
}

void jpeg_copy_write_row(jpeg_copy_writing* w, const jpeg_block_row& row, int first_mcu_col)
{
    if (w->streamed)
        write_row_streamed(w, row, first_mcu_col);
    else
        write_row_libjpeg(w, row, first_mcu_col);
    ++w->rows_written;
}

void jpeg_copy_write_end(jpeg_copy_writing* w)
{
    struct guard {
        jpeg_copy_writing* w;
        ~guard() { jpeg_copy_write_free(w); }
    } g{w};
    if (w->streamed)
        end_streamed(w);
    else
        jpeg_finish_compress(&w->cinfo);
}

void jpeg_copy_write_free(jpeg_copy_writing* w)
{
    if (!w)
        return;
    if (w->created)
        jpeg_destroy_compress(&w->cinfo);
    delete w->streamed;
    delete w;
}
