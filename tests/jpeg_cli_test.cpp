// JPEG through the tool: decoded cuts of every colour space, sampling and
// coding, into every format that holds them; cuts into JPEG that copy the
// DCT blocks, what such a copy keeps, and its refusal off the block grid;
// other images encoded as JPEG and what JPEG cannot hold; standard input,
// streams of JPEGs, tiles, -verbose, and broken files.
//
// Fixtures are encoded here with libjpeg, and what the tool writes is
// decoded, and its DCT blocks read, with libjpeg too: a decoded cut must
// hold libjpeg's default decoding of the whole image, a copy the image's
// own blocks and tables, and an encoded image what libjpeg makes of the
// same rows with the same settings. jpegtran, where installed, is a second
// judge of a copy, and ffmpeg, where installed, makes a Motion JPEG stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// ---- libjpeg, the test's own ----

// Errors, and warnings too, end the test's use of libjpeg with an
// exception: a warning on what the tool wrote (corrupt data, a premature
// end) is a fault of the tool's.
[[noreturn]] void libjpeg_failed(j_common_ptr cinfo)
{
    // JMSG_LENGTH_MAX is the buffer size that libjpeg's format_message expects, so the text cannot
    // overrun.
    char text[JMSG_LENGTH_MAX] = {};
    cinfo->err->format_message(cinfo, text);
    // libjpeg requires that error_exit does not return. The exception meets that, and carries
    // libjpeg's words into the test's report.
    throw std::runtime_error(std::string("libjpeg: ") + text);
}

// libjpeg passes -1 for a warning and 0 or more for trace messages. Warnings therefore fail like
// errors, and traces are dropped instead of being printed on standard error.
void libjpeg_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        libjpeg_failed(cinfo);
}

// Both the compressor and the decompressor call this, so encoding a fixture is judged as strictly
// as decoding what the tool wrote.
void route_errors(jpeg_error_mgr* err)
{
    // jpeg_std_error fills in the whole table of handlers, so the two replacements must come after
    // it or they would be overwritten.
    jpeg_std_error(err);
    err->error_exit = libjpeg_failed;
    err->emit_message = libjpeg_message;
}

// A marker that a file holds besides its frame and scans: APPn or COM.
struct jpeg_marker {
    // The full marker code as libjpeg numbers it, JPEG_APP0 + n or JPEG_COM, not the n alone.
    int code;
    // The marker's contents without its length field. They may hold zero bytes, so the string's
    // size counts and not a terminator.
    std::string data;
    // Lets whole marker lists be compared with EXPECT_EQ, in which the order of the markers
    // matters too.
    bool operator==(const jpeg_marker&) const = default;
};

// How a fixture is encoded.
struct jpeg_fixture {
    // 61 x 45 is a multiple of 8 in neither direction (61 = 7 * 8 + 5, 45 = 5 * 8 + 5), so the
    // default image ends in partly filled blocks on the right and at the bottom, whatever the
    // sampling.
    int cols = 61;
    int rows = 45;
    J_COLOR_SPACE in = JCS_RGB;       // the samples given: gray, RGB or CMYK
    J_COLOR_SPACE stored = JCS_YCbCr; // the file's colour space
    // h and v need an entry for every stored component: encode_jpeg loops over h and reads v at
    // the same index.
    std::vector<int> h = {2, 1, 1};   // every component's sampling factors
    std::vector<int> v = {2, 1, 1};
    int quality = 85;
    bool progressive = false;
    bool arithmetic = false;
    bool scan_a_component = false;      // sequential, but a scan for each component
    // 0 writes no restart markers.
    unsigned restart = 0;               // MCUs between restart markers
    // When set, encode_jpeg replaces the tables that quality made, so quality no longer decides
    // tables 0 and 1.
    bool own_tables = false;            // quantisation tables of no quality's
    std::vector<jpeg_marker> markers{}; // written after libjpeg's JFIF or Adobe marker

    // Counted from the samples given, not from the stored colour space: a YCCK fixture is fed
    // CMYK, and so has 4.
    int channels() const { return in == JCS_GRAYSCALE ? 1 : in == JCS_CMYK ? 4 : 3; }
};

// A linear congruential generator whose state is the caller's seed, wrapping modulo 2^32. The same
// seed gives the same fixture on every run, which a failing test needs to be repeatable.
std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest 8 are dropped and
    // 24 are returned.
    return *seed >> 8;
}

// Gradients, a disc and noise: edges and texture for the DCT, different in
// every channel.
std::vector<unsigned char> picture(int cols, int rows, int channels, std::uint32_t seed)
{
    // Samples are interleaved, row by row and channel by channel within a pixel, as libjpeg takes
    // its scanlines.
    std::vector<unsigned char> out;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // The disc's centre lies a third of the way across and half way down: (20, 22) in a 61
            // x 45 image.
            const int dx = x - cols / 3, dy = y - rows / 2;
            // The radius is a third of the height, compared in squares: 45 * 45 / 9 = 225, so less
            // than 15 pixels from the centre.
            const bool disc = dx * dx + dy * dy < rows * rows / 9;
            for (int c = 0; c < channels; ++c) {
                // Every channel gets its own slope, 3x + 5y for the first and 6x + 2y for the
                // fourth, so swapped or mixed channels show up in a comparison. The values run
                // from 0 to 199, with a sharp edge where they wrap.
                const int wave = (x * (3 + c) + y * (5 - c)) % 200;
                // 0 to 39, drawn anew for every sample. The seed is a by-value parameter, so the
                // sequence starts afresh with every call.
                const int noise = int(next_random(&seed) % 40);
                // Neither branch leaves the range of a byte. In the disc the least is 250 - 99 -
                // 39 = 112 and the most 250; outside it the most is 199 + 19 = 218.
                out.push_back(
                    static_cast<unsigned char>(disc ? 250 - wave / 2 - noise : wave + noise / 2));
            }
        }
    return out;
}

