// Copying DCT blocks from a JPEG into a JPEG: through the codec's API, on
// images that the test encodes with libjpeg, the copy's blocks against the
// input's, its pixels against jpegtran's crop where it is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <jpeglib.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "jpeg_codec.h"
#include "jpeg_state.h"
#include "messages.h"
#include "support/child_run.h"
#include "support/run_tool.h"

namespace {

// optimized: baseline with Huffman tables made for the image, whose DC
// tables lack the differences that a cut's left edge makes anew.
enum class coding { baseline, optimized, progressive, arithmetic, multi_scan };

// One input image for encode() to make. It stays an aggregate, so the case tables can
// brace-initialise it by position; a row that leaves out ramp gets false.
struct fixture {
    int cols, rows, components, h, v; // the first component's factors; the others' 1 x 1
    coding mode;
    int restart; // MCUs between restart markers, 0 for none
    // Pixels rising from black to white and back across every row: the
    // DC differences are small but where a cut of the left half wraps from
    // white to black.
    bool ramp = false;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// libjpeg's error_exit must not return to the library, and its default ends the whole process.
// Throwing instead turns an error into a failure of the one running test, with libjpeg's formatted
// words as the text.
void fail_hard(j_common_ptr cinfo)
{
    char words[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, words);
    throw std::runtime_error(words);
}

// Pixels with edges and noise, so that blocks hold many coefficients.
unsigned char sample(int x, int y, int c)
{
    // Unsigned arithmetic wraps, so the hash is the same on each run; the shift by 26 keeps the
    // top six bits, noise of 0 to 63.
    const unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u) >> 26;
    // The sum can reach 199 + 63 + 20 = 282 and the cast then wraps it, 282 to 26, which only adds
    // another sharp edge.
    return static_cast<unsigned char>((x * 3 + y * 5 + c * 70) % 200 + noise + ((x / 13 + y / 9) % 2) * 20);
}

// Both payloads hold NUL bytes, so their length must come from sizeof less the terminator; strlen
// would stop after the fourth character of this one.
const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
const char icc[] = "ICC_PROFILE\0\1\1 a profile of sorts";

std::string encode(const fixture& f)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = fail_hard;
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0, libjpeg allocates the memory itself and enlarges it as
    // needed. The pointer and size are final only after jpeg_finish_compress, and the caller must
    // free the buffer.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(f.cols);
    cinfo.image_height = JDIMENSION(f.rows);
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the component count and colour space set just above, and they
    // overwrite sampling factors, restart interval and scan script. The settings that differ per
    // fixture must therefore follow this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.comp_info[0].h_samp_factor = f.h;
    cinfo.comp_info[0].v_samp_factor = f.v;
    for (int c = 1; c < f.components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.restart_interval = unsigned(f.restart);
    cinfo.arith_code = f.mode == coding::arithmetic;
    cinfo.optimize_coding = f.mode == coding::optimized;
    if (f.mode == coding::progressive)
        jpeg_simple_progression(&cinfo);
    // cinfo keeps only a pointer to the script, which libjpeg still reads after the if block has
    // ended, hence static. Each scan carries one component with its full range of coefficients, 0
    // to 63. The script names components 0 to 2, so this mode needs a fixture with three.
    static jpeg_scan_info one_each[3];
    if (f.mode == coding::multi_scan) {
        for (int c = 0; c < 3; ++c)
            one_each[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
        cinfo.scan_info = one_each;
        cinfo.num_scans = 3;
    }
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers may be written only between jpeg_start_compress and the first scanline.
    // read_jpeg() later collects them in file order, so a copy that drops or reorders one is
    // noticed.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif), sizeof exif - 1);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 2, reinterpret_cast<const JOCTET*>(icc), sizeof icc - 1);
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>("a comment"), 9);
    std::vector<unsigned char> row(std::size_t(f.cols) * f.components);
    for (int y = 0; y < f.rows; ++y) {
        // The ramp is made for 256 columns: x = 0 gives 0, x = 127 and 128 give 254, x = 255 gives
        // 0. In a cut of the left 128 columns a row of blocks thus ends near white and the next
        // starts at black, a DC jump that the full image never has.
        for (int x = 0; x < f.cols; ++x)
            for (int c = 0; c < f.components; ++c)
                row[std::size_t(x) * f.components + c] =
                    f.ramp ? static_cast<unsigned char>(255 - std::abs(2 * x - 255)) : sample(x, y, c);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

// What a JPEG holds, as libjpeg reads it: its real blocks (not the dummy
// ones of partial MCUs), quantisation tables, markers, mode, and pixels.
struct held {
    // The arrays have room for four components. In blocks, block j of row i of component k starts
    // at (i * width_in_blocks[k] + j) * 64, which is the indexing expect_copy_of() uses.
    int cols = 0, rows = 0, components = 0;
    int h[4] = {}, v[4] = {}, width_in_blocks[4] = {}, height_in_blocks[4] = {};
    std::vector<std::vector<JCOEF>> blocks; // per component, row after row
    std::vector<std::vector<UINT16>> quant; // per component
    std::vector<std::pair<int, std::string>> markers; // but JFIF and Adobe
    bool progressive = false, arithmetic = false;
    std::vector<unsigned char> pixels;
};

held read_jpeg(const std::string& bytes)
{
    held out;
    // One decompression yields either raw coefficients or pixels, not both, so the bytes are
    // decoded twice: pass 0 fills everything but the pixels, pass 1 the pixels.
    for (int pass = 0; pass < 2; ++pass) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        err.error_exit = fail_hard;
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // libjpeg discards these markers unless told to save them before the header is read. The
        // limit of 0xFFFF is above any marker's data length, so none is cut short.
        jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m)
            jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
        if (pass == 0) {
            out.cols = int(cinfo.image_width);
            out.rows = int(cinfo.image_height);
            out.components = cinfo.num_components;
            out.progressive = cinfo.progressive_mode;
            out.arithmetic = cinfo.arith_code;
            for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
                const std::string data(reinterpret_cast<char*>(m->data), m->data_length);
                // libjpeg generates the JFIF and Adobe markers itself from its settings, so they
                // are left out of the comparison. rfind with position 0 tests for a prefix only.
                if (!(m->marker == JPEG_APP0 && data.rfind("JFIF", 0) == 0) &&
                    !(m->marker == JPEG_APP0 + 14 && data.rfind("Adobe", 0) == 0))
                    out.markers.emplace_back(m->marker, data);
            }
            // This reads the entire image, with its scans, and must precede the loop: a
            // component's quant_table is attached only when its first scan begins.
            jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
            for (int k = 0; k < cinfo.num_components; ++k) {
                const jpeg_component_info& comp = cinfo.comp_info[k];
                out.h[k] = comp.h_samp_factor, out.v[k] = comp.v_samp_factor;
                out.width_in_blocks[k] = int(comp.width_in_blocks);
                out.height_in_blocks[k] = int(comp.height_in_blocks);
                out.quant.emplace_back(comp.quant_table->quantval, comp.quant_table->quantval + 64);
                std::vector<JCOEF> blocks;
                // The bounds count real blocks only, while the virtual array is padded to whole
                // iMCUs. With 53 rows and 2 x 2 sampling, the first component has 7 block rows
                // here although its four iMCU rows hold 8.
                for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
                    JBLOCKARRAY row = cinfo.mem->access_virt_barray(
                        reinterpret_cast<j_common_ptr>(&cinfo), arrays[k], y, 1, FALSE);
                    // The row's blocks lie side by side: its coefficients, one run.
                    const auto* first = reinterpret_cast<const JCOEF*>(row[0]);
                    blocks.insert(blocks.end(), first, first + 64 * comp.width_in_blocks);
                }
                out.blocks.push_back(std::move(blocks));
            }
        } else {
            jpeg_start_decompress(&cinfo);
            const std::size_t stride = std::size_t(cinfo.output_width) * cinfo.output_components;
            out.pixels.resize(stride * cinfo.output_height);
            // jpeg_read_scanlines advances output_scanline by the rows it delivers, which both
            // ends the loop and moves the destination pointer.
            while (cinfo.output_scanline < cinfo.output_height) {
                JSAMPROW rows[1] = {out.pixels.data() + stride * cinfo.output_scanline};
                jpeg_read_scanlines(&cinfo, rows, 1);
            }
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
    }
    return out;
}

