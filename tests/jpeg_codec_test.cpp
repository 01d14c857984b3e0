// The JPEG codec's decoding: JPEGs written here by libjpeg in every
// sampling and coding, cut at every offset near the iMCU grid and compared
// byte for byte with libjpeg's decoding of the whole image; truncated and
// malformed files, a stream of several JPEGs, the refusal of coefficients
// too large, and the corpus against its manifest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "jpeg_codec.h"
#include "messages.h"
#include "pam_header.h"
#include "pnm_header.h"
#include "platform.h"
#include "support/child_run.h"
#include "support/corpus_manifest.h"
#include "support/run_tool.h"

namespace {

// How a test image is written.
struct coding {
    // Goes to SCOPED_TRACE, so a failure says which coding it came from.
    const char* name;
    int components; // 1 gray, 3 YCbCr, 4 CMYK
    // With the others fixed at 1, the first component's factors are the maximum too: 2, 2 gives 16
    // x 16 pixel iMCUs, 4, 1 gives 32 x 8.
    int h, v;       // the first component's sampling factors; the others' are 1
    bool progressive = false;
    // Counted in MCU rows, not in MCUs; 0 writes no restart markers.
    int restart_rows = 0;
    bool arithmetic = false;
    bool adobe = true; // for CMYK: the Adobe marker, and its inversion
    int scans = 0;     // 1: a sequential scan a component; 2: progressive, AC left coarse
};

// Shapes and noise, so that every block and every chroma sample differs.
std::vector<unsigned char> picture(int cols, int rows, int samples)
{
    // Samples are interleaved and rows packed without padding, the layout that encode's row
    // pointers rely on.
    std::vector<unsigned char> p(std::size_t(cols) * std::size_t(rows) * std::size_t(samples));
    // The fixed seed makes the picture a function of its size and sample count alone, so a failing
    // cut can be reproduced.
    std::uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int s = 0; s < samples; ++s) {
                // The arithmetic is unsigned, so its overflow wraps by definition. Only the top
                // four bits of seed are used below, as noise of 0 to 15.
                seed = seed * 1103515245u + 12345u;
                // The shape is at most 3 * 60 + 6 * 4 = 204, and with 15 of noise 219, so the cast
                // to unsigned char never wraps. At x = 7, y = 4, s = 1 it is ((1 + 1 + 1) % 4) *
                // 60 + (28 % 7) * 4 = 180.
                const int shape = ((x / 5 + y / 3 + s) % 4) * 60 + ((x * y) % 7) * 4;
                p[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) * std::size_t(samples) +
                  std::size_t(s)] = static_cast<unsigned char>(shape + (seed >> 28));
            }
    return p;
}

// Scans of one component each, either sequential or progressive with every
// AC coefficient's last bit never sent (so that libjpeg smooths blocks).
std::vector<jpeg_scan_info> scan_script(const coding& c)
{
    // With c.scans at 0 the list is still built, in its progressive DC form, but encode doesn't
    // hand it to libjpeg.
    std::vector<jpeg_scan_info> scans;
    for (int k = 0; k < c.components; ++k) {
        // The braces zero the rest: Ss starts at coefficient 0, and Ah and Al at 0 mean full
        // precision with no earlier scan to refine.
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = k;
        // 63 sends the whole block in a sequential scan. 0 sends the DC coefficient alone, since a
        // progressive scan may not mix DC with AC.
        s.Se = c.scans == 1 ? 63 : 0;
        scans.push_back(s);
    }
    // The AC scans come after every DC scan, because a component's DC has to be sent before its
    // AC. Three components give six scans: DC 0, 1, 2, then AC 0, 1, 2.
    if (c.scans == 2)
        for (int k = 0; k < c.components; ++k) {
            jpeg_scan_info s{};
            s.comps_in_scan = 1;
            s.component_index[0] = k;
            // Al = 1 sends each AC coefficient without its lowest bit, and no later scan with Ah =
            // 1 supplies it, so the file is complete yet its coefficients stay inexact.
            s.Ss = 1, s.Se = 63, s.Al = 1;
            scans.push_back(s);
        }
    return scans;
}