// The samples encoded as the fixture says, with libjpeg: rows are written
// as given (CMYK as stored, in Adobe's inverted convention).
std::string encode_jpeg(const jpeg_fixture& f, const std::vector<unsigned char>& samples)
{
    // Held in a struct so that its destructor releases libjpeg's state and the output when
    // libjpeg_failed throws half way through.
    struct compressor {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        // A null buffer and a size of 0 make jpeg_mem_dest allocate the output itself and let it
        // grow as needed.
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        compressor()
        {
            // The error manager must be in place before jpeg_create_compress, which already
            // reports its failures through it.
            c.err = &err;
            route_errors(&err);
            jpeg_create_compress(&c);
        }
        ~compressor()
        {
            // Destroying the compressor releases what libjpeg allocated for itself. The output
            // buffer came from malloc and belongs to the caller, hence the separate free.
            jpeg_destroy_compress(&c);
            std::free(buf);
        }
    } k;
    jpeg_compress_struct& c = k.c;
    jpeg_mem_dest(&c, &k.buf, &k.size);
    c.image_width = JDIMENSION(f.cols);
    c.image_height = JDIMENSION(f.rows);
    // The component count and in_color_space must be set before jpeg_set_defaults, which chooses
    // its defaults by the input colour space.
    c.input_components = f.channels();
    c.in_color_space = f.in;
    jpeg_set_defaults(&c);
    // This resets every component's sampling factors and table numbers to those usual for the
    // colour space, so the fixture's own sampling can only be set after it.
    jpeg_set_colorspace(&c, f.stored);
    // TRUE keeps the quantisation entries within 255, as baseline JPEG requires.
    jpeg_set_quality(&c, f.quality, TRUE);
    // Done after jpeg_set_quality, which would otherwise put its own tables back over these.
    if (f.own_tables) {
        // Entry i is 3 + (i * 7) % 23, between 3 and 25: entry 0 is 3, and entry 4 is 3 + 28 % 23
        // = 8. The values neither rise steadily nor scale from a standard table, so a copy that
        // rebuilt its tables from a quality could not match them.
        unsigned int table[64];
        for (int i = 0; i < 64; ++i)
            table[i] = unsigned(3 + (i * 7) % 23);
        // A scale of 100 percent stores the table unchanged, as number 0, which libjpeg gives to
        // gray and luma.
        jpeg_add_quant_table(&c, 0, table, 100, TRUE);
        // The same entries at 50 percent, rounded, for the chroma: 3 becomes 2, 8 becomes 4 and 25
        // becomes 13. The two tables differ, so a copy that swaps them is caught.
        jpeg_add_quant_table(&c, 1, table + 0, 50, TRUE);
    }
    // Overrides the factors set by jpeg_set_colorspace. It must come before jpeg_start_compress,
    // which fixes the layout of the blocks.
    for (std::size_t i = 0; i < f.h.size(); ++i) {
        c.comp_info[i].h_samp_factor = f.h[i];
        c.comp_info[i].v_samp_factor = f.v[i];
    }
    c.arith_code = f.arithmetic;
    c.restart_interval = f.restart;
    // The scan script depends on the number of components and the colour space, so this has to
    // follow jpeg_set_colorspace.
    if (f.progressive)
        jpeg_simple_progression(&c);
    // libjpeg keeps only a pointer to the scans, so the array lives in the function's scope until
    // jpeg_finish_compress, not within the if.
    jpeg_scan_info scans[4] = {};
    // Every scan holds one component with all its coefficients (0 to 63) at full precision, which
    // stays sequential: several scans, yet not progressive. This script would replace that of
    // jpeg_simple_progression, and no fixture sets both.
    if (f.scan_a_component) {
        for (int i = 0; i < c.num_components; ++i)
            scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
        c.scan_info = scans;
        c.num_scans = c.num_components;
    }
    // TRUE writes every table into the file, so it can be decoded on its own.
    jpeg_start_compress(&c, TRUE);
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
    for (const jpeg_marker& m : f.markers)
        jpeg_write_marker(&c, m.code, reinterpret_cast<const JOCTET*>(m.data.data()),
                          unsigned(m.data.size()));
    const std::size_t stride = std::size_t(f.cols) * std::size_t(f.channels());
    while (c.next_scanline < c.image_height) {
        // JSAMPROW is not const although the compressor only reads the row. next_scanline is
        // advanced by jpeg_write_scanlines and so both finds the row and ends the loop.
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes what is still held back, and the EOI, and only then sets buf and size to their final
    // values; the string must be made after it.
    jpeg_finish_compress(&c);
    return std::string(reinterpret_cast<const char*>(k.buf), k.size);
}

// The picture takes its channel count from the fixture, so the samples fit the encoder's stride.
// The same fixture and seed give the same picture.
std::string make_jpeg(const jpeg_fixture& f, std::uint32_t seed)
{
    return encode_jpeg(f, picture(f.cols, f.rows, f.channels(), seed));
}

// libjpeg's decompressor on bytes, markers saved.
struct decompressor {
    // The constructor stops after the header. decode_jpeg goes on from there to pixels and
    // read_blocks to coefficients; one object can do only one of the two.
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    // jpeg_mem_src keeps a pointer to the bytes and copies nothing, so the string must outlive
    // this object.
    explicit decompressor(const std::string& bytes)
    {
        // As for compression, the handlers come before jpeg_create_decompress so that its own
        // errors reach them.
        d.err = &err;
        route_errors(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<unsigned long>(bytes.size()));
        // Saving has to be requested before the header is read, because the markers stand in front
        // of the frame. A marker's length field cannot exceed 0xFFFF, so with this limit none is
        // cut short.
        jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
        // APP0 and APP14 are among the 16, so the JFIF and Adobe markers that libjpeg writes are
        // listed and compared as well.
        for (int m = 0; m < 16; ++m)
            jpeg_save_markers(&d, JPEG_APP0 + m, 0xFFFF);
        // TRUE makes a file of tables without an image an error.
        jpeg_read_header(&d, TRUE);
    }
    ~decompressor() { jpeg_destroy_decompress(&d); }
    // d.err points at this object's own err, so a copy would go on using the handlers of the
    // object it came from, and both would destroy the same state.
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;
};

// A JPEG decoded as libjpeg decodes it by default (djpeg's islow and
// fancy upsampling): gray, RGB, or CMYK as stored.
struct decoded_jpeg {
    int cols = 0;
    int rows = 0;
    int channels = 0;
    std::vector<unsigned char> samples;
    // split_jpegs relies on it to find where the next image of a stream begins.
    std::size_t size = 0; // the bytes of the file, up to its EOI
    // The file size is left out: two JPEGs with the same pixels may differ in markers or in
    // entropy coding, as the tool's copy and jpegtran's can.
    bool operator==(const decoded_jpeg& o) const
    {
        return cols == o.cols && rows == o.rows && channels == o.channels && samples == o.samples;
    }
};

decoded_jpeg decode_jpeg(const std::string& bytes)
{
    decompressor k(bytes);
    // The output size and channel count read below are set by this call.
    jpeg_start_decompress(&k.d);
    // output_components follows libjpeg's default output space: YCbCr comes out as 3 channels of
    // RGB, and YCCK as 4 of CMYK.
    decoded_jpeg out{int(k.d.output_width), int(k.d.output_height), k.d.output_components, {}, 0};
    const std::size_t stride = std::size_t(out.cols) * std::size_t(out.channels);
    out.samples.resize(stride * std::size_t(out.rows));
    while (k.d.output_scanline < k.d.output_height) {
        JSAMPROW row = out.samples.data() + k.d.output_scanline * stride;
        jpeg_read_scanlines(&k.d, &row, 1);
    }
    // Reads on to the EOI, which leaves the source right behind the image, and reports through
    // libjpeg_failed if the data end too soon.
    jpeg_finish_decompress(&k.d);
    // What is left in the source belongs to whatever follows: in a stream of 1000 bytes with 400
    // unread, the first image is 600 bytes long.
    out.size = bytes.size() - k.d.src->bytes_in_buffer;
    return out;
}

// The JPEGs of a stream of them, one after another.
std::vector<std::string> split_jpegs(std::string stream)
{
    // The stream is a copy, eaten from the front. Every image is decoded just to find its length,
    // so bytes that do not begin a JPEG raise libjpeg's error instead of being skipped. An empty
    // stream gives an empty list.
    std::vector<std::string> images;
    while (!stream.empty()) {
        const std::size_t size = decode_jpeg(stream).size;
        images.push_back(stream.substr(0, size));
        stream.erase(0, size);
    }
    return images;
}

// A JPEG's frame, tables, markers and quantised DCT blocks, as libjpeg
// reads them without decoding.
struct jpeg_blocks {
    // colour_space is the file's own, as libjpeg's J_COLOR_SPACE number, not the space it would be
    // decoded to.
    int cols = 0, rows = 0, components = 0, colour_space = 0;
    // adobe tells whether the file has an Adobe marker, which decides how libjpeg reads files of 3
    // or 4 components.
    bool progressive = false, arithmetic = false, adobe = false;
    int h[4] = {}, v[4] = {};
    int block_width = 0, block_height = 0; // of an iMCU, in pixels
    int wide[4] = {}, high[4] = {};        // each component's blocks across and down
    // 64 numbers a block, blocks from left to right and then down, as block() finds them.
    std::vector<std::int16_t> coefficients[4];
    // The 64 entries of the table that each component was quantised with. Without them, equal
    // coefficients could still decode to different pixels.
    std::vector<std::uint16_t> quant[4];
    std::vector<jpeg_marker> markers;

    // x and y count the component's own blocks and must be below wide[c] and high[c]; nothing
    // checks them. With 7 blocks across, block (2, 1) begins at number (1 * 7 + 2) * 64 = 576.
    const std::int16_t* block(int c, int x, int y) const
    {
        return coefficients[c].data() +
               (std::size_t(y) * std::size_t(wide[c]) + std::size_t(x)) * 64;
    }
};

jpeg_blocks read_blocks(const std::string& bytes)
{
    decompressor k(bytes);
    jpeg_decompress_struct& d = k.d;
    // Reads the entire file, all scans included, into arrays that libjpeg owns. They end with the
    // decompressor, so the coefficients are copied out below.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    jpeg_blocks b;
    b.cols = int(d.image_width), b.rows = int(d.image_height);
    b.components = d.num_components;
    b.colour_space = d.jpeg_color_space;
    b.progressive = d.progressive_mode;
    b.arithmetic = d.arith_code;
    b.adobe = d.saw_Adobe_marker;
    // The largest sampling factors give the step of the grid on which a copy may start: 4:2:0 has
    // 2 x 2 and so 16 x 16 pixels, 4:1:1 has 4 x 1 and so 32 x 8.
    b.block_width = 8 * d.max_h_samp_factor;
    b.block_height = 8 * d.max_v_samp_factor;
    // The list keeps the order of the file. Marker data have no terminator, so the string is made
    // with its length.
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        b.markers.push_back(
            {m->marker, std::string(reinterpret_cast<const char*>(m->data), m->data_length)});
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& comp = d.comp_info[c];
        b.h[c] = comp.h_samp_factor, b.v[c] = comp.v_samp_factor;
        // Only the blocks that hold some of the image count, not those that fill up the last iMCU.
        // For 61 columns of 4:2:0 that is 8 luma blocks and 4 chroma blocks across.
        b.wide[c] = int(comp.width_in_blocks), b.high[c] = int(comp.height_in_blocks);
        // libjpeg keeps the table a component was coded with in quant_table, since a later scan
        // may redefine the numbered slot. The slot serves where no such table was kept.
        const JQUANT_TBL* q =
            comp.quant_table ? comp.quant_table : d.quant_tbl_ptrs[comp.quant_tbl_no];
        b.quant[c].assign(q->quantval, q->quantval + 64);
        for (int y = 0; y < b.high[c]; ++y) {
            // The coefficients can only be reached through libjpeg's memory manager, here a single
            // row of blocks at a time. FALSE asks for reading only.
            JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d),
                                                        arrays[c], JDIMENSION(y), 1, FALSE);
            for (int x = 0; x < b.wide[c]; ++x)
                b.coefficients[c].insert(b.coefficients[c].end(), row[0][x], row[0][x] + 64);
        }
    }
    // Finds any error up to the end of the file before the blocks are handed out.
    jpeg_finish_decompress(&d);
    return b;
}

// The layout that a copy keeps, as text to compare.
std::string layout_of(const jpeg_blocks& b)
{
    // As one string, a mismatch shows both layouts in full, for instance a copy that turned from
    // progressive to sequential. Tables and markers are not part of it; expect_copy_of compares
    // them itself.
    std::ostringstream s;
    s << b.components << " components, colour space " << b.colour_space << ", sampling";
    for (int c = 0; c < b.components; ++c)
        s << " " << b.h[c] << "x" << b.v[c];
    s << (b.progressive ? ", progressive" : ", sequential")
      << (b.arithmetic ? ", arithmetic" : ", Huffman") << (b.adobe ? ", Adobe" : "");
    return s.str();
}