// The stream gets a fixed quoted name in place of its scratch path, so that the failure tests can
// expect exact messages.
pm_stream* open_as(const std::string& path, const std::string& name)
{
    pm_stream* s = pm_openr(path.c_str());
    s->name = "'" + name + "'";
    return s;
}

struct span {
    int x, cols;
};

// Copies rows y to y + rows - 1 of each span of columns from the file, all
// from one reading, each into a JPEG of its own; returns their bytes.
// memory, where not 0, caps what libjpeg may take; through reads on to the
// image's end.
std::vector<std::string> copy_cut(const std::string& path, int y, int rows,
                                  const std::vector<span>& spans, long memory = 0,
                                  bool through = true)
{
    pm_stream* s = open_as(path, "x.jpg");
    image_info image;
    jpeg_reading* r = jpeg_read_start(s, &image, false);
    // The cap has to be in place before the copy begins to ask for coefficient storage, so it is
    // set between the two start calls.
    if (memory)
        r->cinfo.mem->max_memory_to_use = memory;
    const int bw = image.jpeg.block_width, bh = image.jpeg.block_height;
    // From here on columns are counted in iMCUs. The spans must be in ascending order, as the
    // first gives the left limit and the last the right. Spans {16, 32} and {48, 29} with 16-pixel
    // blocks give columns 1 to (48 + 29 - 1) / 16 = 4. An x off a block boundary would be rounded
    // down to the left.
    const int first_col = spans.front().x / bw;
    const int last_col = (spans.back().x + spans.back().cols - 1) / bw;
    jpeg_copy_reading* c =
        jpeg_copy_read_start(r, y / bh, (y + rows - 1) / bh, first_col, last_col);
    std::vector<pm_stream*> outs;
    std::vector<jpeg_copy_writing*> writers;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // scratch_file comes first because the open below has no O_CREAT and needs an existing
        // file.
        names.push_back(scratch_file("out" + std::to_string(i) + ".jpg", ""));
        outs.push_back(pm_openw_fd(open(names.back().c_str(), O_WRONLY | O_TRUNC), "'out.jpg'"));
        writers.push_back(jpeg_copy_write_start(outs.back(), r, spans[i].cols, rows));
    }
    // Rows are read once each, in ascending order, and every writer takes the row before the next
    // is read. The column passed to a writer is relative to first_col: for x = 48 above it is 48 /
    // 16 - 1 = 2.
    for (int m = y / bh; m <= (y + rows - 1) / bh; ++m) {
        const jpeg_block_row& row = jpeg_copy_read_row(c, m);
        for (std::size_t i = 0; i < spans.size(); ++i)
            jpeg_copy_write_row(writers[i], row, spans[i].x / bw - first_col);
    }
    for (std::size_t i = 0; i < spans.size(); ++i) {
        jpeg_copy_write_end(writers[i]);
        pm_close(outs[i]);
    }
    // The copy ends before the reading it was started from is freed, and the stream closes last,
    // since the check at its end still reads from it.
    jpeg_copy_read_end(c, through);
    if (through) {
        EXPECT_EQ(pm_getc(s), -1) << "the stream stands at the end of the image";
    }
    jpeg_read_free(r);
    pm_close(s);
    std::vector<std::string> bytes;
    // The files are read back only after pm_close, when the buffered output has reached them.
    for (const std::string& name : names)
        bytes.push_back(slurp(name));
    return bytes;
}

