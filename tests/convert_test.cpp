// Output formats other than the input's, among PNM and PAM: -format and the
// output name's extension, the exact widenings, and the refusals of what
// would lose something.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

// An image as a PAM would hold it, whatever its type: a bitmap's 1 is
// black here, as in a PBM, and is turned to PAM's 1 for white by as_pam.
test_pam as_pam(const test_image& img)
{
    test_pam p{.cols = img.cols,
               .rows = img.rows,
               .depth = img.channels(),
               .maxval = img.maxval,
               .tupltype = "",
               .samples = img.samples};
    if (img.bitmap())
        for (std::uint32_t& s : p.samples)
            s = 1 - s;
    return p;
}

// The samples of any output, in PAM's terms (a bitmap's 1 is white), and
// its magic number.
struct decoded {
    std::string magic;
    test_pam image;
};

decoded decode_any(const std::string& bytes)
{
    if (bytes.rfind("P7", 0) == 0)
        return {"P7", decode_pam(bytes)};
    const test_image img = decode(bytes);
    return {std::string("P") + img.magic, as_pam(img)};
}

test_pam widened(const test_pam& p, int depth)
{
    test_pam w = p;
    w.depth = depth;
    w.samples.clear();
    for (std::uint32_t s : p.samples)
        for (int c = 0; c < depth; ++c)
            w.samples.push_back(s);
    return w;
}

struct widening {
    const char* what;
    std::string input;
    const char* format;
    std::string magic;    // of the output
    std::string tupltype; // of a PAM output
    test_pam samples;     // the output's samples, in PAM's terms
};

std::vector<widening> widenings()
{
    const test_image pbm = pattern_image('4', 13, 3, 1, 1);
    const test_image plain_pbm = pattern_image('1', 9, 2, 1, 2);
    const test_image pgm = pattern_image('5', 7, 3, 1000, 3);
    const test_image pgm1 = pattern_image('5', 10, 2, 1, 4);
    const test_image ppm = pattern_image('6', 5, 4, 255, 5);
    const test_pam bw = pattern_pam(11, 2, 1, 1, "BLACKANDWHITE", 6);
    const test_pam gray = pattern_pam(4, 3, 1, 65535, "GRAYSCALE", 7);
    const test_pam rgb = pattern_pam(3, 3, 3, 200, "RGB", 8);
    const test_pam untyped = pattern_pam(3, 2, 3, 255, "", 9);
    return {
        {"a bitmap as gray", encode(pbm), "pgm", "P5", "", as_pam(pbm)},
        {"a plain bitmap as colour", encode(plain_pbm), "ppm", "P6", "",
         widened(as_pam(plain_pbm), 3)},
        {"gray as colour", encode(pgm), "ppm", "P6", "", widened(as_pam(pgm), 3)},
        {"gray of maxval 1 as a bitmap", encode(pgm1), "pbm", "P4", "", as_pam(pgm1)},
        {"a bitmap as PAM", encode(pbm), "pam", "P7", "BLACKANDWHITE", as_pam(pbm)},
        {"gray as PAM", encode(pgm), "pam", "P7", "GRAYSCALE", as_pam(pgm)},
        {"colour as PAM", encode(ppm), "PAM", "P7", "RGB", as_pam(ppm)},
        {"BLACKANDWHITE as the PNM that holds it", encode_pam(bw), "pnm", "P4", "", bw},
        {"GRAYSCALE as the PNM that holds it", encode_pam(gray), "pnm", "P5", "", gray},
        {"RGB as PPM", encode_pam(rgb), "ppm", "P6", "", rgb},
        {"three planes of no type as PPM", encode_pam(untyped), "ppm", "P6", "", untyped},
    };
}

TEST(Convert, WideningsKeepEverySample)
{
    for (const widening& w : widenings()) {
        const run_result r = run_with_input({"-format", w.format}, w.input);
        ASSERT_EQ(r.status, 0) << w.what << ": " << r.err;
        const decoded d = decode_any(r.out);
        EXPECT_EQ(d.magic, w.magic) << w.what;
        if (d.magic == "P7") {
            EXPECT_EQ(d.image.tupltype, w.tupltype) << w.what;
        }
        EXPECT_EQ(d.image.cols, w.samples.cols) << w.what;
        EXPECT_EQ(d.image.maxval, w.samples.maxval) << w.what;
        EXPECT_EQ(d.image.depth, w.samples.depth) << w.what;
        EXPECT_EQ(d.image.samples, w.samples.samples) << w.what;
    }
}