// A copy of the rectangle of cols x rows from (left, top), on the block
// grid, out of whole: the same layout, tables and markers, and block for
// block the same coefficients.
void expect_copy_of(const jpeg_blocks& cut, const jpeg_blocks& whole, int left, int top, int cols,
                    int rows, const std::string& what)
{
    // The size is checked exactly, to the pixel: only the corner has to lie on the grid, while the
    // right and bottom edges may fall inside a block.
    EXPECT_EQ(cut.cols, cols) << what;
    EXPECT_EQ(cut.rows, rows) << what;
    // An assertion, not an expectation: the loops below index both images by component and block
    // and make sense only for equal layouts. It leaves this function, and the calling test goes
    // on.
    ASSERT_EQ(layout_of(cut), layout_of(whole)) << what;
    EXPECT_EQ(cut.markers, whole.markers) << what;
    for (int c = 0; c < cut.components; ++c) {
        EXPECT_EQ(cut.quant[c], whole.quant[c]) << what << ", component " << c;
        // The division comes first, to count whole iMCUs, and each holds h[c] blocks of the
        // component. With left 32 in 4:2:0, 32 / 16 = 2 iMCUs, so luma starts at block 4 and
        // chroma at block 2. It is exact only because left lies on the grid.
        const int x0 = left / whole.block_width * whole.h[c];
        const int y0 = top / whole.block_height * whole.v[c];
        // Mismatches are counted, so a wrong copy gives one message a component and not one for
        // every block.
        int differing = 0;
        // The cut's own counts set the bounds. Blocks that the right or bottom edge cuts through
        // are compared whole, because a copy cannot trim them. 128 is the size of 64 coefficients
        // of 2 bytes.
        for (int y = 0; y < cut.high[c]; ++y)
            for (int x = 0; x < cut.wide[c]; ++x)
                if (std::memcmp(cut.block(c, x, y), whole.block(c, x0 + x, y0 + y), 128) != 0)
                    ++differing;
        EXPECT_EQ(differing, 0) << what << ", component " << c << ": of " << cut.wide[c] << " x "
                                << cut.high[c] << " blocks";
    }
}

// ---- PNM and PAM ----

struct pnm_image {
    char magic = 0; // '5', '6' or '7'
    test_pam img;   // a PNM image's with no tuple type
};

pnm_image pnm_of(const std::string& bytes)
{
    // The magic number P7 marks a PAM. Everything else goes to the PNM reader, and its fields are
    // put into the same struct, so one comparison serves both.
    if (bytes.rfind("P7", 0) == 0)
        return {'7', decode_pam(bytes)};
    const test_image img = decode(bytes);
    return {img.magic, test_pam{.cols = img.cols,
                                .rows = img.rows,
                                .depth = img.channels(),
                                .maxval = img.maxval,
                                .tupltype = "",
                                .samples = img.samples}};
}

// A decoded JPEG as the tool writes it: PGM, PPM, or CMYK PAM with 0 for
// no ink.
pnm_image pnm_view(const decoded_jpeg& d)
{
    pnm_image out;
    // Matches what the tool picks for -format pnm: 1 channel is a PGM, 3 a PPM, and 4 need a PAM,
    // as PNM has no CMYK.
    out.magic = d.channels == 1 ? '5' : d.channels == 3 ? '6' : '7';
    out.img = {.cols = d.cols,
               .rows = d.rows,
               .depth = d.channels,
               .maxval = 255,
               .tupltype = d.channels == 4 ? "CMYK" : "",
               .samples = {}};
    // Stored CMYK counts the other way: a stored 255 is no ink and becomes 0, a stored 0 is full
    // ink and becomes 255.
    for (unsigned char s : d.samples)
        out.img.samples.push_back(d.channels == 4 ? 255u - s : s);
    return out;
}

// The rectangle of a picture, pad (a sample a channel) where it lies outside.
pnm_image crop(const pnm_image& p, int left, int top, int width, int height,
               const std::vector<std::uint32_t>& pad = {})
{
    // Starts from a copy to keep the magic, maxval and tuple type; only the size and the samples
    // are replaced.
    pnm_image out = p;
    out.img.cols = width, out.img.rows = height;
    out.img.samples.clear();
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            for (int c = 0; c < p.img.depth; ++c) {
                // Tested for every sample, so the rectangle may reach past any edge, or lie
                // outside altogether.
                const bool inside = x >= 0 && y >= 0 && x < p.img.cols && y < p.img.rows;
                // With no pad given, at() throws for a sample outside. A test that crops too far
                // by mistake fails there and does not compare made-up samples.
                out.img.samples.push_back(inside ? p.img.at(x, y, c) : pad.at(std::size_t(c)));
            }
    return out;
}

void expect_same(const pnm_image& got, const pnm_image& want, const std::string& what)
{
    EXPECT_EQ(got.magic, want.magic) << what;
    EXPECT_EQ(got.img.tupltype, want.img.tupltype) << what;
    EXPECT_EQ(got.img.cols, want.img.cols) << what;
    EXPECT_EQ(got.img.rows, want.img.rows) << what;
    EXPECT_EQ(got.img.depth, want.img.depth) << what;
    EXPECT_EQ(got.img.maxval, want.img.maxval) << what;
    // EXPECT_TRUE on the comparison keeps GoogleTest from printing the two long lists of samples.
    EXPECT_TRUE(got.img.samples == want.img.samples) << what << ": the samples differ";
}

// A picture as PPM holds it: gray levels thrice.
pnm_image as_ppm(const pnm_image& p)
{
    // Pictures of 3 channels are PPMs already and pass through unchanged.
    if (p.img.depth != 1)
        return p;
    pnm_image out = p;
    out.magic = '6', out.img.depth = 3;
    out.img.samples.clear();
    // A gray level s becomes the pixel (s, s, s), and the order of pixels stays.
    for (std::uint32_t s : p.img.samples)
        out.img.samples.insert(out.img.samples.end(), 3, s);
    return out;
}

// The samples of a picture as rows for libjpeg: CMYK in Adobe's inverted
// convention.
std::vector<unsigned char> jpeg_rows(const pnm_image& p)
{
    // Undoes the inversion of pnm_view, so a CMYK picture cut from a decoded JPEG goes back to
    // libjpeg with the values it had in the file.
    std::vector<unsigned char> rows;
    for (std::uint32_t s : p.img.samples)
        rows.push_back(static_cast<unsigned char>(p.img.depth == 4 ? 255 - s : s));
    return rows;
}

// ---- the tool ----

std::string quoted(const std::string& path)
{
    // The tool's messages put a file name in single quotes, and the tests compare whole messages.
    return "'" + path + "'";
}

// Works on a copy of args and appends, so calls can be nested to build up a command in the order
// in which its words should stand.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// All four options are given, so the cut does not depend on what the tool assumes for a missing
// one.
std::vector<std::string> region(int left, int top, int width, int height)
{
    return {"-left",  std::to_string(left),  "-top",    std::to_string(top),
            "-width", std::to_string(width), "-height", std::to_string(height)};
}

// What the tool writes on standard output; the test fails where it fails.
std::string through_tool(const std::vector<std::string>& args)
{
    // An exception, unlike an assertion, can be used in a function that returns a value.
    // GoogleTest reports it as a failure of the running test, with the command and the tool's
    // message.
    const run_result r = run_boxcarve(args);
    if (r.status != 0)
        throw std::runtime_error(command_line(args) + " failed: " + r.err);
    return r.out;
}

// What the tool writes for how (its words "DIR..." naming a file in a new
// folder) and rest: the file it writes there, else its standard output.
std::string written_by(const std::vector<std::string>& how, const std::vector<std::string>& rest)
{
    // An empty folder for every call, so that any file in it must come from this run.
    const std::string dir = fresh_scratch_dir("written");
    std::vector<std::string> args;
    for (const std::string& a : how)
        args.push_back(a.rfind("DIR", 0) == 0 ? dir + a.substr(3) : a);
    const std::string out = through_tool(with(args, rest));
    // The folder is listed instead of working out the name from the arguments. One file is
    // expected at most; with none, the output went to standard output.
    const std::vector<std::string> names = directory_names(dir);
    return names.empty() ? out : slurp(dir + "/" + names.at(0));
}

// ---- the fixtures ----

jpeg_fixture ycc(std::vector<int> h, std::vector<int> v)
{
    // Size, colour spaces, quality and coding stay at jpeg_fixture's defaults: 61 x 45, RGB
    // samples stored as YCbCr.
    return {.h = std::move(h), .v = std::move(v)};
}

jpeg_fixture gray()
{
    // Both spaces must be gray, and the factors cut to one entry, since the defaults describe
    // three components.
    return {.in = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE, .h = {1}, .v = {1}};
}

jpeg_fixture cmyk(J_COLOR_SPACE stored, std::vector<int> h, std::vector<int> v)
{
    // Takes the stored space, because CMYK samples may be kept as they are or turned into YCCK.
    return {.in = JCS_CMYK, .stored = stored, .h = std::move(h), .v = std::move(v)};
}

jpeg_fixture sized(jpeg_fixture f, int cols, int rows)
{
    // f is a copy, so the table of kinds keeps its own sizes.
    f.cols = cols, f.rows = rows;
    return f;
}

struct jpeg_kind {
    // Names the case in messages, and is also what the test of output formats looks its fixtures
    // up by.
    const char* name;
    jpeg_fixture f;
};