bool have_jpegtran()
{
    // Status 0 needs both that the shell finds the program and that it succeeds. Input from
    // /dev/null keeps a jpegtran that goes on to read from waiting on the terminal.
    return std::system("jpegtran -version </dev/null >/dev/null 2>&1") == 0;
}

// The cut's blocks are the input's, block for block, and it keeps what it
// must keep.
void expect_copy_of(const held& in, const held& out, int x, int y, int cols, int rows,
                    const jpeg_facts& facts)
{
    // A fatal assertion leaves this function at once, which protects the loops below: they index
    // both images by the same component numbers and block positions.
    ASSERT_EQ(out.cols, cols);
    ASSERT_EQ(out.rows, rows);
    ASSERT_EQ(out.components, in.components);
    EXPECT_EQ(out.quant, in.quant);
    EXPECT_EQ(out.markers, in.markers);
    EXPECT_EQ(out.progressive, in.progressive);
    EXPECT_EQ(out.arithmetic, in.arithmetic);
    for (int k = 0; k < in.components; ++k) {
        EXPECT_EQ(out.h[k], in.h[k]);
        EXPECT_EQ(out.v[k], in.v[k]);
        // The division gives whole iMCUs and the factor turns them into blocks of this component.
        // For x = 48 and 16-pixel iMCUs, a component with h = 2 starts at block 6 and one with h =
        // 1 at block 3.
        const int bx = x / facts.block_width * in.h[k], by = y / facts.block_height * in.v[k];
        int wrong = 0;
        for (int i = 0; i < out.height_in_blocks[k]; ++i)
            for (int j = 0; j < out.width_in_blocks[k]; ++j) {
                const JCOEF* a = &out.blocks[k][(std::size_t(i) * out.width_in_blocks[k] + j) * 64];
                // Each side is indexed with its own row width; the input is wider than the cut in
                // general, so the two strides must not be swapped.
                const JCOEF* b = &in.blocks[k][(std::size_t(by + i) * in.width_in_blocks[k] + bx + j) * 64];
                wrong += std::memcmp(a, b, 64 * sizeof(JCOEF)) != 0;
            }
        EXPECT_EQ(wrong, 0) << "blocks of component " << k << " differ";
    }
}