// Compresses picture's image to a JPEG in memory. The settings go from general to particular, as
// each libjpeg helper overwrites what was set before it. The standard error handler ends the
// process on an error, so there is no failure to return.
std::string encode(const coding& c, int cols, int rows)
{
    jpeg_compress_struct j;
    jpeg_error_mgr err;
    j.err = jpeg_std_error(&err);
    jpeg_create_compress(&j);
    // Null and 0 tell jpeg_mem_dest to allocate the buffer itself and to grow it as needed; it
    // then belongs to this function, which frees it below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&j, &out, &size);
    j.image_width = JDIMENSION(cols);
    j.image_height = JDIMENSION(rows);
    j.input_components = c.components;
    j.in_color_space = c.components == 1 ? JCS_GRAYSCALE : c.components == 3 ? JCS_RGB : JCS_CMYK;
    // Needs in_color_space to be set already, and resets the sampling factors, the Adobe flag and
    // the scan script, so the test's own choices have to follow it.
    jpeg_set_defaults(&j);
    jpeg_set_quality(&j, 80, TRUE);
    j.comp_info[0].h_samp_factor = c.h;
    j.comp_info[0].v_samp_factor = c.v;
    for (int k = 1; k < c.components; ++k)
        j.comp_info[k].h_samp_factor = j.comp_info[k].v_samp_factor = 1;
    // The defaults turn the marker on for CMYK, so only adobe = false changes anything here.
    if (c.components == 4)
        j.write_Adobe_marker = c.adobe;
    j.restart_in_rows = c.restart_rows;
    j.arith_code = c.arithmetic;
    // Installs libjpeg's usual progressive script; a coding with scans set replaces it below.
    if (c.progressive)
        jpeg_simple_progression(&j);
    // libjpeg keeps a pointer to the script, not a copy, so the vector is declared at function
    // scope to outlive the compression rather than inside the if.
    const std::vector<jpeg_scan_info> scans = scan_script(c);
    if (c.scans) {
        j.scan_info = scans.data();
        j.num_scans = int(scans.size());
    }
    jpeg_start_compress(&j, TRUE);
    const std::vector<unsigned char> p = picture(cols, rows, c.components);
    // jpeg_write_scanlines advances next_scanline, which is both the loop's counter and the index
    // of the row to send.
    while (j.next_scanline < j.image_height) {
        // The cast only satisfies libjpeg's signature, which takes non-const rows though the
        // compressor just reads them.
        JSAMPROW row =
            const_cast<JSAMPROW>(p.data() + std::size_t(j.next_scanline) * std::size_t(cols) *
                                                std::size_t(c.components));
        jpeg_write_scanlines(&j, &row, 1);
    }
    // The last buffered bytes are written here, and out and size become final only now; they can't
    // be read before this call.
    jpeg_finish_compress(&j);
    jpeg_destroy_compress(&j);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

// libjpeg's decoding of the whole image at its defaults, in the codec's
// colour spaces: every row, samples as libjpeg gives them.
struct whole {
    int cols = 0, rows = 0, samples = 0;
    std::vector<unsigned char> pixels;
    const unsigned char* row(int y) const
    {
        return pixels.data() + std::size_t(y) * std::size_t(cols) * std::size_t(samples);
    }
};

// The expected side of the comparisons: the file is decoded from memory with plain libjpeg calls,
// without the codec under test.
whole reference(const std::string& bytes)
{
    jpeg_decompress_struct j;
    jpeg_error_mgr err;
    j.err = jpeg_std_error(&err);
    jpeg_create_decompress(&j);
    jpeg_mem_src(&j, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&j, TRUE);
    // Has to be set between reading the header, which picks a default, and starting the
    // decompression, which fixes the output. YCbCr becomes RGB, while four components stay CMYK,
    // with any Adobe inversion still in the samples.
    j.out_color_space = j.num_components == 1   ? JCS_GRAYSCALE
                        : j.num_components == 3 ? JCS_RGB
                                                : JCS_CMYK;
    jpeg_start_decompress(&j);
    whole w;
    // The output fields are computed by jpeg_start_decompress, so they are read only after it.
    w.cols = int(j.output_width), w.rows = int(j.output_height), w.samples = j.output_components;
    w.pixels.resize(std::size_t(w.cols) * std::size_t(w.rows) * std::size_t(w.samples));
    while (j.output_scanline < j.output_height) {
        JSAMPROW row = w.pixels.data() + std::size_t(j.output_scanline) * std::size_t(w.cols) *
                                             std::size_t(w.samples);
        jpeg_read_scanlines(&j, &row, 1);
    }
    jpeg_finish_decompress(&j);
    jpeg_destroy_decompress(&j);
    return w;
}

// Replaces the stream's name by a quoted short one, so that the messages expected below don't
// depend on where the scratch directory is. The caller closes the stream.
pm_stream* open_as(const std::string& path, const std::string& name)
{
    pm_stream* s = pm_openr(path.c_str());
    s->name = "'" + name + "'";
    return s;
}

// Both ends are inclusive and count from 0: first_col 3 and last_col 50 make 48 columns.
struct rect {
    int first_row, last_row, first_col, last_col;
};

// The cut's rows through the codec, one after another.
std::vector<unsigned char> cut_of(jpeg_reading* r, const rect& c, int samples)
{
    // The plan comes before the first row and names the whole rectangle; the rows are then asked
    // for from top to bottom.
    jpeg_read_plan(r, c.first_row, c.last_row, c.first_col, c.last_col);
    const std::size_t n = std::size_t(c.last_col - c.first_col + 1) * std::size_t(samples);
    std::vector<unsigned char> out;
    for (int y = c.first_row; y <= c.last_row; ++y) {
        std::int64_t offset = 0;
        // The row returned need not begin at the image's first column: offset says where the cut's
        // first column lies in it, in pixels, hence the multiplication by samples.
        const unsigned char* p = jpeg_read_row(r, y, &offset);
        p += std::size_t(offset) * std::size_t(samples);
        // The bytes are copied before the next row is asked for, so nothing here depends on p
        // staying valid across calls.
        out.insert(out.end(), p, p + n);
    }
    return out;
}

// The same rectangle of the whole decoding, Adobe's CMYK inverted back.
std::vector<unsigned char> cut_of(const whole& w, const rect& c, bool invert)
{
    std::vector<unsigned char> out;
    for (int y = c.first_row; y <= c.last_row; ++y) {
        const unsigned char* p = w.row(y) + std::size_t(c.first_col) * std::size_t(w.samples);
        out.insert(out.end(), p,
                   p + std::size_t(c.last_col - c.first_col + 1) * std::size_t(w.samples));
    }
    if (invert)
        for (unsigned char& v : out)
            v = static_cast<unsigned char>(255 - v);
    return out;
}

// The codec's full course for one image: start, which fills in image, then plan and rows in
// cut_of, then the end of the image and the close. A failure in the codec ends the process, so
// tests that expect one call this through read_bad.
std::vector<unsigned char> read_cut(const std::string& path, const rect& c, image_info* image)
{
    // The name is what follows the last slash. Without a slash rfind gives npos, and npos + 1
    // wraps to 0, which keeps the whole path.
    pm_stream* s = open_as(path, path.substr(path.rfind('/') + 1));
    jpeg_reading* r = jpeg_read_start(s, image, false);
    // The depth is known only once jpeg_read_start has read the header.
    std::vector<unsigned char> out = cut_of(r, c, image->depth);
    jpeg_read_end(r);
    pm_close(s);
    return out;
}

// The iMCU's pixels as libjpeg's partial decoding counts them.
int imcu_width(const coding& c)
{
    // A scan of a lone component is coded block by block whatever its sampling factors, so gray
    // has an 8 pixel grid.
    return c.components == 1 ? 8 : 8 * c.h;
}
int imcu_height(const coding& c)
{
    return c.components == 1 ? 8 : 8 * c.v;
}

// The values follow coding's fields in order, and those left out keep their defaults. 411-restart,
// for example, has 4 x 1 sampling and a restart every second MCU row.
const coding codings[] = {
    {"gray", 1, 1, 1},
    {"gray-progressive", 1, 1, 1, true},
    {"444", 3, 1, 1},
    {"444-progressive", 3, 1, 1, true},
    {"422", 3, 2, 1},
    {"422-progressive", 3, 2, 1, true},
    {"420", 3, 2, 2},
    {"420-progressive", 3, 2, 2, true},
    {"420-restart", 3, 2, 2, false, 1},
    {"420-progressive-restart", 3, 2, 2, true, 1},
    {"420-arithmetic", 3, 2, 2, false, 0, true},
    {"420-scan-a-component", 3, 2, 2, false, 0, false, true, 1},
    {"420-progressive-coarse", 3, 2, 2, true, 0, false, true, 2},
    {"444-progressive-coarse", 3, 1, 1, true, 0, false, true, 2},
    {"440", 3, 1, 2},
    {"440-progressive", 3, 1, 2, true},
    {"411", 3, 4, 1},
    {"411-progressive", 3, 4, 1, true},
    {"411-restart", 3, 4, 1, false, 2},
    {"cmyk-adobe", 4, 1, 1},
    {"cmyk-plain-progressive", 4, 2, 2, true, 0, false, false},
};

// Every corner within two iMCUs and a pixel of the grid's origin on both
// axes, with a pixel's, an iMCU and a few pixels', and the image's last
// edges as sizes: each cut equals the whole decoding's.
TEST(JpegRead, EveryCutNearTheGridIsTheWholeDecodingsPixels)
{
    for (const coding& c : codings) {
        SCOPED_TRACE(c.name);
        const int w = imcu_width(c), h = imcu_height(c);
        // Neither size is a multiple of the iMCU, so the last column and row of iMCUs are partly
        // padding. For 420 that is 83 x 85 pixels: five iMCUs and 3 columns, five iMCUs and 5
        // rows.
        const int cols = 5 * w + 3, rows = 5 * h + 5;
        const std::string bytes = encode(c, cols, rows);
        const whole full = reference(bytes);
        const std::string path = scratch_file("cut.jpg", bytes);
        const bool invert = c.components == 4 && c.adobe;
        int failures = 0;
        // The offsets 0 to 2h + 1 keep each cut inside the image: the second ends at most at row
        // 3h + 3 of 5h + 5, and the fourth begins no higher than row 3h + 3. For 420 this makes 34
        // x 34 corners with four cuts each.
        for (int y = 0; y <= 2 * h + 1; ++y)
            for (int x = 0; x <= 2 * w + 1; ++x) {
                const rect cuts[] = {{y, y, x, x},
                                     {y, y + h + 2, x, x + w + 2},
                                     {y, rows - 1, x, cols - 1},
                                     {rows - 1 - y, rows - 1, cols - 1 - x, cols - 1}};
                for (const rect& r : cuts) {
                    image_info image;
                    // failures is incremented only on a mismatch, and the first four are reported
                    // one by one. The rest are only counted, and the check after the loops still
                    // fails for them.
                    if (read_cut(path, r, &image) != cut_of(full, r, invert) && ++failures < 5)
                        ADD_FAILURE() << "rows " << r.first_row << "-" << r.last_row << ", columns "
                                      << r.first_col << "-" << r.last_col;
                }
            }
        EXPECT_EQ(failures, 0);
    }
}

// Format, depth and tuple type are derived from the number of components. The 21 x 13 size is no
// multiple of 8 or 16, so a size rounded up to whole blocks would be noticed.
TEST(JpegRead, TheViewFollowsTheComponents)
{
    const struct {
        coding c;
        int format, depth;
        const char* tupltype;
    } views[] = {{{"gray", 1, 1, 1}, RPGM_FORMAT, 1, ""},
                 {{"420", 3, 2, 2}, RPPM_FORMAT, 3, ""},
                 {{"cmyk", 4, 1, 1}, PAM_FORMAT, 4, "CMYK"}};
    for (const auto& v : views) {
        SCOPED_TRACE(v.c.name);
        const std::string path = scratch_file("view.jpg", encode(v.c, 21, 13));
        image_info image;
        // The pixels are dropped; the call is made for what it leaves in image.
        read_cut(path, {0, 12, 0, 20}, &image);
        EXPECT_EQ(image.cols, 21);
        EXPECT_EQ(image.rows, 13);
        EXPECT_EQ(image.format, v.format);
        EXPECT_EQ(image.depth, v.depth);
        EXPECT_EQ(image.tupltype, v.tupltype);
        EXPECT_EQ(image.maxval, 255u);
    }
}

// CMYK without an Adobe marker is as libjpeg stores it; with one, every
// sample is 255 minus what libjpeg gives.
TEST(JpegRead, AdobeCmykIsInvertedBackPlainCmykIsNot)
{
    for (bool adobe : {false, true}) {
        const coding c{"cmyk", 4, 1, 1, false, 0, false, adobe};
        const std::string bytes = encode(c, 19, 11);
        const whole full = reference(bytes);
        image_info image;
        const rect all{0, 10, 0, 18};
        EXPECT_EQ(read_cut(scratch_file("cmyk.jpg", bytes), all, &image), cut_of(full, all, adobe));
        EXPECT_EQ(image.jpeg.adobe, adobe);
    }
}

// ---- a stream of several JPEGs ----

TEST(JpegRead, ConcatenatedImagesAreReadOneAfterAnother)
{
    // The kinds differ in components, sampling, coding and restarts, so state carried over from
    // one image to the next would show in the pixels.
    const coding kinds[] = {
        {"420", 3, 2, 2}, {"gray-progressive", 1, 1, 1, true}, {"422-restart", 3, 2, 1, false, 1}};
    std::string bytes;
    std::vector<whole> wholes;
    for (const coding& c : kinds) {
        const std::string one = encode(c, 37, 29);
        wholes.push_back(reference(one));
        bytes += one;
    }
    const std::string path = scratch_file("stream.jpg", bytes);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "a pipe" : "a file");
        int fds[2] = {-1, -1};
        pid_t writer = -1;
        if (piped) {
            ASSERT_EQ(pipe(fds), 0);
            // The writer is a process of its own because a pipe holds a limited amount: a larger
            // write blocks until the parent reads, which one process couldn't do for itself.
            writer = fork();
            if (writer == 0) {
                close(fds[0]);
                const bool whole_written =
                    write(fds[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
                // _exit skips the exit handlers and the stdio buffers inherited from the test
                // process, which would otherwise run or be flushed twice.
                _exit(whole_written ? 0 : 4);
            }
            // As long as the parent holds a write end, the pipe has no end of file, and the check
            // for -1 after the last image would wait forever.
            close(fds[1]);
        }
        pm_stream* s = open_as(piped ? "/dev/fd/" + std::to_string(fds[0]) : path, "stream.jpg");
        for (std::size_t i = 0; i < wholes.size(); ++i) {
            SCOPED_TRACE(i);
            image_info image;
            // One stream serves the three images, so each start depends on the previous
            // jpeg_read_end having left it at the next SOI.
            jpeg_reading* r = jpeg_read_start(s, &image, false);
            // The first image is cut at its top, the second not read at
            // all, the third whole.
            const rect c = i == 0 ? rect{0, 3, 5, 30} : rect{0, 28, 0, 36};
            if (i == 1) {
                // No plan was made and no row read, so the end has to pass over the image's whole
                // data by itself.
                jpeg_read_end(r);
                continue;
            }
            EXPECT_EQ(cut_of(r, c, image.depth), cut_of(wholes[i], c, false));
            // For the first image only rows 0 to 3 of 29 were asked for; the end consumes the
            // rest.
            jpeg_read_end(r);
        }
        // Nothing may be left after the third image, nor may any of its bytes remain unread.
        EXPECT_EQ(pm_getc(s), -1);
        pm_close(s);
        if (piped)
            waitpid(writer, nullptr, 0);
    }
}

// ---- truncated and malformed files ----

// Reads the rectangle of the file as bad.jpg in a child, and the image to
// its end; returns the child's end.
child_result read_bad(const std::string& bytes, const rect& c)
{
    // The reading runs in a child because a failure ends the process with a message; the parent
    // then inspects the exit status and the text written to stderr.
    const std::string path = scratch_file("bad.jpg", bytes);
    return run_in_child([&] {
        image_info image;
        read_cut(path, c, &image);
    });
}

TEST(JpegMalformed, ACutAboveATruncationSucceedsOneBelowFailsNamingTheRow)
{
    SKIP_WITHOUT_FORK();
    const std::string bytes = encode({"420", 3, 2, 2}, 64, 256);
    // The image is 16 iMCU rows of 16 pixels with much the same detail throughout, so half the
    // bytes hold roughly the upper half. Rows 16 to 40 lie in iMCU rows 1 and 2, well above the
    // cut, and row 200 in iMCU row 12, well below it.
    const std::string cut = bytes.substr(0, bytes.size() / 2);
    const std::string path = scratch_file("trunc.jpg", cut);
    // The reference comes from the complete file, as the rows above the truncation have to match
    // it exactly.
    const whole full = reference(bytes);
    // Above: the rows come, the reading is freed without its end.
    pm_stream* s = open_as(path, "trunc.jpg");
    image_info image;
    jpeg_reading* r = jpeg_read_start(s, &image, false);
    const rect top{16, 40, 3, 50};
    EXPECT_EQ(cut_of(r, top, 3), cut_of(full, top, false));
    // jpeg_read_end would go on to the end of the image and fail on the missing data, as the
    // second rectangle below shows; freeing gives the reading up where it stands.
    jpeg_read_free(r);
    pm_close(s);
    // Below, and its end.
    for (const rect& c : {rect{200, 255, 0, 63}, rect{16, 40, 3, 50}}) {
        child_result res = read_bad(cut, c);
        EXPECT_EQ(res.status, 1);
        // Only the beginning is compared, since the row named depends on where the compressed data
        // happens to stop.
        EXPECT_EQ(res.err.rfind("boxcarve: 'bad.jpg' ends before the data of row ", 0), 0u)
            << res.err;
    }
    // A progressive one ends before its scans are read.
    const std::string progressive = encode({"420", 3, 2, 2, true}, 64, 256);
    // Each progressive scan refines the whole image, so even the top rows need the later scans,
    // and the rectangle that succeeded above fails here.
    child_result res = read_bad(progressive.substr(0, progressive.size() / 2), top);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "boxcarve: 'bad.jpg' ends before the data of its last scan.\n");
}

