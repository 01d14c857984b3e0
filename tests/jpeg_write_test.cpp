// The JPEG writer of decoded rows: for a table of colour spaces, sampling
// factors, odd sizes and qualities, its file is byte for byte what libjpeg
// itself encodes with the same settings, and libjpeg reads it back as the
// image it was given. Failures of the stream and of libjpeg name the file.
// A build without libjpeg refuses JPEG in its words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "jpeg_codec.h"
#include "streams.h"
#include "support/death_style.h"
#include "support/run_tool.h"

#ifdef BOXCARVE_JPEG
#include <jpeglib.h>
#endif

namespace {

#ifdef BOXCARVE_JPEG

struct write_case {
    const char* name;
    int cols;
    int rows;
    int components;
    int h_samp; // the first component's; the others' are 1 x 1
    int v_samp;
    int quality;
};

// Many sizes leave the last MCU partly filled: 37 x 23 with 2 x 2 sampling takes 3 x 2 MCUs, or 48
// x 32 pixels. The padding must then match libjpeg's too, as the files are compared byte for byte.
const write_case write_cases[] = {
    {"gray", 17, 9, 1, 1, 1, 50},
    {"gray-pixel", 1, 1, 1, 1, 1, 100},
    {"rgb-420", 37, 23, 3, 2, 2, 90},
    {"rgb-420-pixel", 1, 1, 3, 2, 2, 1},
    {"rgb-420-worst", 33, 17, 3, 2, 2, 1},
    {"rgb-444", 17, 9, 3, 1, 1, 100},
    {"rgb-422", 37, 23, 3, 2, 1, 50},
    // More than the stream's buffer holds: libjpeg is lent room again and again.
    {"rgb-444-large", 1001, 701, 3, 1, 1, 100},
    {"cmyk", 37, 23, 4, 1, 1, 90},
    {"cmyk-best", 9, 17, 4, 1, 1, 100},
    {"cmyk-worst", 17, 9, 4, 1, 1, 1},
};

jpeg_facts facts_of(const write_case& t)
{
    // All four entries are set to 1 first, so the factors are defined for any component count; the
    // case then overrides the first component's.
    jpeg_facts f;
    f.components = t.components;
    for (int c = 0; c < 4; ++c)
        f.h_samp[c] = f.v_samp[c] = 1;
    f.h_samp[0] = t.h_samp;
    f.v_samp[0] = t.v_samp;
    f.quality = t.quality;
    return f;
}

// Smooth gradients, a little noise on them, so that a good encoding
// decodes close to them and the entropy coder has work to do.
std::vector<unsigned char> image_of(const write_case& t)
{
    std::vector<unsigned char> samples;
    std::uint32_t seed = 7;
    for (int y = 0; y < t.rows; ++y)
        for (int x = 0; x < t.cols; ++x)
            for (int c = 0; c < t.components; ++c) {
                // The fixed seed and wrapping unsigned arithmetic give the same samples on each
                // run. The generator steps once per sample, so the loop order is part of the
                // result.
                seed = seed * 1103515245u + 12345u;
                // Values lie between 20 and 20 + 199 + 3 = 222, so the cast never wraps and adds
                // no false edges.
                samples.push_back(static_cast<unsigned char>(20 + (2 * x + 2 * y + 30 * c) % 200 +
                                                             (seed >> 16) % 4));
            }
    return samples;
}

std::size_t row_bytes(const write_case& t)
{
    return std::size_t(t.cols) * std::size_t(t.components);
}

std::string write_with_codec(const write_case& t, const std::vector<unsigned char>& samples)
{
    const std::string path = scratch_file(std::string(t.name) + ".jpg", "");
    pm_stream* out = pm_openw_fd(open(path.c_str(), O_WRONLY | O_TRUNC), "'out.jpg'");
    jpeg_writing* w = jpeg_write_start(out, t.cols, t.rows, facts_of(t));
    // Rows go in from top to bottom, exactly t.rows of them. The writer must be ended before the
    // stream is closed, and the stream closed before the file is read back.
    for (int y = 0; y < t.rows; ++y)
        jpeg_write_row(w, samples.data() + std::size_t(y) * row_bytes(t));
    jpeg_write_end(w);
    pm_close(out);
    return slurp(path);
}

// libjpeg's own encoding with the settings the writer is to use; CMYK
// handed to it in Adobe's inverted convention.
std::string write_with_libjpeg(const write_case& t, const std::vector<unsigned char>& samples)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &bytes, &size);
    c.image_width = JDIMENSION(t.cols);
    c.image_height = JDIMENSION(t.rows);
    c.input_components = t.components;
    c.in_color_space = t.components == 1 ? JCS_GRAYSCALE : t.components == 3 ? JCS_RGB : JCS_CMYK;
    // The defaults need the colour space and component count from above. They also choose sampling
    // factors of their own, 2 x 2 for the first component of a colour image, which is why the loop
    // below resets each to 1 before the case's factors go in.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, t.quality, TRUE);
    c.optimize_coding = FALSE;
    for (int k = 0; k < t.components; ++k)
        c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    c.comp_info[0].h_samp_factor = t.h_samp;
    c.comp_info[0].v_samp_factor = t.v_samp;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(row_bytes(t));
    for (int y = 0; y < t.rows; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            const unsigned char v = samples[std::size_t(y) * row.size() + i];
            // For four components a sample of 20 is handed over as 235. The codec gets the samples
            // as they are, so equal files show that it does this inversion itself.
            row[i] = static_cast<unsigned char>(t.components == 4 ? 255 - v : v);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string file(reinterpret_cast<char*>(bytes), size);
    // jpeg_mem_dest allocated this buffer, and destroying the compressor does not release it; the
    // bytes have been copied into the string by now.
    std::free(bytes);
    return file;
}