struct copy_case {
    fixture f;
    int x, y, cols, rows; // -1 for cols or rows: to the image's edge
};

// Each x and y is a multiple of 8 times the first component's factors, as blocks can be copied
// unchanged only from an iMCU boundary: 4 x 1 sampling needs x in steps of 32 and y in steps of 8.
// Widths and heights are free, so right and bottom edges may fall within a block.
const copy_case copy_cases[] = {
    {{61, 45, 1, 1, 1, coding::baseline, 0}, 8, 16, 30, 20},
    {{61, 45, 1, 1, 1, coding::baseline, 3}, 16, 8, -1, -1},
    {{50, 41, 1, 2, 2, coding::baseline, 0}, 16, 16, -1, -1},
    {{77, 53, 3, 1, 1, coding::baseline, 0}, 24, 8, 40, -1},
    {{77, 53, 3, 2, 1, coding::baseline, 5}, 32, 8, -1, 30},
    {{77, 53, 3, 2, 2, coding::baseline, 0}, 16, 16, 37, 29},
    {{77, 53, 3, 2, 2, coding::baseline, 2}, 48, 32, -1, -1},
    {{77, 53, 3, 2, 2, coding::baseline, 0}, 0, 0, -1, -1},
    {{77, 53, 3, 1, 2, coding::baseline, 1}, 8, 16, -1, 20},
    {{150, 37, 3, 4, 1, coding::baseline, 0}, 32, 8, 70, -1},
    {{77, 53, 3, 2, 2, coding::optimized, 0}, 32, 16, 30, 30},
    {{61, 45, 1, 1, 1, coding::optimized, 2}, 24, 8, -1, 20},
    {{256, 24, 1, 1, 1, coding::optimized, 0, true}, 0, 0, 128, -1},
    {{77, 53, 3, 2, 2, coding::progressive, 0}, 16, 16, -1, 25},
    {{61, 45, 1, 1, 1, coding::progressive, 0}, 8, 8, 40, -1},
    {{77, 53, 3, 2, 1, coding::arithmetic, 4}, 16, 16, -1, -1},
    {{77, 53, 3, 2, 2, coding::multi_scan, 0}, 16, 32, 50, -1},
};

