// The six PNM variants through a whole-image cut: exact round trips, the
// layouts that readers must take, and the malformed files they must refuse.
#include <gtest/gtest.h>

#include <string>

#include "support/in_process.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// Each image is made from a seed, encoded and run through a cut with no arguments, so the output
// must equal the input byte for byte. The assertions end the test at the first mismatch, and their
// messages give the variant, size and maxval needed to repeat it.
TEST(RoundTrip, EveryVariantSizeAndMaxvalComesBackByteForByte)
{
    // The widths sit around the edges of packing. A P4 row of 7 pixels leaves one padding bit, 8
    // fill a byte exactly, and 9 need a second byte with seven padding bits. A P1 row of 71 digits
    // is one more than a plain line of 70 characters holds.
    const int sizes[][2] = {{1, 1}, {7, 3}, {8, 2}, {9, 5}, {17, 1}, {71, 3}, {300, 2}};
    // Raw samples take one byte up to maxval 255 and two from 256, so both sides of that step are
    // here, as are the smallest and largest maxvals the reader accepts.
    const std::uint32_t maxvals[] = {1, 3, 255, 256, 1000, 65535};
    // Serves both as the pattern's seed and as the count that picks the runs of the binary. It has
    // already gone up when it is tested, so the image made from seed 19 is the first to go through
    // the binary.
    std::uint32_t seed = 1;
    for (char magic : {'1', '2', '3', '4', '5', '6'})
        for (const auto& size : sizes)
            for (std::uint32_t maxval : maxvals) {
                test_image img = pattern_image(magic, size[0], size[1], maxval, seed++);
                std::string bytes = encode(img);
                // Cut in this process, but for every twentieth image, which
                // runs the binary.
                run_result r =
                    seed % 20 == 0 ? run_with_input({}, bytes) : cut_with_input({}, bytes);
                ASSERT_EQ(r.status, 0) << "P" << magic << " " << size[0] << "x" << size[1]
                                       << " maxval " << maxval << ": " << r.err;
                ASSERT_EQ(r.out, bytes)
                    << "P" << magic << " " << size[0] << "x" << size[1] << " maxval " << maxval;
                // Leaves the maxval loop only, so a bitmap runs once for each size, with maxval 1.
                if (img.bitmap())
                    break; // a bitmap has no maxval of its own
            }
}

// Bytes that a text stream changes (CR LF to LF) or stops at (0x1A ends a
// text file on Windows), as samples of every raw variant, through standard
// input and output and through a named file.
TEST(RoundTrip, LineEndAndEndOfFileBytesPassUnchanged)
{
    const std::string samples = "\x0d\x0a\x1a\x0a\x0d\x0d\x0a\x1a\x1a\x0a\x0d\x0a"s;
    // Every header here calls for exactly the 12 bytes of samples: 4 x 3, 6 x 2, 3 x 2 x 2 and 2 x
    // 2 x 3. The bitmap's width is a multiple of 8, so no bit is padding that the writer would
    // clear. A change to the samples' length needs new sizes here.
    const std::string images[] = {
        "P4\n32 3\n"s + samples,
        "P5\n6 2\n255\n"s + samples,
        "P5\n3 2\n65535\n"s + samples,
        "P6\n2 2\n255\n"s + samples,
    };
    for (const std::string& image : images) {
        // Failure messages show the header alone, which keeps the control bytes out of the test
        // log.
        std::string header = image.substr(0, image.size() - samples.size());
        run_result through_stdin = run_with_input({}, image);
        EXPECT_EQ(through_stdin.status, 0) << header << through_stdin.err;
        EXPECT_EQ(through_stdin.out, image) << header;
        // Only the input comes from a named file; the result is still read from standard output.
        run_result named = run_boxcarve({scratch_file("text-bytes.pnm", image)});
        EXPECT_EQ(named.status, 0) << header << named.err;
        EXPECT_EQ(named.out, image) << header;
    }
}