TEST(JpegWrite, EncodesAsLibjpegAndReadsBack)
{
    for (const write_case& t : write_cases) {
        SCOPED_TRACE(t.name);
        const std::vector<unsigned char> samples = image_of(t);
        const std::string file = write_with_codec(t, samples);
        // Equality is tested as a bool, so that a mismatch does not print two binary files.
        EXPECT_TRUE(file == write_with_libjpeg(t, samples)) << "other bytes than libjpeg's";

        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
        ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
        EXPECT_EQ(int(d.image_width), t.cols);
        EXPECT_EQ(int(d.image_height), t.rows);
        EXPECT_EQ(d.num_components, t.components);
        EXPECT_FALSE(d.progressive_mode);
        EXPECT_EQ(d.jpeg_color_space, t.components == 1   ? JCS_GRAYSCALE
                                      : t.components == 3 ? JCS_YCbCr
                                                          : JCS_CMYK);
        // By libjpeg's convention gray and YCbCr files carry a JFIF marker and CMYK files an Adobe
        // one; the latter goes with the inverted samples.
        EXPECT_EQ(bool(d.saw_JFIF_marker), t.components != 4);
        EXPECT_EQ(bool(d.saw_Adobe_marker), t.components == 4);
        for (int k = 0; k < t.components; ++k) {
            EXPECT_EQ(d.comp_info[k].h_samp_factor, k ? 1 : t.h_samp) << "component " << k;
            EXPECT_EQ(d.comp_info[k].v_samp_factor, k ? 1 : t.v_samp) << "component " << k;
        }
        // The output space must be chosen after the header is read and before decompression
        // starts. YCbCr is turned back to RGB for comparison with the input; gray and CMYK stay as
        // stored.
        d.out_color_space = d.jpeg_color_space == JCS_YCbCr ? JCS_RGB : d.jpeg_color_space;
        jpeg_start_decompress(&d);
        std::vector<unsigned char> row(row_bytes(t));
        double off = 0;
        for (int y = 0; y < t.rows; ++y) {
            JSAMPROW p = row.data();
            jpeg_read_scanlines(&d, &p, 1);
            for (std::size_t i = 0; i < row.size(); ++i) {
                // CMYK comes back inverted, so it is turned round again: a stored 235 counts as
                // 20. The differences add up to a mean error per sample, checked only from quality
                // 90 up, as lower qualities may stray much further.
                const int got = t.components == 4 ? 255 - row[i] : row[i];
                off += std::abs(got - samples[std::size_t(y) * row.size() + i]);
            }
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        if (t.quality >= 90) {
            EXPECT_LT(off / double(samples.size()), 3.0) << "decodes far from the image";
        }
    }
}

// ---- failures ----

void write_gray(pm_stream* out, int cols, int rows, int rows_given, const jpeg_facts& facts)
{
    // The row holds one sample per pixel, enough for gray only. The case with three components
    // must therefore pass 0 for rows_given, so that the row is never read.
    const std::vector<unsigned char> row(std::size_t(cols), 128);
    jpeg_writing* w = jpeg_write_start(out, cols, rows, facts);
    for (int y = 0; y < rows_given; ++y)
        jpeg_write_row(w, row.data());
    jpeg_write_end(w);
    pm_close(out);
}

pm_stream* open_null(const char* name)
{
    // /dev/null accepts whatever is written, so a failure on such a stream comes from the
    // encoding, not from the output.
    return pm_openw_fd(open("/dev/null", O_WRONLY), name);
}

TEST(JpegWriteDeath, FailuresNameTheFile)
{
    use_death_test_style();
    jpeg_facts gray;
    gray.components = 1;
    gray.h_samp[0] = gray.v_samp[0] = 1;
    gray.quality = 100;
    // /dev/full opens normally but refuses writes with "No space left on device", which tests the
    // stream's own message. The expected texts are regular expressions, hence the escaped full
    // stops.
    EXPECT_EXIT(
        write_gray(pm_openw_fd(open("/dev/full", O_WRONLY), "'full.jpg'"), 500, 500, 500, gray),
        testing::ExitedWithCode(1), "Cannot write to 'full.jpg': No space left on device\\.");
    // Nineteen of the twenty announced rows are given; libjpeg notices the shortfall only when the
    // image is ended.
    EXPECT_EXIT(write_gray(open_null("'few.jpg'"), 20, 20, 19, gray), testing::ExitedWithCode(1),
                "Cannot write the JPEG image 'few.jpg': Application transferred too few "
                "scanlines\\.");
    EXPECT_EXIT(write_gray(open_null("'wide.jpg'"), 70000, 2, 2, gray), testing::ExitedWithCode(1),
                "Cannot write the JPEG image 'wide.jpg': Maximum supported image dimension is "
                "65500 pixels\\.");
    jpeg_facts sampled = gray;
    sampled.components = 3;
    // Each factor is within JPEG's limit of 4, but 3 x 4 puts 12 blocks of the first component
    // into one MCU, and an interleaved scan allows 10 in total.
    sampled.h_samp[0] = 3, sampled.v_samp[0] = 4;
    EXPECT_EXIT(write_gray(open_null("'sampled.jpg'"), 20, 20, 0, sampled),
                testing::ExitedWithCode(1),
                "Cannot write the JPEG image 'sampled.jpg': Sampling factors too large for "
                "interleaved scan\\.");
}

#else

TEST(JpegAbsentDeath, JpegIsToldAndRefused)
{
    use_death_test_style();
    // The two arrays differ only in the third byte, so the signature check has to look at all
    // three and not just at the leading FF D8.
    const unsigned char jpeg[3] = {0xFF, 0xD8, 0xFF}, other[3] = {0xFF, 0xD8, 0x00};
    EXPECT_TRUE(jpeg_signature_at(jpeg));
    EXPECT_FALSE(jpeg_signature_at(other));
    // The stream has a name but no file behind it: the refusal must come before anything is read
    // and needs only the name for its message.
    pm_stream in;
    in.name = "'x.jpg'";
    image_info image;
    EXPECT_EXIT(jpeg_read_start(&in, &image, false), testing::ExitedWithCode(1),
                "'x\\.jpg' is a JPEG image, but this build of boxcarve reads and writes no JPEG: "
                "it was built without libjpeg\\.");
    EXPECT_EXIT(jpeg_check_writable("'cut.jpg'"), testing::ExitedWithCode(1),
                "'cut\\.jpg' is to be a JPEG image, but this build of boxcarve reads and writes no "
                "JPEG: it was built without libjpeg\\.");
}

#endif

} // namespace