// An image already of the type asked for is written as it stands, plain
// rows and tuple types included.
TEST(Convert, AnImageOfTheTypeAskedForIsUnchanged)
{
    const std::vector<std::pair<std::string, const char*>> cases = {
        {encode(pattern_image('2', 6, 3, 900, 1)), "pgm"},
        {encode(pattern_image('1', 6, 3, 1, 2)), "pnm"},
        {encode(pattern_image('6', 6, 3, 65535, 3)), "ppm"},
        {encode_pam(pattern_pam(4, 2, 4, 255, "RGB_ALPHA", 4)), "pnm"},
        {encode_pam(pattern_pam(4, 2, 2, 15, "SPECTRA", 5)), "pam"},
    };
    for (const auto& [input, format] : cases) {
        const run_result r = run_with_input({"-format", format}, input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, input) << format;
    }
}

// Padding takes the output's colours: a bitmap widened to colour is padded
// in the colour asked for, not in black or white.
TEST(Convert, PaddingIsPaintedInTheOutputsColours)
{
    const std::string pbm = encode(pattern_image('4', 3, 1, 1, 1));
    const run_result r = run_with_input({"-pad", "-right", "-4", "-width", "1", "-height", "1",
                                         "-padcolor", "red", "-format", "ppm"},
                                        pbm);
    ASSERT_EQ(r.status, 0) << r.err;
    const test_image out = decode(r.out);
    EXPECT_EQ(out.maxval, 1u);
    EXPECT_EQ(out.samples, (std::vector<std::uint32_t>{1, 0, 0}));
}

struct refusal {
    const char* what;
    std::string input;
    const char* format;
    std::string message; // after "boxcarve: "
};

TEST(Convert, WhatWouldLoseSomethingIsRefusedBeforeAnyOutput)
{
    const std::string ppm = encode(pattern_image('6', 2, 2, 255, 1));
    const std::string pgm = encode(pattern_image('5', 2, 2, 7, 2));
    const std::string rgba = encode_pam(pattern_pam(2, 2, 4, 255, "RGB_ALPHA", 3));
    const std::string spectra = encode_pam(pattern_pam(2, 2, 5, 255, "SPECTRA", 4));
    const std::string untyped = encode_pam(pattern_pam(2, 2, 2, 255, "", 5));
    const refusal refusals[] = {
        {"colour to gray", ppm, "pgm",
         "standard input is in colour, which a PGM image cannot hold; write it as PPM, PAM or "
         "PNG."},
        {"colour to a bitmap", ppm, "pbm",
         "standard input is in colour, which a PBM image cannot hold; write it as PPM, PAM or "
         "PNG."},
        {"gray levels to a bitmap", pgm, "pbm",
         "standard input has gray levels (maxval 7), which a PBM image cannot hold."},
        {"alpha dropped", rgba, "ppm",
         "standard input has an alpha plane, which a PPM image would drop; write it as PAM or "
         "PNG."},
        {"planes of another type", spectra, "ppm",
         "standard input has planes of tuple type 'SPECTRA', which a PPM image cannot hold; write "
         "it as PAM."},
        {"two planes of no type", untyped, "pgm",
         "standard input has 2 planes of no tuple type, which a PGM image cannot hold; write it "
         "as PAM."},
    };
    for (const refusal& c : refusals) {
        const run_result r = run_with_input({"-format", c.format}, c.input);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST(Convert, AnUnknownFormatOrLevelIsRefused)
{
    const std::string ppm = encode(pattern_image('6', 2, 2, 255, 1));
    const run_result f = run_with_input({"-format", "gif"}, ppm);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err,
              "boxcarve: -format needs one of pbm, pgm, ppm, pnm, pam, png, tiff and jpeg, not 'gif'.\n");
    const run_result l = run_with_input({"-level", "10"}, ppm);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "boxcarve: -level needs a compression level from 0 to 9, not 10.\n");
}

// A PNM or PAM input keeps its type under any PNM extension, so that runs
// written before there were other formats write what they always did;
// -format wins over the extension.
TEST(Convert, PnmExtensionsKeepAPnmInputsType)
{
    const std::string dir = fresh_scratch_dir("extensions");
    const std::string pgm = encode(pattern_image('5', 4, 4, 255, 1));
    const std::string in = scratch_file("extensions-in.pgm", pgm);
    for (const char* name : {"a.ppm", "b.PAM", "c.pbm", "d.pnm"}) {
        const std::string out = dir + "/" + name;
        const run_result r = run_tool({.argv = tool_argv({"-output", out, in})});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(out), pgm) << name;
    }
    const std::string out = dir + "/e.pgm";
    const run_result r = run_tool({.argv = tool_argv({"-format", "ppm", "-output", out, in})});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out).substr(0, 2), "P6");
}

} // namespace