// Every colour space, sampling and coding that a JPEG can have and the
// tool reads.
const std::vector<jpeg_kind>& kinds()
{
    // Built once, on first use, and never changed, so pointers and references into the table stay
    // valid for the rest of the run.
    static const std::vector<jpeg_kind> table = [] {
        jpeg_fixture progressive = ycc({2, 1, 1}, {2, 1, 1});
        progressive.progressive = true;
        jpeg_fixture arithmetic = ycc({2, 1, 1}, {1, 1, 1});
        arithmetic.arithmetic = true;
        jpeg_fixture restarts = ycc({2, 1, 1}, {2, 1, 1});
        restarts.restart = 3;
        jpeg_fixture gray_progressive = gray();
        gray_progressive.progressive = true;
        jpeg_fixture scans = ycc({2, 1, 1}, {2, 1, 1});
        scans.scan_a_component = true;
        jpeg_fixture rgb = ycc({1, 1, 1}, {1, 1, 1});
        // Only the stored space changes. ycc leaves the input as RGB, so the samples go into the
        // file without conversion.
        rgb.stored = JCS_RGB;
        return std::vector<jpeg_kind>{
            {"gray", gray()},
            {"4:4:4", ycc({1, 1, 1}, {1, 1, 1})},
            {"4:2:2", ycc({2, 1, 1}, {1, 1, 1})},
            {"4:2:0", ycc({2, 1, 1}, {2, 1, 1})},
            {"4:4:0", ycc({1, 1, 1}, {2, 1, 1})},
            {"4:1:1", ycc({4, 1, 1}, {1, 1, 1})},
            {"sampling 2x2, 1x2, 1x1", ycc({2, 1, 1}, {2, 2, 1})},
            {"RGB", rgb},
            {"CMYK", cmyk(JCS_CMYK, {1, 1, 1, 1}, {1, 1, 1, 1})},
            {"YCCK 2x2, 1x1, 1x1, 2x2", cmyk(JCS_YCCK, {2, 1, 1, 2}, {2, 1, 1, 2})},
            {"4:2:0 progressive", progressive},
            {"gray progressive", gray_progressive},
            {"4:2:0 in a scan a component", scans},
            {"4:2:2 arithmetic", arithmetic},
            {"4:2:0 restart every 3 MCUs", restarts},
        };
    }();
    return table;
}

// ---- decoded cuts ----

TEST(JpegCli, ADecodedCutHoldsLibjpegsDecodingOfTheWholeImage)
{
    struct rect {
        int left, top, width, height;
    };
    // The whole, a cut off the grid inside, single pixels inside and at the
    // far corner, bands that reach the edges, and a cut padded (black, or
    // no ink) past the right and bottom edges.
    const rect rects[] = {{0, 0, 61, 45},  {5, 3, 50, 40},  {17, 9, 1, 1},   {60, 44, 1, 1},
                          {0, 20, 61, 25}, {33, 0, 28, 45}, {31, 17, 2, 11}, {55, 40, 10, 8}};
    // The seed moves on with every kind, so no two have the same noise and a file mixed up with
    // another is noticed.
    std::uint32_t seed = 1;
    for (const jpeg_kind& k : kinds()) {
        const std::string bytes = make_jpeg(k.f, seed++);
        const std::string path = scratch_file("decoded.jpg", bytes);
        // The judge decodes the whole image and is cropped afterwards. A tool that decoded only
        // the blocks of the cut would differ at its edges, where upsampled chroma depends on
        // neighbouring samples.
        const pnm_image whole = pnm_view(decode_jpeg(bytes));
        for (const rect& r : rects) {
            const std::string what = std::string(k.name) + ", " + std::to_string(r.width) + "x" +
                                     std::to_string(r.height) + "+" + std::to_string(r.left) + "+" +
                                     std::to_string(r.top);
            // 61 x 45 is the default size of a fixture. Only the last rectangle passes the edges:
            // 55 + 10 = 65 columns and 40 + 8 = 48 rows. -pad is given just there, so the others
            // also show that they need none.
            const bool pads = r.left + r.width > 61 || r.top + r.height > 45;
            const std::vector<std::string> args =
                with(pads ? std::vector<std::string>{"-format", "pnm", "-pad"}
                          : std::vector<std::string>{"-format", "pnm"},
                     with(region(r.left, r.top, r.width, r.height), {path}));
            // Zero is right for all the kinds: black in gray and RGB, and no ink in CMYK once
            // pnm_view has inverted it.
            const std::vector<std::uint32_t> black(std::size_t(whole.img.depth), 0);
            expect_same(pnm_of(through_tool(args)),
                        crop(whole, r.left, r.top, r.width, r.height, black), what);
        }
    }
}

// A decoded cut goes into PAM, PPM, PNG and TIFF, by -format or by the
// output name's extension; what PNG and TIFF hold is read back through the
// tool as the PNM or PAM image that holds it.
TEST(JpegCli, ADecodedCutGoesIntoEveryFormatThatHoldsIt)
{
    enum class holds { same, pam, ppm }; // the samples as decoded, as PAM, gray thrice
    struct target {
        std::vector<std::string> args; // "DIR" for the output's folder
        holds as;
        bool cmyk; // the format holds CMYK
    };
    // Both ways of naming a format are tried, -format in different cases and the extension. The
    // last entry gives both, with a name that has no extension to go by.
    const target targets[] = {
        {{"-format", "pam"}, holds::pam, true},
        {{"-output", "DIR/cut.pam"}, holds::pam, true},
        {{"-format", "PPM"}, holds::ppm, false},
        {{"-output", "DIR/cut.ppm"}, holds::ppm, false},
        {{"-output", "DIR/cut.png"}, holds::same, false},
        {{"-format", "png"}, holds::same, false},
        {{"-output", "DIR/cut.tif"}, holds::same, true},
        {{"-format", "tiff", "-output", "DIR/cut"}, holds::same, true},
    };
    // One kind for each channel count: 1, 3 and 4.
    for (const char* name : {"gray", "4:2:0", "CMYK"}) {
        // The table is static, so the pointer outlives the search. The names are compared as
        // strings; comparing the char pointers would only tell whether they are the same literal.
        const jpeg_kind* k =
            &*std::find_if(kinds().begin(), kinds().end(),
                           [&](const jpeg_kind& j) { return j.name == std::string(name); });
        const std::string bytes = make_jpeg(k->f, 7);
        const std::string path = scratch_file("formats.jpg", bytes);
        // The corner (7, 5) lies on no block grid, which a decoded cut does not mind.
        const pnm_image cut = crop(pnm_view(decode_jpeg(bytes)), 7, 5, 41, 33);
        for (const target& t : targets) {
            if (k->f.channels() == 4 && !t.cmyk)
                continue;
            const std::string what = std::string(k->name) + " " + command_line(t.args);
            std::string written = written_by(t.args, with(region(7, 5, 41, 33), {path}));
            // PNM and PAM begin with the letter P, while a PNG begins with byte 0x89 and a TIFF
            // with II or MM. The latter two go back through the tool to be compared as samples.
            if (written.rfind("P", 0) != 0)
                written = through_tool({"-format", "pnm", scratch_file("written", written)});
            pnm_image want = cut;
            // PAM names its tuple type even for gray and RGB, where pnm_view leaves it empty.
            if (t.as == holds::pam) {
                want.magic = '7';
                want.img.tupltype = cut.img.depth == 1   ? "GRAYSCALE"
                                    : cut.img.depth == 3 ? "RGB"
                                                         : "CMYK";
            }
            if (t.as == holds::ppm)
                want = as_ppm(cut);
            expect_same(pnm_of(written), want, what);
        }
    }
}

// ---- copies of the blocks ----

// Rectangles with their corner on the block grid of a 100 x 70 image:
// right and bottom edges anywhere, to the image's edges, a single pixel,
// the last iMCU alone.
std::vector<std::vector<int>> grid_rects(int bw, int bh)
{
    // For blocks of 16 x 16 these are 81x53+16+16, 68x38+32+32, 1x1+32+16, 17x22+0+48 and
    // 4x6+96+64 after the whole image. 100 and 70 are multiples of neither 8 nor 16 (nor 100 of
    // 32), so the last rectangle, a partly filled iMCU, is never empty.
    return {{0, 0, 100, 70},
            {bw, bh, 100 - bw - 3, 70 - bh - 1},
            {2 * bw, 2 * bh, 100 - 2 * bw, 70 - 2 * bh},
            {2 * bw, bh, 1, 1},
            {0, 3 * bh, 17, 70 - 3 * bh},
            {100 / bw * bw, 70 / bh * bh, 100 % bw, 70 % bh}};
}

// Every way of asking for a JPEG output of a JPEG input: none, -format,
// and the output name's extension.
const std::vector<std::vector<std::string>> copy_ways = {{},
                                                         {"-format", "jpeg"},
                                                         {"-output", "DIR/cut.jpg"},
                                                         {"-output", "DIR/cut.JPEG"},
                                                         {"-format", "JPG"}};

TEST(JpegCli, ACopyIntoJpegHoldsTheImagesOwnBlocksTablesAndCoding)
{
    std::uint32_t seed = 20;
    // Counts on across kinds. With 6 rectangles a kind and 5 ways, the pairing shifts by one with
    // every kind, so each rectangle meets every way without running all the combinations.
    std::size_t way = 0;
    for (const jpeg_kind& k : kinds()) {
        // Enlarged from 61 x 45: with iMCUs 32 pixels wide, the rectangles that start two iMCUs in
        // need more than 64 columns.
        const std::string bytes = make_jpeg(sized(k.f, 100, 70), seed++);
        const std::string path = scratch_file("copy.jpg", bytes);
        const jpeg_blocks whole = read_blocks(bytes);
        // The grid is taken from the file as libjpeg reads it, so each kind gets rectangles that
        // suit its own sampling.
        for (const std::vector<int>& r : grid_rects(whole.block_width, whole.block_height)) {
            const std::vector<std::string>& w = copy_ways[way++ % copy_ways.size()];
            const std::string what = std::string(k.name) + ", " + std::to_string(r[2]) + "x" +
                                     std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                                     std::to_string(r[1]) + " " + command_line(w);
            const std::string cut = written_by(w, with(region(r[0], r[1], r[2], r[3]), {path}));
            expect_copy_of(read_blocks(cut), whole, r[0], r[1], r[2], r[3], what);
        }
    }
}