TEST(JpegMalformed, TruncatedAnywhereFailsCleanly)
{
    SKIP_WITHOUT_FORK();
    for (const coding& c : {coding{"420", 3, 2, 2}, coding{"420", 3, 2, 2, true}}) {
        const std::string bytes = encode(c, 40, 33);
        // The steps grow with the offset: every length from 0 to 8, then 10, 12, 14, 16, 19 and so
        // on. The headers are thus cut closely and the long data more sparsely. The longest piece
        // still lacks both bytes of the EOI marker.
        for (std::size_t at = 0; at < bytes.size() - 1; at += 1 + at / 8) {
            SCOPED_TRACE(at);
            child_result res = read_bad(bytes.substr(0, at), {0, 32, 0, 39});
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err.rfind("boxcarve: 'bad.jpg' ", 0), 0u) << res.err;
            // The first newline is also the last character, so the failure is told in exactly one
            // line.
            EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << res.err;
        }
    }
}

// The offset of the first marker m after the SOI.
std::size_t marker_at(const std::string& bytes, unsigned char m)
{
    // i stands on a segment's 0xFF byte, with the marker's code after it. The walk holds only
    // through the headers up to the SOS, as the coded data behind it isn't made of segments.
    for (std::size_t i = 2; i + 1 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i + 1]) == m)
            return i;
        // The length is big-endian and counts its own two bytes but not the marker's, hence the 2.
        // A segment at 2 with the length bytes 0 and 16 leads to 2 + 2 + 16 = 20.
        i += 2 + std::size_t(static_cast<unsigned char>(bytes[i + 2])) * 256 +
             static_cast<unsigned char>(bytes[i + 3]);
    }
    return std::string::npos;
}