TEST(JpegCopy, CopiesTheRectanglesBlocksAsJpegtranCropsThem)
{
    const bool jpegtran = have_jpegtran();
    for (const copy_case& t : copy_cases) {
        const std::string bytes = encode(t.f);
        const std::string path = scratch_file("in.jpg", bytes);
        const int cols = t.cols < 0 ? t.f.cols - t.x : t.cols;
        const int rows = t.rows < 0 ? t.f.rows - t.y : t.rows;
        SCOPED_TRACE(pm_format("%dx%d, %d components, %dx%d, mode %d, restart %d: %dx%d+%d+%d",
                               t.f.cols, t.f.rows, t.f.components, t.f.h, t.f.v, int(t.f.mode),
                               t.f.restart, cols, rows, t.x, t.y));
        const std::string out = copy_cut(path, t.y, rows, {{t.x, cols}})[0];
        EXPECT_EQ(copy_cut(path, t.y, rows, {{t.x, cols}})[0], out) << "two runs differ";
        pm_stream* s = open_as(path, "in.jpg");
        image_info image;
        // This reading serves only to fill image.jpeg with the block sizes for the comparison; no
        // rows are taken from it.
        jpeg_read_free(jpeg_read_start(s, &image, false));
        pm_close(s);
        const held in = read_jpeg(bytes), copy = read_jpeg(out);
        expect_copy_of(in, copy, t.x, t.y, cols, rows, image.jpeg);
        if (!jpegtran)
            continue;
        const std::string theirs = scratch_file("theirs.jpg", "");
        const std::string command =
            pm_format("jpegtran -crop %dx%d+%d+%d '%s' > '%s'", cols, rows, t.x, t.y,
                      path.c_str(), theirs.c_str());
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel arrays.
        EXPECT_TRUE(read_jpeg(slurp(theirs)).pixels == copy.pixels) << "pixels differ from jpegtran's";
    }
    // The skip stands after the loop, so the block comparisons have run for all cases even without
    // jpegtran.
    if (!jpegtran)
        GTEST_SKIP() << "needs jpegtran (libjpeg-turbo-progs) for the comparison of pixels";
}

TEST(JpegCopy, TwoTilesFromOneReadingHoldTheirOwnColumns)
{
    for (coding mode : {coding::baseline, coding::progressive}) {
        const fixture f{77, 53, 3, 2, 2, mode, 0};
        const std::string bytes = encode(f);
        const std::string path = scratch_file("in.jpg", bytes);
        // The tiles adjoin: the first ends on an iMCU boundary at column 48, the second at the
        // image's right edge, 48 + 29 = 77, within an iMCU. Both come from the same rows, so a
        // wrong column offset in either shows up as differing blocks.
        const std::vector<std::string> tiles = copy_cut(path, 16, 37, {{16, 32}, {48, 29}});
        const held in = read_jpeg(bytes);
        jpeg_facts facts;
        // 2 x 2 sampling makes iMCUs of 16 x 16 pixels; expect_copy_of() reads no other field of
        // the facts.
        facts.block_width = facts.block_height = 16;
        expect_copy_of(in, read_jpeg(tiles[0]), 16, 16, 32, 37, facts);
        expect_copy_of(in, read_jpeg(tiles[1]), 48, 16, 29, 37, facts);
    }
}

