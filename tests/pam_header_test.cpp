// PAM headers: the layouts the reader takes, the exact refusals, and write-then-read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "pam_header.h"
#include "platform.h"
#include "support/death_style.h"
#include "support/exact_message.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// The bytes in a file opened for reading, named 'f.pam' in messages, with
// the magic "P7" already consumed as the caller of pam_read_header does.
pm_stream* open_after_magic(const std::string& bytes)
{
    // The counter gives each call in a process a path of its own, so a stream still open from an
    // earlier call does not have its file rewritten.
    static int serial = 0;
    std::string path = scratch_file("header-" + std::to_string(++serial) + ".pam", bytes);
    pm_stream* s = pm_openr(path.c_str());
    // The scratch path differs from call to call, so a fixed name is what lets the tables spell
    // out whole messages.
    s->name = "'f.pam'";
    int p = pm_getc(s);
    int seven = pm_getc(s);
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // pointer, so a wrong magic is recorded and the stream is handed back anyway.
    EXPECT_TRUE(p == 'P' && seven == '7') << "the input does not begin with P7";
    return s;
}

// Reads until pm_getc gives a negative value. NUL, CR and bytes above 127 come back as
// non-negative numbers and are kept, so binary rasters compare byte for byte. The stream is left
// open for the caller to close.
std::string rest_of(pm_stream* s)
{
    std::string rest;
    for (int c = pm_getc(s); c >= 0; c = pm_getc(s))
        rest += char(c);
    return rest;
}

// The expected fields are kept flat: g++ 12 warns wrongly of an
// uninitialized string when a pam_header sits inside a static table.
struct good_header {
    const char* name;
    // The whole file including the magic, held as a std::string because some rows contain NUL
    // bytes.
    std::string input;
    int cols, rows, depth;
    std::uint32_t maxval;
    const char* tupltype;
    std::string raster; // what follows the header, up to the end of the file
};

// Has to be defined ahead of the table below. Objects in one source file are initialised in the
// order of their definitions, and the table's rows append to this string while they are being
// built.
const std::string canonical_fields = "WIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n";