// The markers for EXIF, XMP, ICC profiles, Photoshop and comments, and
// quantisation tables of no quality's, go with the copy, from a file and
// from a pipe.
TEST(JpegCli, ACopyKeepsTheMarkersAndTheTables)
{
    // The s suffix makes a std::string of the literal's full length. A plain char pointer would
    // end at the first zero byte, right after "Exif".
    const std::string exif =
        "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"s;
    jpeg_fixture f = sized(ycc({2, 1, 1}, {2, 1, 1}), 100, 70);
    f.own_tables = true;
    // Two of the markers share the code APP1, so a copy that kept one marker for each code would
    // lose one of them.
    f.markers = {{JPEG_APP0 + 1, exif},
                 {JPEG_APP0 + 1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s},
                 {JPEG_APP0 + 2, "ICC_PROFILE\0\x01\x01not a real profile"s},
                 {JPEG_APP0 + 13, "Photoshop 3.0\0 8BIM"s},
                 {JPEG_COM, "a comment to keep"}};
    const std::string bytes = make_jpeg(f, 3);
    const jpeg_blocks whole = read_blocks(bytes);
    // Checks the fixture itself first. Were the markers missing from the source, a copy without
    // them would pass as equal.
    ASSERT_EQ(whole.markers.size(), 6u) << "JFIF and the five";
    const std::vector<std::string> args = region(16, 32, 70, 30);
    const run_result file = run_boxcarve(with(args, {scratch_file("markers.jpg", bytes)}));
    ASSERT_EQ(file.status, 0) << file.err;
    expect_copy_of(read_blocks(file.out), whole, 16, 32, 70, 30, "from a file");
    // A pipe cannot be rewound, so the markers and tables have to be kept from the one pass over
    // the input.
    const run_result pipe = run_through_pipe(args, bytes);
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    expect_copy_of(read_blocks(pipe.out), whole, 16, 32, 70, 30, "from a pipe");
}

TEST(JpegCli, ACopyDecodesAsJpegtranCropsTheSameRectangle)
{
    if (!have_program("jpegtran"))
        GTEST_SKIP() << "needs jpegtran (libjpeg-turbo-progs)";
    std::uint32_t seed = 40;
    for (const jpeg_kind& k : kinds()) {
        const std::string bytes = make_jpeg(sized(k.f, 100, 70), seed++);
        const std::string path = scratch_file("jpegtran.jpg", bytes);
        const jpeg_blocks whole = read_blocks(bytes);
        for (const std::vector<int>& r : grid_rects(whole.block_width, whole.block_height)) {
            // jpegtran's own notation, width x height + left + top.
            const std::string geometry = std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" +
                                         std::to_string(r[0]) + "+" + std::to_string(r[1]);
            const std::string what = std::string(k.name) + ", " + geometry;
            // -copy all keeps every marker, as the tool does. An Adobe marker, for one, affects
            // how the colours are decoded.
            const run_result theirs =
                run_command({"jpegtran", "-crop", geometry, "-copy", "all", path});
            ASSERT_EQ(theirs.status, 0) << what << ": " << theirs.err;
            const std::string ours = through_tool(with(region(r[0], r[1], r[2], r[3]), {path}));
            const decoded_jpeg want = decode_jpeg(theirs.out);
            // jpegtran moves a corner that is off the grid up and left and widens the cut to
            // match. An equal width shows that it cut the very rectangle asked for.
            ASSERT_EQ(want.cols, r[2]) << what;
            // Pixels are compared and not bytes, since two programs may code the same coefficients
            // differently.
            EXPECT_TRUE(decode_jpeg(ours) == want) << what << ": the pixels differ";
        }
    }
}

TEST(JpegCli, ACutIsTheSameBytesEveryTimeOnStandardOutputAndInAFile)
{
    jpeg_fixture progressive = sized(ycc({2, 1, 1}, {2, 1, 1}), 100, 70);
    progressive.progressive = true;
    const std::string baseline = scratch_file("stable.jpg", make_jpeg(sized(gray(), 100, 70), 1));
    const std::string prog = scratch_file("stable-progressive.jpg", make_jpeg(progressive, 2));
    const std::string ppm = scratch_file("stable.ppm", encode(pattern_image('6', 37, 29, 255, 3)));
    // Four ways to a JPEG: a baseline copy, a progressive copy, a cut decoded and encoded again
    // from a corner off the grid, and another format encoded.
    const std::vector<std::vector<std::string>> cases = {
        with(region(8, 16, 50, 40), {baseline}),
        with(region(16, 16, 50, 40), {prog}),
        with({"-quality", "80"}, with(region(3, 5, 50, 40), {prog})),
        {"-format", "jpeg", ppm},
    };
    for (const std::vector<std::string>& args : cases) {
        const std::string first = through_tool(args);
        // A second run would show anything that varies between runs, such as a time or
        // uninitialised memory in the output.
        EXPECT_EQ(through_tool(args), first) << command_line(args);
        const std::string dir = fresh_scratch_dir("stable");
        // The same arguments with a file name in front, so only the destination differs from the
        // first run.
        through_tool(with({"-output", dir + "/cut.jpg"}, args));
        EXPECT_EQ(slurp(dir + "/cut.jpg"), first) << command_line(args);
    }
}

// ---- refusals of a copy ----

// Each is refused with its whole message, naming the input (WHERE), before
// any output, and goes through with -quality, which encodes the cut again.
TEST(JpegCli, ACopyOffTheBlockGridOrPaddedIsRefusedUnlessQualityIsGiven)
{
    // Builds the message with WHERE for the input's name, since the same words are expected for a
    // path and for standard input.
    const auto off_grid = [](const std::string& blocks, const std::string& given,
                             const std::string& nearest) {
        return "WHERE is copied into a JPEG without loss in whole blocks of " + blocks +
               ", so the cut's corner must lie on their grid, and " + given + " does not: give " +
               nearest + ", or -quality to encode the cut again.";
    };
    const std::string pads = "WHERE is copied into a JPEG without loss, which pads nothing: give "
                             "-quality to encode the cut again, padding and all.";
    const std::string tiles =
        "WHERE is copied into JPEG tiles without loss in whole blocks of 16 x 16, so every "
        "tile's corner must lie on their grid, and tiles every 24 columns and 24 rows do not: "
        "give a tile size, less the overlap, of a multiple of 16 x 16, or -quality to encode the "
        "tiles again.";
    struct refusal {
        const char* name;
        jpeg_fixture f;
        std::vector<std::string> args;
        std::string message;
    };
    const jpeg_fixture yuv420 = ycc({2, 1, 1}, {2, 1, 1});
    // The corners offered are the grid lines on either side: 5 lies between 0 and 16, 90 between
    // 80 and 96. For -top 66 the next line, 80, is past the 70 rows, so only 64 is named. -right
    // 99 with -width 90 gives left 99 - 90 + 1 = 10. Tiles of 32 overlapping by 8 start every 24
    // pixels, like tiles of 24 without overlap, and so get the same message.
    const refusal table[] = {
        {"4:2:0, left",
         yuv420,
         {"-left", "5"},
         off_grid("16 x 16", "-left 5", "-left 0 or -left 16")},
        {"4:2:0, left near the edge",
         yuv420,
         {"-left", "90"},
         off_grid("16 x 16", "-left 90", "-left 80 or -left 96")},
        {"4:2:0, top in the last blocks",
         yuv420,
         {"-top", "66"},
         off_grid("16 x 16", "-top 66", "-top 64")},
        {"4:2:0, left by -right and -width",
         yuv420,
         {"-right", "99", "-width", "90"},
         off_grid("16 x 16", "-left 10", "-left 0 or -left 16")},
        {"4:2:0, both edges: the left first",
         yuv420,
         {"-left", "8", "-top", "8"},
         off_grid("16 x 16", "-left 8", "-left 0 or -left 16")},
        {"4:2:2, top",
         ycc({2, 1, 1}, {1, 1, 1}),
         {"-top", "4"},
         off_grid("16 x 8", "-top 4", "-top 0 or -top 8")},
        {"4:1:1, left",
         ycc({4, 1, 1}, {1, 1, 1}),
         {"-left", "40"},
         off_grid("32 x 8", "-left 40", "-left 32 or -left 64")},
        {"gray, left",
         gray(),
         {"-left", "3", "-top", "16"},
         off_grid("8 x 8", "-left 3", "-left 0 or -left 8")},
        {"padding on the right", yuv420, {"-pad", "-width", "120"}, pads},
        {"padding below", yuv420, {"-pad", "-top", "64", "-height", "16"}, pads},
        {"tiles of 24", yuv420, {"-tile", "24"}, tiles},
        {"tiles of 32 overlapping by 8", yuv420, {"-tile", "32", "-overlap", "8"}, tiles},
        {"-subsample",
         yuv420,
         {"-subsample", "444"},
         "-subsample changes the blocks of WHERE, which a JPEG cut copies without loss: give "
         "-quality too to encode it again."},
    };
    const auto said = [](std::string message, const std::string& where) {
        // Puts the input's name where the message has WHERE, be it first or in the middle. Every
        // message needs the word, as replace throws if it is not found.
        message.replace(message.find("WHERE"), 5, where);
        return "boxcarve: " + message + "\n";
    };
    std::uint32_t seed = 60;
    for (const refusal& t : table) {
        const std::string bytes = make_jpeg(sized(t.f, 100, 70), seed++);
        const std::string path = scratch_file("refused.jpg", bytes);
        const std::string dir = fresh_scratch_dir("refused");
        // Tiles need a name with {row} and {col}, so they are tried neither on standard output nor
        // from the pipe.
        const bool tiled = t.args[0] == "-tile";
        const std::string output = dir + (tiled ? "/{row}_{col}.jpg" : "/cut.jpg");
        const run_result to_file = run_boxcarve(with(with({"-output", output}, t.args), {path}));
        EXPECT_EQ(to_file.status, 1) << t.name;
        EXPECT_EQ(to_file.err, said(t.message, quoted(path))) << t.name;
        // The refusal must come before the output is opened, so not even an empty file may remain.
        EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << t.name;
        if (!tiled) {
            const run_result to_stdout = run_boxcarve(with(t.args, {path}));
            EXPECT_EQ(to_stdout.status, 1) << t.name;
            EXPECT_EQ(to_stdout.err, said(t.message, quoted(path))) << t.name;
            EXPECT_EQ(to_stdout.out, "") << t.name;
            const run_result piped = run_through_pipe(t.args, bytes);
            EXPECT_EQ(piped.status, 1) << t.name;
            EXPECT_EQ(piped.err, said(t.message, "standard input")) << t.name;
            EXPECT_EQ(piped.out, "") << t.name;
        }
        // Identical but for -quality, into the folder just seen to be empty. Success and a file
        // there show that the arguments were refused only because the blocks were to be copied.
        const run_result encoded =
            run_boxcarve(with(with({"-quality", "90", "-output", output}, t.args), {path}));
        EXPECT_EQ(encoded.status, 0) << t.name << ": " << encoded.err;
        EXPECT_FALSE(directory_names(dir).empty()) << t.name;
    }
}