TEST(RoundTrip, PlainLinesStayWithinSeventyCharacters)
{
    for (char magic : {'1', '2', '3'}) {
        // A row of 500 samples cannot fit on one line in any plain variant, so the writer has to
        // break it.
        run_result r = run_with_input({}, encode(pattern_image(magic, 500, 3, 65535, 9)));
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t start = 0;
        for (std::size_t nl = r.out.find('\n'); nl != std::string::npos;
             nl = r.out.find('\n', start)) {
            // The difference leaves out the newline itself: for a first line of "P2\n", start is 0
            // and nl is 2, which gives a length of 2.
            EXPECT_LE(nl - start, 70u) << "P" << magic;
            start = nl + 1;
        }
    }
}

struct layout {
    const char* name;
    std::string input;
    std::string expected; // the canonical encoding of the same image
};

// Two cases turn on single bytes. In the last, CR alone ends the header, so the LF after it is the
// one sample, 10 of 15. In the padding case three columns use the top three bits, so 0xff comes
// back as 0xe0.
const layout layouts[] = {
    {"comments and blanks everywhere in the header",
     "P2 # a comment\r\n\t3#w\n# another\n2  \n#m\n255\n1 2 3\n4 5 6\n",
     "P2\n3 2\n255\n1 2 3\n4 5 6\n"},
    {"plain samples on lines of any length, a comment among them",
     "P2 3 2 255 1\n2\n\n3 # x\n4 5\t6", "P2\n3 2\n255\n1 2 3\n4 5 6\n"},
    {"plain bits without separators, CRLF line ends", "P1\r\n3 2\r\n010\r\n1 1\r\n0\r\n",
     "P1\n3 2\n010\n110\n"},
    {"leading zeros in plain samples", "P3 1 1 7 007 0 00", "P3\n1 1\n7\n7 0 0\n"},
    {"raw samples that look like white space and comments", std::string("P5 4 1 255\n \n#\t"),
     std::string("P5\n4 1\n255\n \n#\t")},
    {"trailing data after the image", "P5 2 1 255\nabXYZ", "P5\n2 1\n255\nab"},
    {"a bitmap's padding bits set", std::string("P4 3 1\n\xff", 8),
     std::string("P4\n3 1\n\xe0", 8)},
    {"CR as the single delimiter before raw samples", "P5 1 1 15\r\n", "P5\n1 1\n15\n\n"},
};