// Literals with a NUL inside need the s suffix, or the string would stop at that byte. Only one
// line end after ENDHDR belongs to the header, so in the CR LF row the second pair is raster. The
// joined type "GRAYSCALE EXTRA  words" is an unknown type as a whole, which is why it passes with
// depth 3 where plain GRAYSCALE needs depth 1.
const good_header good_headers[] = {
    {"the canonical layout", "P7\n" + canonical_fields + "TUPLTYPE RGB\nENDHDR\nxyz", 3, 2, 3, 255,
     "RGB", "xyz"},
    {"comments after the magic and before ENDHDR",
     "P7\n# first\n#\n" + canonical_fields + "TUPLTYPE RGB\n# last\nENDHDR\n\x01\x02"s, 3, 2, 3,
     255, "RGB", "\x01\x02"},
    {"the fields in another order, the tuple type among them",
     "P7\nMAXVAL 7\nTUPLTYPE GRAYSCALE_ALPHA\nHEIGHT 5\nDEPTH 2\nWIDTH 4\nENDHDR\n", 4, 5, 2, 7,
     "GRAYSCALE_ALPHA", ""},
    {"several TUPLTYPE lines joined in order, inner blanks kept, outer ones dropped",
     "P7\nTUPLTYPE GRAYSCALE\n" + canonical_fields + "TUPLTYPE \t EXTRA  words \t\nENDHDR\n", 3, 2,
     3, 255, "GRAYSCALE EXTRA  words", ""},
    {"TUPLTYPE lines with no text add nothing",
     "P7\nTUPLTYPE\nTUPLTYPE   \n" + canonical_fields + "TUPLTYPE RGB\nTUPLTYPE \nENDHDR\n", 3, 2,
     3, 255, "RGB", ""},
    {"CR LF line ends, and a raster that begins like a line end",
     "P7\r\nWIDTH 2\r\nHEIGHT 1\r\nDEPTH 1\r\nMAXVAL 255\r\nTUPLTYPE GRAYSCALE\r\nENDHDR\r\n\r\n",
     2, 1, 1, 255, "GRAYSCALE", "\r\n"},
    {"a comment holding CR and NUL bytes runs on to its LF",
     "P7\nWIDTH 4\n# with \r\0 and \r more\nHEIGHT 4\nDEPTH 1\nMAXVAL 1\nTUPLTYPE "
     "BLACKANDWHITE\nENDHDR\n\x01"s,
     4, 4, 1, 1, "BLACKANDWHITE", "\x01"},
    {"blank lines and blanks around every field",
     "P7 \t\n\n  WIDTH\t4  \n\t\n HEIGHT  1\r\n  # indented comment\nDEPTH 1\nMAXVAL 9 \n\n "
     "ENDHDR \t\r\nz",
     4, 1, 1, 9, "", "z"},
    {"leading zeros", "P7\nWIDTH 007\nHEIGHT 01\nDEPTH 0002\nMAXVAL 00065535\nENDHDR\n", 7, 1, 2,
     65535, "", ""},
    {"the largest fields",
     "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 64\nMAXVAL 65535\nENDHDR\n", 2147483647,
     2147483647, 64, 65535, "", ""},
    {"an unknown tuple type, kept as written and with any depth",
     "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 3\nTUPLTYPE CMYK_ALPHA\nENDHDR\n", 1, 1, 5, 3,
     "CMYK_ALPHA", ""},
    {"tuple type names are case-sensitive, so a lower-case one is unknown",
     "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 3\nTUPLTYPE rgb\nENDHDR\n", 1, 1, 1, 3, "rgb", ""},
    {"a bitmap with alpha",
     "P7\nWIDTH 9\nHEIGHT 7\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n", 9, 7, 2, 1,
     "BLACKANDWHITE_ALPHA", ""},
    {"RGB with alpha at 16 bits",
     "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n12345678", 1, 1, 4,
     65535, "RGB_ALPHA", "12345678"},
    {"a gray map with maxval 1",
     "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nENDHDR\n", 1, 1, 1, 1,
     "GRAYSCALE", ""},
    {"a raster that looks like header lines", "P7\n" + canonical_fields + "ENDHDR\nENDHDR\n# x\n",
     3, 2, 3, 255, "", "ENDHDR\n# x\n"},
};

class GoodHeader : public testing::TestWithParam<good_header> {};