// ---- encoding ----

// What libjpeg makes of a picture with the tool's settings: libjpeg's
// defaults, quality, and the sampling given; decoded, to compare pixels
// whatever the markers.
decoded_jpeg libjpeg_encoding(const pnm_image& p, int quality, std::vector<int> h,
                              std::vector<int> v)
{
    jpeg_fixture f;
    f.cols = p.img.cols, f.rows = p.img.rows;
    // Chooses the spaces by depth as libjpeg's defaults do: gray stays gray, RGB becomes YCbCr,
    // and CMYK stays CMYK.
    f.in = p.img.depth == 1 ? JCS_GRAYSCALE : p.img.depth == 4 ? JCS_CMYK : JCS_RGB;
    f.stored = p.img.depth == 1 ? JCS_GRAYSCALE : p.img.depth == 4 ? JCS_CMYK : JCS_YCbCr;
    f.quality = quality;
    f.h = std::move(h), f.v = std::move(v);
    // The expected picture goes through the same loss as the tool's, so the pixels can be compared
    // exactly and no tolerance is needed.
    return decode_jpeg(encode_jpeg(f, jpeg_rows(p)));
}

// Sampling factors for three components. full serves for h and v alike, as 4:4:4 has 1 x 1
// throughout.
const std::vector<int> four20_h = {2, 1, 1}, four20_v = {2, 1, 1}, full = {1, 1, 1};

pnm_image pnm_picture(char magic, int depth, const char* tupltype, std::uint32_t seed)
{
    // 37 x 29 fills no whole number of blocks either way, so the encoder has to extend the edges,
    // and both sides must do so alike.
    const std::vector<unsigned char> samples = picture(37, 29, depth, seed);
    pnm_image p{magic,
                {.cols = 37,
                 .rows = 29,
                 .depth = depth,
                 .maxval = 255,
                 .tupltype = tupltype,
                 .samples = {}}};
    // Widens the bytes to the larger sample type that the PAM and PNM structs use.
    p.img.samples.assign(samples.begin(), samples.end());
    return p;
}

std::string pnm_bytes(const pnm_image& p)
{
    // Only PAM can carry the tuple type, so a picture with another magic loses it here.
    if (p.magic == '7')
        return encode_pam(p.img);
    return encode(test_image{.magic = p.magic,
                             .cols = p.img.cols,
                             .rows = p.img.rows,
                             .maxval = 255,
                             .samples = p.img.samples});
}

TEST(JpegCli, OtherImagesBecomeJpegsAsLibjpegEncodesThem)
{
    struct encoding {
        const char* name;
        pnm_image picture;
        std::vector<std::string> args; // "DIR" for the output's folder
        int quality;
        std::vector<int> h, v; // the sampling the JPEG must have
        int colour_space;
        bool from_png = false; // the picture given as a PNG, made by the tool
    };
    // Cases without -quality expect 90, and colour without -subsample expects 4:2:0, which pins
    // the tool's defaults. Each picture has its own seed.
    const encoding table[] = {
        {"PPM, by the extension",
         pnm_picture('6', 3, "", 1),
         {"-output", "DIR/x.jpg"},
         90,
         four20_h,
         four20_v,
         JCS_YCbCr},
        {"PPM, 4:4:4 at 50",
         pnm_picture('6', 3, "", 2),
         {"-quality", "50", "-subsample", "444", "-format", "jpeg"},
         50,
         full,
         full,
         JCS_YCbCr},
        {"PPM, 4:2:0 asked for",
         pnm_picture('6', 3, "", 3),
         {"-subsample", "420", "-output", "DIR/x.jpeg"},
         90,
         four20_h,
         four20_v,
         JCS_YCbCr},
        {"PGM at 75",
         pnm_picture('5', 1, "", 4),
         {"-quality", "75", "-format", "jpeg"},
         75,
         {1},
         {1},
         JCS_GRAYSCALE},
        {"GRAYSCALE PAM",
         pnm_picture('7', 1, "GRAYSCALE", 5),
         {"-format", "jpeg"},
         90,
         {1},
         {1},
         JCS_GRAYSCALE},
        {"RGB PAM, 4:4:4",
         pnm_picture('7', 3, "RGB", 6),
         {"-subsample", "444", "-format", "jpeg"},
         90,
         full,
         full,
         JCS_YCbCr},
        {"CMYK PAM",
         pnm_picture('7', 4, "CMYK", 7),
         {"-quality", "70", "-output", "DIR/x.jpg"},
         70,
         {1, 1, 1, 1},
         {1, 1, 1, 1},
         JCS_CMYK},
        {"PNG",
         pnm_picture('6', 3, "", 8),
         {"-format", "jpeg"},
         90,
         four20_h,
         four20_v,
         JCS_YCbCr,
         true},
    };
    for (const encoding& e : table) {
        std::string input = scratch_file("encode.pnm", pnm_bytes(e.picture));
        // The tool turns the PNM into a PNG first. That is lossless, so e.picture is still what
        // the JPEG should be made from.
        if (e.from_png) {
            const std::string png = through_tool({"-format", "png", input});
            input = scratch_file("encode.png", png);
        }
        const std::string jpeg = written_by(e.args, {input});
        const jpeg_blocks b = read_blocks(jpeg);
        // Structure first: the pixels alone would not tell a file with the wrong colour space or
        // sampling clearly from one with a wrong quality.
        EXPECT_EQ(b.colour_space, e.colour_space) << e.name;
        EXPECT_EQ(b.components, int(e.h.size())) << e.name;
        EXPECT_FALSE(b.progressive) << e.name;
        // Among these cases only CMYK needs an Adobe marker, which also tells readers that its
        // inks are inverted.
        EXPECT_EQ(b.adobe, e.colour_space == JCS_CMYK) << e.name;
        // The limit of 4 is the size of the arrays in jpeg_blocks.
        for (std::size_t c = 0; c < e.h.size() && c < 4; ++c) {
            EXPECT_EQ(b.h[c], e.h[c]) << e.name << ", component " << c;
            EXPECT_EQ(b.v[c], e.v[c]) << e.name << ", component " << c;
        }
        EXPECT_TRUE(decode_jpeg(jpeg) == libjpeg_encoding(e.picture, e.quality, e.h, e.v))
            << e.name << ": the pixels differ from libjpeg's encoding";
    }
}

// A JPEG encoded again keeps its own sampling unless -subsample is given;
// its cut is encoded from the decoded pixels, padding and all.
TEST(JpegCli, AJpegEncodedAgainIsLibjpegsEncodingOfItsDecodedCut)
{
    struct again {
        const char* name;
        jpeg_fixture f;
        std::vector<std::string> args;
        int quality;
        std::vector<int> h, v;
        bool padded = false; // 8 columns of black past the right edge
    };
    // The first case gives no -subsample and expects 4:2:2, which is not the 4:2:0 that other
    // images get: the sampling must come from the input. The next two change it in both
    // directions.
    const again table[] = {
        {"4:2:2 off the grid",
         ycc({2, 1, 1}, {1, 1, 1}),
         {"-quality", "75"},
         75,
         {2, 1, 1},
         {1, 1, 1}},
        {"4:2:2 into 4:4:4",
         ycc({2, 1, 1}, {1, 1, 1}),
         {"-quality", "75", "-subsample", "444"},
         75,
         full,
         full},
        {"4:4:4 into 4:2:0",
         ycc({1, 1, 1}, {1, 1, 1}),
         {"-quality", "60", "-subsample", "420"},
         60,
         four20_h,
         four20_v},
        {"gray", gray(), {"-quality", "90"}, 90, {1}, {1}},
        {"4:2:0 padded",
         ycc({2, 1, 1}, {2, 1, 1}),
         {"-quality", "85", "-pad"},
         85,
         four20_h,
         four20_v,
         true},
    };
    std::uint32_t seed = 80;
    for (const again& a : table) {
        const std::string bytes = make_jpeg(a.f, seed++);
        const std::string path = scratch_file("again.jpg", bytes);
        const pnm_image whole = pnm_view(decode_jpeg(bytes));
        // 61 - 5 + 8 = 64 columns from column 5 end at 69, which is 8 past the right edge. Without
        // padding, 50 columns end at 55, inside the image.
        const int width = a.padded ? 61 - 5 + 8 : 50;
        // The corner (5, 3) is off the grid of every sampling here, so the cut could not have been
        // a copy of the blocks.
        const std::string out = through_tool(with(a.args, with(region(5, 3, width, 40), {path})));
        const jpeg_blocks b = read_blocks(out);
        EXPECT_EQ(b.components, whole.img.depth) << a.name;
        for (std::size_t c = 0; c < a.h.size(); ++c) {
            EXPECT_EQ(b.h[c], a.h[c]) << a.name << ", component " << c;
            EXPECT_EQ(b.v[c], a.v[c]) << a.name << ", component " << c;
        }
        // Used by the padded case only; for the others the rectangle lies inside and crop reads no
        // pad.
        const std::vector<std::uint32_t> black(std::size_t(whole.img.depth), 0);
        // The reference is made from the decoded and padded pixels, so the padding goes through
        // the encoder too and its edge can blur into the picture.
        EXPECT_TRUE(decode_jpeg(out) ==
                    libjpeg_encoding(crop(whole, 5, 3, width, 40, black), a.quality, a.h, a.v))
            << a.name << ": the pixels differ from libjpeg's encoding";
    }
}

