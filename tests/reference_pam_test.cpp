// The reference PAM codec that other tests trust: round trips, layouts and what it refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/reference_pam.h"

namespace {

using namespace std::string_literals;

// Compares field by field with EXPECT, so one run reports each field that differs instead of
// stopping at the first.
void expect_same(const test_pam& got, const test_pam& want)
{
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.depth, want.depth);
    EXPECT_EQ(got.maxval, want.maxval);
    EXPECT_EQ(got.tupltype, want.tupltype);
    EXPECT_EQ(got.samples, want.samples);
}

TEST(ReferencePam, EncodedImagesDecodeToThemselves)
{
    const int sizes[][2] = {{1, 1}, {3, 2}, {17, 5}};
    // The last two kinds have no standard tuple type: an empty one with depth 7, and a name of the
    // test's own whose depth must come through unjudged.
    const struct {
        int depth;
        const char* type;
    } kinds[] = {{1, "GRAYSCALE"}, {2, "GRAYSCALE_ALPHA"}, {3, "RGB"}, {4, "RGB_ALPHA"},
                 {7, ""},          {2, "CMYK_SPOT"}};
    std::uint32_t seed = 1;
    // The maxvals 255 and 256 stand on either side of the step from one byte a sample to two.
    for (const auto& size : sizes)
        for (const auto& kind : kinds)
            for (std::uint32_t maxval : {1u, 255u, 256u, 65535u}) {
                SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " +
                             kind.type + " maxval " + std::to_string(maxval));
                test_pam img = pattern_pam(size[0], size[1], kind.depth, maxval, kind.type, seed++);
                expect_same(decode_pam(encode_pam(img)), img);
            }
}

TEST(ReferencePam, SamplesAreBigEndianOneOrTwoBytes)
{
    // The raster is plain letters, so the byte order shows in the values: 'a' is 0x61 and 'b'
    // 0x62, which make 0x6162 with the high byte first.
    test_pam img = decode_pam("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nENDHDR\nabcd");
    EXPECT_EQ(img.samples, (std::vector<std::uint32_t>{0x6162, 0x6364}));
    img = decode_pam("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nab");
    EXPECT_EQ(img.samples, (std::vector<std::uint32_t>{0x61, 0x62}));
}

TEST(ReferencePam, HeaderLayoutsDecodeAsTheCanonicalOne)
{
    const std::string canonical =
        "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 9\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x01\x02\x03\x04"s;
    // The second layout has a NUL inside its comment, so it needs the s suffix: a plain literal
    // would end there. It also shuffles the fields, puts blanks and a tab around values, writes a
    // height of 01 and leaves bytes after the raster, none of which may change the result.
    const std::string layouts[] = {
        "P7\r\nWIDTH 2\r\nHEIGHT 1\r\nDEPTH 2\r\nMAXVAL 9\r\nTUPLTYPE GRAYSCALE_ALPHA\r\nENDHDR\r\n"
        "\x01\x02\x03\x04"s,
        "P7 \n# c \r\0 x\nTUPLTYPE GRAYSCALE_ALPHA\n\n MAXVAL\t9 \nDEPTH 2\nHEIGHT 01\nWIDTH 2\n"
        "#\nENDHDR \n\x01\x02\x03\x04trailing"s,
    };
    test_pam want = decode_pam(canonical);
    for (const std::string& layout : layouts)
        expect_same(decode_pam(layout), want);
}

TEST(ReferencePam, MultipleTupleTypeLinesAreJoinedWithBlanks)
{
    // Blanks around a value are dropped but those inside it stay, so the second line gives "B  C"
    // with both its blanks. The TUPLTYPE without a value adds nothing, not even a joining blank.
    test_pam img = decode_pam("P7\nTUPLTYPE A\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE  B  "
                              "C \nTUPLTYPE\nENDHDR\n\x01");
    EXPECT_EQ(img.tupltype, "A B  C");
}

TEST(ReferencePam, RefusesMalformedImages)
{
    // These fields call for a raster of two bytes, 2 x 1 x 1 samples of one byte each, hence the
    // "ab" in the cases built on them.
    const std::string ok = "WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
    // Cases that stop right after a bad field have no ENDHDR either, so their reasons also pin
    // that the field is refused first. The three sizes of 2147483647 multiply to about 2 to the
    // 93rd, beyond 64 bits, and must still count as a raster too short. In the last case the bytes
    // 0x01 0x2d make 256 + 45 = 301, one above the maxval.
    const struct {
        std::string bytes;
        const char* reason; // a part of the exception's message
    } cases[] = {
        {"P6\n1 1\n255\nx", "no P7 magic"},
        {"P7 WIDTH 1\n", "not on a line of its own"},
        {"P7\n" + ok, "no ENDHDR"},
        {"P7\n" + ok + "ENDHDR", "no ENDHDR"},
        {"P7\n" + ok + "ENDHDR x\nab", "ENDHDR followed"},
        {"P7\n" + ok + "GARBAGE\nENDHDR\nab", "unknown header line 'GARBAGE'"},
        {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nENDHDR\nab", "no MAXVAL"},
        {"P7\nWIDTH 2\nHEIGHT 1\nMAXVAL 1\nENDHDR\nab", "no DEPTH"},
        {"P7\n" + ok + "WIDTH 2\nENDHDR\nab", "a second WIDTH"},
        {"P7\nWIDTH 0\n", "out of range"},
        {"P7\nMAXVAL 65536\n", "out of range"},
        {"P7\nWIDTH +2\n", "not a plain number"},
        {"P7\nWIDTH 2 x\n", "not a plain number"},
        {"P7\n" + ok + "TUPLTYPE RGB\nENDHDR\nab", "tuple type RGB with depth 1"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\nENDHDR\na",
         "maxval 255"},
        {"P7\n" + ok + "ENDHDR\na", "raster truncated"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 300\nENDHDR\n\x01", "raster truncated"},
        {"P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 2147483647\nMAXVAL 1\nENDHDR\n",
         "raster truncated"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\na", "sample 97 above maxval 1"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 300\nENDHDR\n\x01\x2d", "sample 301 above"},
    };
    for (const auto& c : cases) {
        try {
            // Reaching the next line means that nothing was thrown. An exception not derived from
            // std::runtime_error passes the handler and fails the whole test, leaving the later
            // cases unrun.
            decode_pam(c.bytes);
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.bytes);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << testing::PrintToString(c.bytes) << ": " << e.what();
        }
    }
}

} // namespace