class Layout : public testing::TestWithParam<layout> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of layout;
// without it a failing case would be shown as raw bytes.
void PrintTo(const layout& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(Layout, ReadsAsTheSameImage)
{
    run_result r = run_with_input({}, GetParam().input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Reader, Layout, testing::ValuesIn(layouts));

struct malformed {
    // A string rather than a pointer, because one input holds zero bytes and its length must count
    // them.
    std::string input;
    std::string message; // after "boxcarve: "
    bool header_written; // a fault in the rows comes after the output header
};

// Rows and columns count from 0, and a column is a pixel, not a sample. In the P6 case of maxval
// 1000 each row takes 6 bytes, so 0x03e9, which is 1001, is the second sample of row 1, column 0.
// "P5 2 2" with three bytes fills row 0 and runs out in row 1.
const malformed malformed_inputs[] = {
    {"", "Cannot read standard input: it is empty.", false},
    {"P7 1 1 255\n",
     "The magic number P7 in the header of standard input is not on a line of its own.", false},
    {"GIF89a",
     "Cannot read standard input: it is not a PBM, PGM, PPM, PAM, PNG, TIFF or JPEG image "
     "(those begin with P1 to P7, or with PNG's, TIFF's or JPEG's signature).",
     false},
    {"P",
     "Cannot read standard input: it is not a PBM, PGM, PPM, PAM, PNG, TIFF or JPEG image "
     "(those begin with P1 to P7, or with PNG's, TIFF's or JPEG's signature).",
     false},
    {"P5", "The magic number P5 in the header of standard input is not followed by white space.",
     false},
    {"P61 1 255\n",
     "The magic number P6 in the header of standard input is not followed by white space.", false},
    {"P4\f1 1\n",
     "The magic number P4 in the header of standard input is not followed by white space.", false},
    {"P2 # only a comment", "The header of standard input ends before the width.", false},
    {"P2 3", "The header of standard input ends before the height.", false},
    {"P2 3 2\n", "The header of standard input ends before the maxval.", false},
    {"P2 x 2 255\n", "The width in the header of standard input is not a number.", false},
    {"P2 -3 2 255\n", "The width in the header of standard input is not a number.", false},
    {"P2 3 +2 255\n", "The height in the header of standard input is not a number.", false},
    {"P2 0 2 255\n",
     "The width in the header of standard input is 0; it must be from 1 to 2147483647.", false},
    {"P2 3 0 255\n",
     "The height in the header of standard input is 0; it must be from 1 to 2147483647.", false},
    {"P2 2147483648 1 255\n",
     "The width in the header of standard input is 2147483648; it must be from 1 to 2147483647.",
     false},
    {"P2 1 1 0\n", "The maxval in the header of standard input is 0; it must be from 1 to 65535.",
     false},
    {"P6 1 1 65536\n",
     "The maxval in the header of standard input is 65536; it must be from 1 to 65535.", false},
    {"P5 1 1 255", "The header of standard input ends after the maxval, before the image data.",
     false},
    {"P4 1 1", "The header of standard input ends after the height, before the image data.", false},
    {"P5 1 1 255#c\nx",
     "The maxval in the header of standard input is not followed by white space.", false},
    {"P5 2 2 255\nabc", "Unexpected end of file in row 1 of standard input.", true},
    {"P6 2 1 65535\n12345678901", "Unexpected end of file in row 0 of standard input.", true},
    {"P4 9 2\nab", "Unexpected end of file in row 1 of standard input.", true},
    {"P1 2 2 1 0 1", "Unexpected end of file in row 1 of standard input.", true},
    {"P3 1 2 9 1 2 3 4 5", "Unexpected end of file in row 1 of standard input.", true},
    {"P5 3 1 100\n\x01\x65\x02",
     "Sample value 101 in row 0, column 1 of standard input is above the maxval 100.", true},
    {"P6 1 2 1000\n\0\0\0\0\0\0\0\0\x03\xe9\0\0"s,
     "Sample value 1001 in row 1, column 0 of standard input is above the maxval 1000.", true},
    {"P2 2 1 9 9 10", "Sample value 10 in row 0, column 1 of standard input is above the maxval 9.",
     true},
    {"P2 1 1 65535 99999999999999999999",
     "Sample value 99999999999999999999 in row 0, column 0 of standard input is above the maxval "
     "65535.",
     true},
    {"P2 2 1 9 1 -2",
     "Unexpected character '-' in row 0 of standard input, where a sample value should be.", true},
    {"P3 1 1 9 1 2\x01",
     "Unexpected byte 0x01 in row 0 of standard input, where a sample value should be.", true},
    {"P1 3 1 0 2 1",
     "Unexpected character '2' in row 0 of standard input, where a 0 or 1 should be.", true},
};

class Malformed : public testing::TestWithParam<malformed> {};

// PrintToString escapes control bytes, so inputs such as 0x01 stay readable in the report.
void PrintTo(const malformed& c, std::ostream* os)
{
    *os << testing::PrintToString(c.input);
}

TEST_P(Malformed, FailsWithAMessageThatSaysWhere)
{
    const malformed& c = GetParam();
    run_result r = run_with_input({}, c.input);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a second line or a warning would fail the case
    // too.
    EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    // Where the header may already be out, standard output is not examined at all.
    if (!c.header_written) {
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, Malformed, testing::ValuesIn(malformed_inputs));

} // namespace