TEST(JpegCli, WhatJpegCannotHoldIsRefusedBeforeAnyFile)
{
    // The end shared by the messages about sample depth; each case puts its own description in
    // front.
    const char* const depth_words =
        ", which a JPEG image cannot hold: JPEG holds 8-bit samples, maxval 255.";
    // Everything that follows the quoted file name. Depths on both sides of 8 bits are here, 65535
    // and 4095 as well as 100 and 1, since nothing is rescaled to 255.
    const std::pair<std::string, std::string> refusals[] = {
        {encode_pam(pattern_pam(4, 3, 4, 255, "RGB_ALPHA", 1)),
         " has an alpha plane, which a JPEG image would drop; write it as PAM or PNG."},
        {encode_pam(pattern_pam(4, 3, 2, 255, "GRAYSCALE_ALPHA", 2)),
         " has an alpha plane, which a JPEG image would drop; write it as PAM or PNG."},
        {encode(pattern_image('6', 4, 3, 65535, 3)),
         " has 16-bit samples (maxval 65535)"s + depth_words},
        {encode(pattern_image('5', 4, 3, 4095, 4)),
         " has samples of another depth (maxval 4095)"s + depth_words},
        {encode(pattern_image('6', 4, 3, 100, 5)),
         " has samples of another depth (maxval 100)"s + depth_words},
        {encode(pattern_image('4', 4, 3, 1, 6)), " has bits (maxval 1)"s + depth_words},
        {encode_pam(pattern_pam(4, 3, 3, 255, "LAB", 7)),
         " has planes of tuple type 'LAB', which JPEG cannot hold: it holds gray, RGB and CMYK."},
        {encode_pam(pattern_pam(4, 3, 2, 255, "", 8)),
         " has 2 planes of no tuple type, which a JPEG image cannot hold; write it as PAM."},
    };
    for (const auto& [image, words] : refusals) {
        const std::string in = scratch_file("refused.pnm", image);
        const std::string dir = fresh_scratch_dir("refused");
        // Once into a file and once to standard output, there with -quality, which does not lift
        // these refusals as it does those of a copy.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-output", dir + "/x.jpg", in},
              std::vector<std::string>{"-quality", "80", "-format", "jpeg", in}}) {
            const run_result r = run_boxcarve(args);
            EXPECT_EQ(r.status, 1) << words;
            EXPECT_EQ(r.err, "boxcarve: " + quoted(in) + words + "\n");
            EXPECT_EQ(r.out, "") << words;
        }
        // Checked after both runs, so neither left even an empty file.
        EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << words;
    }
    const std::string jpeg = scratch_file("options.jpg", make_jpeg(gray(), 1));
    // Just below and just above the range of quality, and a sampling that exists in JPEG but is
    // not offered. These messages name no file, as the fault lies in the options alone. -quality
    // accompanies 422 so that its absence is not what is refused.
    const std::pair<std::vector<std::string>, std::string> options[] = {
        {{"-quality", "0"}, "-quality needs a JPEG quality from 1 to 100, not 0."},
        {{"-quality", "101"}, "-quality needs a JPEG quality from 1 to 100, not 101."},
        {{"-quality", "80", "-subsample", "422"},
         "-subsample needs 444 (every colour sample) or 420 (one colour sample in four), not "
         "'422'."},
    };
    for (const auto& [args, message] : options) {
        const run_result r = run_boxcarve(with(args, {jpeg}));
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.err, "boxcarve: " + message + "\n");
    }
}

// ---- standard input, streams and tiles ----

TEST(JpegCli, AJpegOnStandardInputIsCutFromAFileOrAPipe)
{
    const std::string bytes = make_jpeg(sized(ycc({2, 1, 1}, {2, 1, 1}), 100, 70), 5);
    const pnm_image whole = pnm_view(decode_jpeg(bytes));
    const jpeg_blocks blocks = read_blocks(bytes);
    for (bool piped : {false, true}) {
        const std::string what = piped ? "from a pipe" : "from a file";
        // Off the grid at (9, 7), which decoding allows. The copy below starts at (32, 16), on the
        // grid of 16 x 16.
        const std::vector<std::string> decoded = with({"-format", "ppm"}, region(9, 7, 80, 50));
        const run_result d =
            piped ? run_through_pipe(decoded, bytes) : run_with_input(decoded, bytes);
        ASSERT_EQ(d.status, 0) << what << ": " << d.err;
        expect_same(pnm_of(d.out), crop(whole, 9, 7, 80, 50), what + ", decoded");
        const std::vector<std::string> copied = region(32, 16, 60, 50);
        const run_result c =
            piped ? run_through_pipe(copied, bytes) : run_with_input(copied, bytes);
        ASSERT_EQ(c.status, 0) << what << ": " << c.err;
        expect_copy_of(read_blocks(c.out), blocks, 32, 16, 60, 50, what + ", copied");
    }
}

// JPEGs of four layouts one after another, as cat makes them: each is cut
// the same way, decoded into files of its own or copied. The last, with
// restart markers, is larger than the stream's buffer, which it is read
// through in pieces.
TEST(JpegCli, AllCutsEveryJpegOfAStreamDecodedOrCopied)
{
    // The sizes, colour spaces and codings all differ, so anything kept from one image to the
    // next, a table or the block grid, would spoil the following one.
    jpeg_fixture progressive = sized(ycc({1, 1, 1}, {1, 1, 1}), 33, 41);
    progressive.progressive = true;
    jpeg_fixture large = sized(ycc({2, 1, 1}, {1, 1, 1}), 600, 400);
    large.quality = 97;
    large.restart = 7;
    const std::vector<std::string> images = {
        make_jpeg(sized(ycc({2, 1, 1}, {2, 1, 1}), 48, 32), 1),
        make_jpeg(sized(gray(), 40, 24), 2),
        make_jpeg(progressive, 3),
        make_jpeg(large, 4),
    };
    // 3 << 16 is 196608 bytes. The size depends on the noise and quality, so it is checked here
    // and not assumed.
    ASSERT_GT(images[3].size(), 3u << 16) << "the large image";
    std::string stream;
    for (const std::string& image : images)
        stream += image;
    // Shows that the stream has the images' boundaries where the test takes them to be, before the
    // tool is judged by them.
    ASSERT_EQ(split_jpegs(stream), images);
    const std::string path = scratch_file("stream.jpg", stream);
    // A cut to the bottom of each image, and one above it, which leaves the
    // rest of the image to be read past.
    for (int height : {0, 8})
        for (bool piped : {false, true})
            for (const char* extension : {".ppm", ".jpg"}) {
                const std::string how = std::string(piped ? " from a pipe" : " from a file") +
                                        ", " + (height ? "8 rows" : "to the bottom") + ", " +
                                        extension;
                const std::string dir = fresh_scratch_dir("stream");
                // (16, 16) is on the grid of all four layouts, so one set of arguments can copy
                // each of them. {image} becomes the image's number from 0, giving names such as
                // f0.ppm.
                std::vector<std::string> args = {
                    "-all", "-left", "16", "-top", "16", "-output", dir + "/f{image}" + extension};
                // A height of 0 stands for leaving the option out. The gray image has 24 rows, so
                // for it 16 + 8 reaches the bottom either way.
                if (height)
                    args = with(args, {"-height", std::to_string(height)});
                const run_result r =
                    piped ? run_through_pipe(args, stream) : run_boxcarve(with(args, {path}));
                ASSERT_EQ(r.status, 0) << how << ": " << r.err;
                ASSERT_EQ(directory_names(dir).size(), images.size()) << how;
                for (std::size_t i = 0; i < images.size(); ++i) {
                    const std::string what = "image " + std::to_string(i) + how;
                    const std::string cut = slurp(dir + "/f" + std::to_string(i) + extension);
                    const decoded_jpeg whole = decode_jpeg(images[i]);
                    // Without -height the cut runs to each image's own bottom: 16 rows of the
                    // first, 8 of the second, 25 of the third and 384 of the fourth.
                    const int rows = height ? height : whole.rows - 16;
                    if (std::string(extension) == ".jpg")
                        expect_copy_of(read_blocks(cut), read_blocks(images[i]), 16, 16,
                                       whole.cols - 16, rows, what);
                    else // a gray image becomes a PPM too
                        expect_same(pnm_of(cut),
                                    as_ppm(crop(pnm_view(whole), 16, 16, whole.cols - 16, rows)),
                                    what);
                }
            }
}