TEST(JpegMalformed, BadHeadersAndDataFailNamingTheFile)
{
    SKIP_WITHOUT_FORK();
    const std::string good = encode({"420", 3, 2, 2}, 40, 33);
    const std::size_t sof = marker_at(good, 0xC0), sos = marker_at(good, 0xDA);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(sos, std::string::npos);
    std::string zero_height = good, long_sof = good, no_table = good, bad_data = good;
    // After the marker, the length and the precision byte, the height is at offsets 5 and 6 and
    // the width at 7 and 8.
    zero_height[sof + 5] = zero_height[sof + 6] = 0;
    // Three components make the length 8 + 3 * 3 = 17; 20 no longer agrees with the component
    // count.
    long_sof[sof + 3] = static_cast<char>(long_sof[sof + 3] + 3);
    no_table[sos + 6] = 0x33; // the first component's tables: 3, never defined
    // The SOS of three components takes 14 bytes, so the damage begins 6 bytes into the coded
    // data. The last two bytes are spared to keep the EOI.
    for (std::size_t i = sos + 20; i < bad_data.size() - 2; i += 7)
        bad_data[i] = static_cast<char>(0xFF); // markers where the data should be
    const struct {
        const char* name;
        const std::string& bytes;
        const char* says;
    } cases[] = {
        {"height 0", zero_height, "Empty JPEG image (DNL not supported)"},
        {"long SOF", long_sof, "Bogus marker length"},
        {"undefined table", no_table, "Huffman table 0x03 was not defined"},
        {"markers in the data", bad_data, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_result res = read_bad(c.bytes, {0, 32, 0, 39});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err.rfind("boxcarve: 'bad.jpg' ", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(c.says), std::string::npos) << res.err;
        EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << res.err;
    }
}

// A progressive CMYK image of 65500 x 65500 pixels: 34 GB of coefficients
// for a cut of its last row, refused before any is read, naming them; a
// cut higher up needs those of the rows down to three iMCU rows below it.
TEST(JpegRefusal, CoefficientsBeyondTheMachinesMemoryNameTheirBytes)
{
    SKIP_WITHOUT_FORK();
    // Only the header's size has to be huge: a 16 x 16 file is written and its dimensions are
    // patched, as the refusal comes before the data is read.
    std::string bytes = encode({"cmyk", 4, 1, 1, true}, 16, 16);
    const std::size_t sof = marker_at(bytes, 0xC2);
    ASSERT_NE(sof, std::string::npos);
    // 0xFFDC is 65500, for the height and the width alike.
    bytes[sof + 5] = bytes[sof + 7] = static_cast<char>(0xFF);
    bytes[sof + 6] = bytes[sof + 8] = static_cast<char>(0xDC);
    const struct {
        int row;
        // 65500 pixels are 8188 block rows, the last one partial. Row 65499 is in block row 8187,
        // and three more would pass the end, so the whole image is needed. Row 65000 is in block
        // row 8125: 8126 rows down to it and three below make 8129.
        std::uint64_t block_rows;
        const char* of;
    } cases[] = {
        {65499, 8188, "the whole image"},
        {65000, 65000 / 8 + 4, "its rows down to the cut's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Blocks across times block rows times 128 bytes, for 64 coefficients of two bytes, times
        // four components. For the first case this is 8188 * 8188 * 512 = 34326192128.
        const std::uint64_t needs = std::uint64_t(8188) * c.block_rows * 128 * 4;
        // With that much memory the decoding wouldn't be refused. The skip leaves the whole test,
        // not just this case.
        if (pm_physical_memory() >= needs)
            GTEST_SKIP() << "the machine has more than " << needs << " bytes";
        child_result res = read_bad(bytes, {c.row, c.row, 0, 0});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "boxcarve: 'bad.jpg' is a progressive JPEG, whose decoding needs " +
                               std::to_string(needs) + " bytes for the coefficients of " + c.of +
                               ", more than can be had.\n");
    }
}

// ---- the corpus ----

std::string corpus_dir()
{
    const char* dir = std::getenv("BOXCARVE_CORPUS_JPEG");
    // A null pointer can't become a std::string, so an unset variable is returned as an empty one,
    // which both corpus tests take as a reason to skip.
    return dir ? dir : "";
}

TEST(JpegCorpus, EveryValidFileDecodesToTheManifest)
{
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_JPEG is not set";
    const std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        if (m.expect != "valid")
            continue;
        SCOPED_TRACE(m.file);
        image_info image;
        // The rectangle comes from the manifest rather than the file, and the checks below then
        // hold the file's own size against it.
        const int w = std::stoi(m.width), h = std::stoi(m.height);
        const std::vector<unsigned char> bytes =
            read_cut(dir + "/" + m.file, {0, h - 1, 0, w - 1}, &image);
        EXPECT_EQ(image.cols, w);
        EXPECT_EQ(image.rows, h);
        // Each byte is widened to 32 bits because samples_digest takes samples, not bytes.
        EXPECT_EQ(samples_digest(std::vector<std::uint32_t>(bytes.begin(), bytes.end())), m.digest);
    }
}

TEST(JpegCorpus, EveryInvalidFileFailsNamingIt)
{
    SKIP_WITHOUT_FORK();
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_JPEG is not set";
    for (const manifest_row& m : read_manifest(dir + "/MANIFEST.tsv")) {
        if (m.expect == "valid")
            continue;
        SCOPED_TRACE(m.file);
        // read_bad isn't used here because the file already exists and its size is known only from
        // its header. The rectangle is therefore built from image after the start, if the reading
        // gets that far.
        child_result res = run_in_child([&] {
            pm_stream* s = open_as(dir + "/" + m.file, m.file);
            image_info image;
            jpeg_reading* r = jpeg_read_start(s, &image, false);
            // Every row is read and the image then ended, so that damage anywhere in the data is
            // reached; the pixels themselves are dropped.
            cut_of(r, {0, image.rows - 1, 0, image.cols - 1}, image.depth);
            jpeg_read_end(r);
        });
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err.rfind("boxcarve: '" + m.file + "' ", 0), 0u) << res.err;
        EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << res.err;
    }
}

} // namespace