// Shows the row's description in place of the raw bytes of the struct.
void PrintTo(const good_header& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(GoodHeader, ReadsTheFieldsAndStopsAtTheRaster)
{
    const good_header& c = GetParam();
    pm_stream* s = open_after_magic(c.input);
    pam_header h;
    // Old text in the field must be replaced, not appended to. The rows without a TUPLTYPE line
    // expect an empty string and would show it if the reader left the field alone.
    h.tupltype = "left over";
    pam_read_header(s, &h);
    EXPECT_EQ(h.cols, c.cols);
    EXPECT_EQ(h.rows, c.rows);
    EXPECT_EQ(h.depth, c.depth);
    EXPECT_EQ(h.maxval, c.maxval);
    EXPECT_EQ(h.tupltype, c.tupltype);
    // Reading the header must leave the stream's row at 0, where the raster begins.
    EXPECT_EQ(s->row, 0);
    // Whatever is left must equal the raster exactly: a reader that took one byte too many or too
    // few would fail here even with all fields right.
    EXPECT_EQ(rest_of(s), c.raster);
    pm_close(s);
}

INSTANTIATE_TEST_SUITE_P(PamHeader, GoodHeader, testing::ValuesIn(good_headers));

struct bad_header {
    // Starts with P7 like the good inputs, since open_after_magic consumes those two bytes before
    // the reader sees the rest.
    std::string input;
    std::string message; // after "boxcarve: "
};

// Fields that make a good header with a tuple type of the caller's choice.
const std::string fields_1x1_depth1 = "WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\n";

// Many rows stop right after the bad line, so the reader must refuse a bad number, a repeated
// field or an unknown line as it meets it. What depends on the whole header comes at ENDHDR:
// missing fields, where DEPTH is named before MAXVAL if both are absent, and a tuple type that
// does not fit the depth or maxval, since the fields may come in any order. Quoted text is cut at
// 40 bytes: 41 letters give 40 and three dots, exactly 40 are shown whole. Unprintable bytes
// appear as \x and two upper-case hex digits.
const bad_header bad_headers[] = {
    {"P7", "The header of 'f.pam' ends before ENDHDR."},
    {"P7\n", "The header of 'f.pam' ends before ENDHDR."},
    {"P7\n#P7\n#0 *0 10\n", "The header of 'f.pam' ends before ENDHDR."},
    {"P7\nWIDTH 3", "The header of 'f.pam' ends before ENDHDR."},
    {"P7\n" + fields_1x1_depth1 + "ENDHD",
     "The header of 'f.pam' has an unknown line 'ENDHD'; a PAM header holds WIDTH, HEIGHT, "
     "DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\n" + fields_1x1_depth1 + "ENDHDR",
     "The header of 'f.pam' ends at ENDHDR without a line end, before the image data."},
    {"P7\n" + fields_1x1_depth1 + "ENDHDR \r",
     "The header of 'f.pam' ends at ENDHDR without a line end, before the image data."},
    {"P7\n" + fields_1x1_depth1 + "ENDHDR x\n",
     "The ENDHDR line in the header of 'f.pam' has more after ENDHDR."},
    {"P7\n" + fields_1x1_depth1 + "ENDHDR\rx",
     "The ENDHDR line in the header of 'f.pam' has more after ENDHDR."},
    {"P7WIDTH 1\n", "The magic number P7 in the header of 'f.pam' is not followed by white space."},
    {"P7#c\n", "The magic number P7 in the header of 'f.pam' is not followed by white space."},
    {"P7 WIDTH 1\n", "The magic number P7 in the header of 'f.pam' is not on a line of its own."},
    {"P7\rWIDTH 1\n", "The magic number P7 in the header of 'f.pam' is not on a line of its own."},
    {"P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n", "The header of 'f.pam' has no WIDTH line."},
    {"P7\nWIDTH 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n", "The header of 'f.pam' has no HEIGHT line."},
    {"P7\nWIDTH 1\nHEIGHT 1\nTUPLTYPE GRAYSCALE\nENDHDR\nH\n",
     "The header of 'f.pam' has no DEPTH line."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n", "The header of 'f.pam' has no MAXVAL line."},
    {"P7\nWIDTH 1\nHEIGHT 1\nWIDTH 1\n", "The header of 'f.pam' has a second WIDTH line."},
    {"P7\n" + fields_1x1_depth1 + "MAXVAL 1\n", "The header of 'f.pam' has a second MAXVAL line."},
    {"P7\n" + fields_1x1_depth1 + "GARBAGE\nENDHDR\n",
     "The header of 'f.pam' has an unknown line 'GARBAGE'; a PAM header holds WIDTH, HEIGHT, "
     "DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\nwidth 1\n", "The header of 'f.pam' has an unknown line 'width'; a PAM header holds "
                      "WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\nWIDTH3\n", "The header of 'f.pam' has an unknown line 'WIDTH3'; a PAM header holds "
                     "WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\nTUPLTYPES RGB\n",
     "The header of 'f.pam' has an unknown line 'TUPLTYPES'; a PAM header holds WIDTH, HEIGHT, "
     "DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\n" + fields_1x1_depth1 + "ENDHDR\0\n"s,
     "The header of 'f.pam' has an unknown line 'ENDHDR\\x00'; a PAM header holds WIDTH, "
     "HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\n\x89PNG\x1a\n",
     "The header of 'f.pam' has an unknown line '\\x89PNG\\x1A'; a PAM header holds WIDTH, "
     "HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\n" + std::string(41, 'A') + " 1\n",
     "The header of 'f.pam' has an unknown line '" + std::string(40, 'A') +
         "...'; a PAM header holds WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\n" + std::string(40, 'A') + "\n",
     "The header of 'f.pam' has an unknown line '" + std::string(40, 'A') +
         "'; a PAM header holds WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"P7\nWIDTH\n", "The WIDTH line in the header of 'f.pam' has no number."},
    {"P7\nHEIGHT \t\r\n", "The HEIGHT line in the header of 'f.pam' has no number."},
    {"P7\nWIDTH x\n", "The width in the header of 'f.pam' is not a number."},
    {"P7\nWIDTH -1\n", "The width in the header of 'f.pam' is not a number."},
    {"P7\nDEPTH +1\n", "The depth in the header of 'f.pam' is not a number."},
    {"P7\nWIDTH 0\n", "The width in the header of 'f.pam' is 0; it must be from 1 to 2147483647."},
    {"P7\nWIDTH 2147483648\n",
     "The width in the header of 'f.pam' is 2147483648; it must be from 1 to 2147483647."},
    {"P7\nHEIGHT 000\n",
     "The height in the header of 'f.pam' is 000; it must be from 1 to 2147483647."},
    {"P7\nHEIGHT " + std::string(45, '9') + "\n", "The height in the header of 'f.pam' is " +
                                                      std::string(40, '9') +
                                                      "...; it must be from 1 to 2147483647."},
    {"P7\nDEPTH 0\n", "The depth in the header of 'f.pam' is 0; it must be from 1 to 64."},
    {"P7\nDEPTH 65\n",
     "The depth in the header of 'f.pam' is 65; boxcarve reads at most 64 planes."},
    {"P7\nMAXVAL 0\n", "The maxval in the header of 'f.pam' is 0; it must be from 1 to 65535."},
    {"P7\nMAXVAL 65536\n",
     "The maxval in the header of 'f.pam' is 65536; it must be from 1 to 65535."},
    {"P7\nWIDTH 3 4\n", "The WIDTH line in the header of 'f.pam' has more after the number 3."},
    {"P7\nWIDTH 3x\n", "The WIDTH line in the header of 'f.pam' has more after the number 3."},
    {"P7\nMAXVAL 255 # why\n",
     "The MAXVAL line in the header of 'f.pam' has more after the number 255."},
    {"P7\nDEPTH 1\0\n"s, "The DEPTH line in the header of 'f.pam' has more after the number 1."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
     "The tuple type RGB_ALPHA in the header of 'f.pam' needs a depth of 4, but the depth is 1."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 1\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
     "The tuple type RGB_ALPHA in the header of 'f.pam' needs a depth of 4, but the depth is 3."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 1\nTUPLTYPE RGB\nENDHDR\n",
     "The tuple type RGB in the header of 'f.pam' needs a depth of 3, but the depth is 4."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE GRAYSCALE\nENDHDR\n",
     "The tuple type GRAYSCALE in the header of 'f.pam' needs a depth of 1, but the depth is 2."},
    {"P7\n" + fields_1x1_depth1 + "TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
     "The tuple type GRAYSCALE_ALPHA in the header of 'f.pam' needs a depth of 2, but the depth "
     "is 1."},
    {"P7\n" + fields_1x1_depth1 + "TUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n",
     "The tuple type BLACKANDWHITE_ALPHA in the header of 'f.pam' needs a depth of 2, but the "
     "depth is 1."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
     "The tuple type BLACKANDWHITE in the header of 'f.pam' needs a maxval of 1, but the maxval "
     "is 255."},
    {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 2\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n",
     "The tuple type BLACKANDWHITE_ALPHA in the header of 'f.pam' needs a maxval of 1, but the "
     "maxval is 2."},
    {"P7\nTUPLTYPE " + std::string(5000, 'A') + "\n",
     "The TUPLTYPE lines in the header of 'f.pam' hold more than 4096 bytes."},
};

class BadHeader : public testing::TestWithParam<bad_header> {};

// PrintToString escapes line ends and control bytes, so a case stays on one line. The cut at 80
// bytes is for inputs such as the one with 5000 letters.
void PrintTo(const bad_header& c, std::ostream* os)
{
    *os << testing::PrintToString(c.input.substr(0, 80));
}

TEST_P(BadHeader, IsRefusedWithAMessageNamingTheFieldAndTheFile)
{
    // Has to come before EXPECT_EXIT, which starts its child in the style set at that moment.
    use_death_test_style();
    const bad_header& c = GetParam();
    // A refusal ends the process, so the reader runs in a child and the parent checks its exit
    // code and error output. If pam_read_header returned instead, the statement would finish
    // without exiting and the test would fail. The stream needs no close, because the child ends
    // while it is open.
    EXPECT_EXIT(
        {
            pam_header h;
            pam_read_header(open_after_magic(c.input), &h);
        },
        testing::ExitedWithCode(1), exact_message(c.message));
}

INSTANTIATE_TEST_SUITE_P(PamHeader, BadHeader, testing::ValuesIn(bad_headers));

// The tuple type limit counts the joined text: 4096 bytes pass, one more
// does not, however the lines divide them.
TEST(PamHeader, TupleTypesUpToTheLimitPass)
{
    use_death_test_style();
    const std::string fields = "P7\n" + fields_1x1_depth1;
    // Sized so that two lines meet the limit exactly: 2047 letters and an X make 2048, the blank
    // that joins the lines makes 2049, and 2047 more make 4096.
    const std::string half(2047, 'T');
    for (const std::string& lines : {"TUPLTYPE " + std::string(4096, 'T') + "\n",
                                     "TUPLTYPE " + half + "X\nTUPLTYPE " + half + "\n"}) {
        // ENDHDR follows the lines, so the whole header is accepted and not just the TUPLTYPE
        // lines.
        pm_stream* s = open_after_magic(fields + lines + "ENDHDR\n");
        pam_header h;
        pam_read_header(s, &h);
        EXPECT_EQ(h.tupltype.size(), 4096u);
        pm_close(s);
    }
    // One letter more on the first line gives 2049 + 1 + 2047 = 4097. Neither line is near the
    // limit alone, so this fails only if the joined length is what is counted, with the blank
    // between them.
    EXPECT_EXIT(
        {
            pam_header h;
            pam_read_header(open_after_magic(fields + "TUPLTYPE " + half + "XY\nTUPLTYPE " + half +
                                             "\nENDHDR\n"),
                            &h);
        },
        testing::ExitedWithCode(1),
        exact_message("The TUPLTYPE lines in the header of 'f.pam' hold more than 4096 bytes."));
}

// An output stream on a new file, put together field by field as the
// stream layer does for its own files, since it opens none for writing.
pm_stream* open_output(const std::string& path)
{
    // The caller takes over the stream and must pass it to pm_close before reading the file back.
    auto* s = new pm_stream;
    // The callers use one path again for each case, so O_TRUNC is needed to keep the end of a
    // longer earlier header out of the comparison.
    s->fd = pm_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(s->fd, 0) << path;
    s->name = "'" + path + "'";
    s->output = true;
    return s;
}

TEST(PamHeader, WritesTheCanonicalLayout)
{
    const struct {
        int cols, rows, depth;
        std::uint32_t maxval;
        const char* tupltype;
        // The entire file as it should be, including the magic. An empty tuple type must leave out
        // the TUPLTYPE line altogether.
        const char* bytes;
    } cases[] = {
        {3, 2, 4, 65535, "RGB_ALPHA",
         "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"},
        {2147483647, 1, 64, 1, "", "P7\nWIDTH 2147483647\nHEIGHT 1\nDEPTH 64\nMAXVAL 1\nENDHDR\n"},
    };
    for (const auto& c : cases) {
        std::string path = scratch_file("written.pam", "");
        pm_stream* out = open_output(path);
        pam_write_header(out, {c.cols, c.rows, c.depth, c.maxval, c.tupltype});
        // Closed before the file is opened for reading, so that everything written is in it.
        pm_close(out);
        pm_stream* in = pm_openr(path.c_str());
        EXPECT_EQ(rest_of(in), c.bytes);
        pm_close(in);
    }
}

TEST(PamHeader, WhatIsWrittenReadsBackTheSame)
{
    // Each header has to satisfy the reader's own rules, or the round trip would end the process:
    // known types come with their required depth, and the BLACKANDWHITE ones with maxval 1. The
    // sizes can go up to 2147483647 because the reader does not look for a raster to match them.
    // The last row checks that blanks inside a tuple type survive.
    const pam_header headers[] = {
        {1, 1, 1, 1, "BLACKANDWHITE"},
        {9, 7, 2, 1, "BLACKANDWHITE_ALPHA"},
        {640, 480, 1, 255, "GRAYSCALE"},
        {5, 5, 2, 4, "GRAYSCALE_ALPHA"},
        {256, 256, 3, 255, "RGB"},
        {2147483647, 2147483647, 4, 65535, "RGB_ALPHA"},
        {3, 1, 64, 1000, ""},
        {4, 4, 5, 13107, "CMYK_ALPHA with words"},
    };
    for (const pam_header& h : headers) {
        std::string path = scratch_file("round-trip.pam", "");
        pm_stream* out = open_output(path);
        pam_write_header(out, h);
        // Two bytes of raster, the first of them a line end. A reader that skipped blank lines
        // after ENDHDR would swallow it, and the comparison of the rest below would fail.
        pm_write(out, "\n\x01", 2);
        pm_close(out);
        pm_stream* in = pm_openr(path.c_str());
        // pam_write_header writes the magic itself, but pam_read_header expects it to be consumed
        // already, so the two bytes are taken here first.
        EXPECT_EQ(pm_getc(in), 'P');
        EXPECT_EQ(pm_getc(in), '7');
        // A fresh header for each round, so no value can be carried over from the case before.
        pam_header back;
        pam_read_header(in, &back);
        EXPECT_EQ(back.cols, h.cols);
        EXPECT_EQ(back.rows, h.rows);
        EXPECT_EQ(back.depth, h.depth);
        EXPECT_EQ(back.maxval, h.maxval);
        EXPECT_EQ(back.tupltype, h.tupltype);
        EXPECT_EQ(rest_of(in), "\n\x01");
        pm_close(in);
    }
}

// The two answers follow separate rules. The planes are known only for an exact, case-sensitive
// match with one of the six standard names; alpha depends just on the ending _ALPHA. So CMYK_ALPHA
// has alpha though its other planes are unknown, and "RGB ALPHA" with a blank has neither.
TEST(PamHeader, TupleTypesSayWhichPlanesHoldColourAndAlpha)
{
    const struct {
        const char* type;
        pam_planes planes;
        bool alpha;
    } cases[] = {
        {"BLACKANDWHITE", pam_planes::bitmap, false},
        {"BLACKANDWHITE_ALPHA", pam_planes::bitmap, true},
        {"GRAYSCALE", pam_planes::gray, false},
        {"GRAYSCALE_ALPHA", pam_planes::gray, true},
        {"RGB", pam_planes::rgb, false},
        {"RGB_ALPHA", pam_planes::rgb, true},
        {"", pam_planes::other, false},
        {"_ALPHA", pam_planes::other, true},
        {"CMYK_ALPHA", pam_planes::other, true},
        {"rgb_alpha", pam_planes::other, false},
        {"RGB_ALPHA_ALPHA", pam_planes::other, true},
        {"RGB ALPHA", pam_planes::other, false},
        {"GRAYSCALE RGB", pam_planes::other, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pam_colour_planes(c.type), c.planes) << c.type;
        EXPECT_EQ(pam_has_alpha(c.type), c.alpha) << c.type;
    }
}

} // namespace