// ffmpeg's Motion JPEG frames on a pipe, decoded and copied.
TEST(JpegCli, FfmpegsMotionJpegFramesAreCutFromAPipe)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    // A generated test picture of 96 x 64, three frames, written one after another to standard
    // output as JPEGs, so no input file is needed.
    const run_result made =
        run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=5",
                     "-frames:v", "3", "-f", "image2pipe", "-c:v", "mjpeg", "-"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The frames are also decoded here, so ffmpeg's output is known to satisfy libjpeg before the
    // tool gets it.
    const std::vector<std::string> frames = split_jpegs(made.out);
    ASSERT_EQ(frames.size(), 3u);
    for (const char* extension : {".ppm", ".jpg"}) {
        const std::string dir = fresh_scratch_dir("mjpeg");
        // The region is given as four bare numbers, left, top, width and height, in place of the
        // options used elsewhere. A corner at (16, 16) is on the grid for sampling factors of 1
        // and 2.
        const run_result r = run_through_pipe(
            {"-all", "-output", dir + "/f{image}" + extension, "16", "16", "48", "32"}, made.out);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(directory_names(dir).size(), frames.size()) << extension;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::string what = "frame " + std::to_string(i) + extension;
            const std::string cut = slurp(dir + "/f" + std::to_string(i) + extension);
            if (std::string(extension) == ".jpg")
                expect_copy_of(read_blocks(cut), read_blocks(frames[i]), 16, 16, 48, 32, what);
            else
                expect_same(pnm_of(cut), crop(pnm_view(decode_jpeg(frames[i])), 16, 16, 48, 32),
                            what);
        }
    }
}

// Tiles of a baseline image and of a progressive one, whose copies are
// gathered and written at the end.
TEST(JpegCli, EveryTileIsAJpegOfItsPieceCopiedOnTheGridOrEncoded)
{
    jpeg_fixture progressive = sized(ycc({2, 1, 1}, {2, 1, 1}), 100, 70);
    progressive.progressive = true;
    struct tiling {
        std::vector<std::string> args;
        int step, size;
        bool copied;
    };
    // step is the tile size less the overlap: 48 - 16 = 32, a multiple of 16, so those tiles can
    // be copied. Tiles every 20 pixels cannot, and are encoded with -quality.
    const tiling tilings[] = {
        {{"-tile", "32"}, 32, 32, true},
        {{"-tile", "48", "-overlap", "16"}, 32, 48, true},
        {{"-tile", "20", "-quality", "80"}, 20, 20, false},
    };
    for (const jpeg_fixture& f : {sized(ycc({2, 1, 1}, {2, 1, 1}), 100, 70), progressive}) {
        const std::string bytes = make_jpeg(f, 9);
        const std::string path = scratch_file("tiles.jpg", bytes);
        const jpeg_blocks blocks = read_blocks(bytes);
        const pnm_image whole = pnm_view(decode_jpeg(bytes));
        for (const tiling& t : tilings) {
            const std::string dir = fresh_scratch_dir("tiles");
            const std::vector<std::string> args =
                with(t.args, {"-output", dir + "/{row}_{col}.jpg", path});
            const std::string how =
                command_line(t.args) + (f.progressive ? " of a progressive image" : "");
            const run_result r = run_boxcarve(args);
            ASSERT_EQ(r.status, 0) << how << ": " << r.err;
            // Tiles until one reaches the far edge, each the tile size or
            // what is left.
            std::size_t count = 0;
            // Tiles of 32 start at columns 0, 32, 64 and 96 and at rows 0, 32 and 64, so there are
            // 12, the last 4 x 6. Tiles of 48 every 32 start at 0, 32 and 64 and at 0 and 32, so
            // 6. Those of 20 make 5 x 4 = 20.
            for (int top = 0;; top += t.step) {
                for (int left = 0;; left += t.step) {
                    // The file name counts tiles, not pixels: the tile at column 64 with a step of
                    // 32 is number 2.
                    const std::string name =
                        std::to_string(top / t.step) + "_" + std::to_string(left / t.step) + ".jpg";
                    const std::string what = how + ", " + name;
                    const int w = std::min(t.size, 100 - left), h = std::min(t.size, 70 - top);
                    const std::string tile = slurp(dir + "/" + name);
                    ++count;
                    if (t.copied)
                        expect_copy_of(read_blocks(tile), blocks, left, top, w, h, what);
                    else
                        EXPECT_TRUE(
                            decode_jpeg(tile) ==
                            libjpeg_encoding(crop(whole, left, top, w, h), 80, four20_h, four20_v))
                            << what << ": the pixels differ from libjpeg's encoding";
                    // Ends as soon as a tile touches the edge. With an overlap the next start
                    // could still lie inside the image, 96 for tiles of 48, but such a tile would
                    // hold nothing new.
                    if (left + t.size >= 100)
                        break;
                }
                if (top + t.size >= 70)
                    break;
            }
            // Every expected tile was read above, so an equal count means that there are no
            // others.
            EXPECT_EQ(directory_names(dir).size(), count) << how;
        }
    }
}

// ---- -verbose ----

TEST(JpegCli, VerboseDescribesTheJpeg)
{
    // The byte order mark is II here and MM in the test of copied markers, so the two tests cover
    // both orders that EXIF allows.
    const std::string exif =
        "Exif\0\0II\x2a\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0"s;
    // The cases use the default size of 61 x 45; the description speaks of the coding, not of the
    // size.
    jpeg_fixture oriented = ycc({2, 1, 1}, {2, 1, 1});
    oriented.markers = {{JPEG_APP0 + 1, exif}};
    jpeg_fixture restarts = ycc({2, 1, 1}, {1, 1, 1});
    restarts.restart = 2;
    jpeg_fixture gray_progressive = gray();
    gray_progressive.progressive = true;
    jpeg_fixture arithmetic = ycc({1, 1, 1}, {1, 1, 1});
    arithmetic.arithmetic = true;
    jpeg_fixture scans = ycc({2, 1, 1}, {2, 1, 1});
    scans.scan_a_component = true;
    // Optional parts appear only where they apply: restart intervals, arithmetic coding and
    // orientation are absent from the other descriptions. A sequential file with a scan for each
    // component is told apart from a baseline one.
    const std::pair<jpeg_fixture, std::string> table[] = {
        {oriented, "4:2:0 YCbCr, baseline, blocks of 16 x 16, EXIF orientation 6 (not applied)"},
        {restarts, "4:2:2 YCbCr, baseline, blocks of 16 x 8, restart every 2 MCUs"},
        {gray_progressive, "gray, progressive, blocks of 8 x 8"},
        {arithmetic, "4:4:4 YCbCr, baseline, arithmetic-coded, blocks of 8 x 8"},
        {ycc({4, 1, 1}, {1, 1, 1}), "4:1:1 YCbCr, baseline, blocks of 32 x 8"},
        {scans, "4:2:0 YCbCr, sequential in several scans, blocks of 16 x 16"},
        {cmyk(JCS_CMYK, {1, 1, 1, 1}, {1, 1, 1, 1}),
         "CMYK (Adobe, inverted), baseline, blocks of 8 x 8"},
    };
    for (const auto& [f, words] : table) {
        const std::string path = scratch_file("verbose.jpg", make_jpeg(f, 1));
        // The first command decodes and the second copies the blocks; both must describe the input
        // in the same words.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-verbose", "-format", "pnm", path},
              std::vector<std::string>{"-verbose", path}}) {
            const run_result r = run_boxcarve(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Only the first line is compared, since others may follow it. If there were no
            // newline at all, npos + 1 would wrap to 0 and the empty string would fail the
            // comparison.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                      "boxcarve: The image is a JPEG: " + words + ".\n")
                << r.err;
        }
    }
}

// ---- broken files ----

// Truncations of a baseline and of a progressive JPEG, decoded and copied
// whole: status 1, a message naming the file, and no file left.
TEST(JpegCli, ATruncatedJpegFailsNamingTheFileAndLeavesNoFile)
{
    jpeg_fixture progressive = ycc({2, 1, 1}, {2, 1, 1});
    progressive.progressive = true;
    for (const jpeg_fixture& f : {ycc({2, 1, 1}, {2, 1, 1}), progressive}) {
        const std::string bytes = make_jpeg(f, 4);
        // Every size of the first markers, fewer further on, and the file
        // without its EOI or the EOI's second byte. A baseline copy reads
        // the data no further than its last block needs, and so copies a
        // file that lacks only its EOI whole; decoding reads ahead into it,
        // and refuses the file.
        std::vector<std::size_t> sizes;
        // The step grows with the size: 1 below 12 bytes, 2 from 12, 3 from 24, and about a
        // twelfth further on, so the number of runs grows far more slowly than the file. The first
        // size is 0, an empty file.
        for (std::size_t size = 0; size < bytes.size() - 2; size += 1 + size / 12)
            sizes.push_back(size);
        sizes.push_back(bytes.size() - 2);
        sizes.push_back(bytes.size() - 1);
        for (std::size_t size : sizes) {
            const std::string path = scratch_file("truncated.jpg", bytes.substr(0, size));
            for (const char* name : {"/cut.ppm", "/cut.jpg"}) {
                // The suffix makes one side a std::string, so the names are compared by content
                // and not by address.
                if (!f.progressive && size >= bytes.size() - 2 && name == "/cut.jpg"s)
                    continue;
                const std::string what = std::string(f.progressive ? "progressive" : "baseline") +
                                         ", " + std::to_string(size) + " of " +
                                         std::to_string(bytes.size()) + " bytes into " + name;
                const std::string dir = fresh_scratch_dir("truncated");
                // No region is given, so the whole image is wanted, and with it the data up to the
                // last block.
                const run_result r = run_boxcarve({"-output", dir + name, path});
                EXPECT_EQ(r.status, 1) << what;
                // A message that begins with the tool's name shows that it failed in its own
                // words, and did not crash or pass on a library's text alone.
                EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << what << ": " << r.err;
                // The file has to be named in the first line, so the search stops at the first
                // newline.
                EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(quoted(path)), std::string::npos)
                    << what << ": " << r.err;
                // Some cuts fail only after rows have been decoded and written, so an output
                // already begun must be gone as well.
                EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << what;
            }
        }
    }
}

} // namespace