TEST(JpegCopy, ReadingThroughLeavesTheStreamAtTheNextImage)
{
    for (const fixture& f : {fixture{77, 53, 3, 2, 2, coding::baseline, 0},
                             fixture{77, 53, 3, 2, 2, coding::baseline, 2},
                             fixture{77, 53, 3, 2, 2, coding::progressive, 0}}) {
        const std::string path =
            scratch_file("two.jpg", encode(f) + encode({40, 24, 1, 1, 1, coding::baseline, 0}));
        pm_stream* s = open_as(path, "two.jpg");
        image_info image;
        jpeg_reading* r = jpeg_read_start(s, &image, false);
        jpeg_copy_reading* c = jpeg_copy_read_start(r, 0, 0, 1, 2);
        // Only the first of the image's four iMCU rows is taken. Ending with true must then
        // consume the remaining data, be it plain, split by restart markers or spread over several
        // scans.
        jpeg_copy_read_row(c, 0);
        jpeg_copy_read_end(c, true);
        jpeg_read_free(r);
        // This start succeeds only if the stream stands exactly at the second image; its width of
        // 40 tells it from the first, which is 77 wide.
        jpeg_read_free(jpeg_read_start(s, &image, false));
        EXPECT_EQ(image.cols, 40);
        pm_close(s);
    }
}

// ---- failures ----

child_result copy_in_child(const std::string& bytes, int y, int rows, long memory = 0)
{
    const std::string path = scratch_file("x.jpg", bytes);
    // A failing copy ends its process, hence the child. Passing false for through stops the
    // reading after the requested rows, so damage further down goes unreported.
    return run_in_child([&] { copy_cut(path, y, rows, {{0, 32}}, memory, false); });
}

TEST(JpegCopy, FailsNamingTheFileAndTheIMcuRow)
{
    SKIP_WITHOUT_FORK();
    const std::string baseline = encode({64, 160, 3, 2, 2, coding::baseline, 0});
    const std::string progressive = encode({64, 160, 3, 2, 2, coding::progressive, 0});
    // Twenty pairs of FF 00 go into the middle of the entropy-coded data. FF 00 stands for a data
    // byte FF, not a marker, so the decoder meets a run of 160 one bits, and JPEG forbids a
    // Huffman code made of ones only.
    std::string garbled = baseline;
    for (std::size_t i = garbled.size() / 2; i < garbled.size() / 2 + 40; i += 2)
        garbled[i] = '\xFF', garbled[i + 1] = '\0';
    // Where the damage lies depends on the encoder's output, so two messages stop before the row
    // number. The progressive file fails at row 0 already, since each scan adds to every row. The
    // 30720 bytes are 8 x 20 blocks plus twice 4 x 10, 240 blocks of 64 two-byte coefficients.
    const struct {
        std::string bytes;
        int y, rows;
        long memory;
        std::string message; // the start of it
    } cases[] = {
        {baseline.substr(0, baseline.size() / 2), 128, 32, 0,
         "'x.jpg' ends before the data of iMCU row "},
        {progressive.substr(0, progressive.size() - 200), 0, 16, 0,
         "'x.jpg' ends before the data of iMCU row 0."},
        {garbled, 128, 32, 0,
         "'x.jpg' is not a valid JPEG image: a Huffman code that its table lacks (reading iMCU "
         "row "},
        {progressive, 0, 16, 4000,
         "'x.jpg' needs 30720 bytes for the DCT coefficients of the whole image, more than can "
         "be had."},
    };
    for (const auto& c : cases) {
        const child_result r = copy_in_child(c.bytes, c.y, c.rows, c.memory);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("boxcarve: " + c.message, 0), 0u) << r.err;
    }
    // The rows above the end are there to be copied.
    EXPECT_EQ(copy_in_child(baseline.substr(0, baseline.size() / 2), 0, 32).status, 0);
}

} // namespace
