// PAM files written by other programs, listed in a manifest with what they
// must decode to: the reference decoder against the manifest, and the
// library's header reader over every file.
//
// The corpus lives outside the repository; BOXCARVE_CORPUS_PAM names its folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "pam_header.h"
#include "support/corpus_manifest.h"
#include "support/death_style.h"
#include "support/exact_message.h"
#include "support/reference_pam.h"
#include "support/run_tool.h"

namespace {

std::string corpus_dir()
{
    const char* dir = std::getenv("BOXCARVE_CORPUS_PAM");
    return dir ? dir : "";
}

// Why the reference decoder refuses each file the manifest calls invalid: the
// first fault its note names.
const std::map<std::string, std::string> reference_refusals = {
    {"p7-comments-no-endhdr-imagers.pam", "no ENDHDR line"},
    {"p7-depth1-tupltype-rgb-alpha-zigimg.pam", "tuple type RGB_ALPHA with depth 1"},
    {"p7-depth5-truncated-zigimg.pam", "raster truncated: 3 bytes"},
    {"p7-garbage-line-six-tupltypes-imagers.pam", "unknown header line 'GARBAGE'"},
    {"p7-maxval65536-zigimg.pam", "MAXVAL 65536 is out of range"},
    {"p7-no-depth-no-maxval-imagers.pam", "no DEPTH line"},
    {"p7-sample-over-maxval-zigimg.pam", "sample 97 above maxval 1"},
    {"p7-unknown-header-line-zigimg.pam", "unknown header line 'THISISANINVALIDFILE'"},
};

TEST(PamCorpus, ReferenceDecoderAgreesWithTheManifest)
{
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_PAM is not set";
    std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        SCOPED_TRACE(m.file);
        std::string bytes = slurp(dir + "/" + m.file);
        ASSERT_FALSE(bytes.empty());
        if (m.expect != "valid") {
            auto reason = reference_refusals.find(m.file);
            std::string want = reason == reference_refusals.end() ? "" : reason->second;
            try {
                decode_pam(bytes);
                ADD_FAILURE() << "the reference decoder takes it";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
            }
            continue;
        }
        test_pam img = decode_pam(bytes);
        EXPECT_EQ(m.magic, "P7");
        EXPECT_EQ(std::to_string(img.cols), m.width);
        EXPECT_EQ(std::to_string(img.rows), m.height);
        EXPECT_EQ(std::to_string(img.maxval), m.maxval);
        EXPECT_EQ(samples_digest(img.samples), m.digest);
    }
}

// The corpus files whose header alone the reader refuses, and what it says;
// the header of every other file must read.
const std::map<std::string, std::string> header_refusals = {
    {"p7-comments-no-endhdr-imagers.pam",
     "The header of 'p7-comments-no-endhdr-imagers.pam' ends before ENDHDR."},
    {"p7-depth1-tupltype-rgb-alpha-zigimg.pam",
     "The tuple type RGB_ALPHA in the header of 'p7-depth1-tupltype-rgb-alpha-zigimg.pam' needs "
     "a depth of 4, but the depth is 1."},
    {"p7-garbage-line-six-tupltypes-imagers.pam",
     "The header of 'p7-garbage-line-six-tupltypes-imagers.pam' has an unknown line 'GARBAGE'; a "
     "PAM header holds WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, comments and ENDHDR."},
    {"p7-maxval65536-zigimg.pam",
     "The maxval in the header of 'p7-maxval65536-zigimg.pam' is 65536; it must be from 1 to "
     "65535."},
    {"p7-no-depth-no-maxval-imagers.pam",
     "The header of 'p7-no-depth-no-maxval-imagers.pam' has no DEPTH line."},
    {"p7-unknown-header-line-zigimg.pam",
     "The header of 'p7-unknown-header-line-zigimg.pam' has an unknown line "
     "'THISISANINVALIDFILE'; a PAM header holds WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, "
     "comments and ENDHDR."},
};

// Reads the magic and header of a file, names it by its file name alone, and
// ends the process reporting the fields on standard error, as the death
// tests below compare them.
[[noreturn]] void read_header_and_exit(const std::string& dir, const std::string& file)
{
    pm_stream* s = pm_openr((dir + "/" + file).c_str());
    s->name = "'" + file + "'";
    if (pm_getc(s) != 'P' || pm_getc(s) != '7') {
        std::fprintf(stderr, "no P7 magic\n");
        std::exit(2);
    }
    pam_header h;
    pam_read_header(s, &h);
    std::fprintf(stderr, "%d %d %d %u [%s]\n", h.cols, h.rows, h.depth, h.maxval,
                 h.tupltype.c_str());
    std::exit(0);
}

// The fields the header reader must report: from the reference decoder when
// it takes the file, else the manifest's width, height and maxval with any
// depth and tuple type.
std::string expected_fields(const manifest_row& m, const std::string& bytes)
{
    try {
        test_pam img = decode_pam(bytes);
        return "^" +
               literal_pattern(std::to_string(img.cols) + " " + std::to_string(img.rows) + " " +
                               std::to_string(img.depth) + " " + std::to_string(img.maxval) + " [" +
                               img.tupltype + "]") +
               "\n$";
    } catch (const std::runtime_error&) {
        return "^" + m.width + " " + m.height + " .+ " + m.maxval + " \\[.*\\]\n$";
    }
}

TEST(PamCorpus, HeaderReaderTakesEveryHeaderButTheBrokenOnes)
{
    use_death_test_style();
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_PAM is not set";
    std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    std::size_t refused = 0;
    for (const manifest_row& m : rows) {
        SCOPED_TRACE(m.file);
        auto refusal = header_refusals.find(m.file);
        if (refusal != header_refusals.end()) {
            EXPECT_NE(m.expect, "valid");
            EXPECT_EXIT(read_header_and_exit(dir, m.file), testing::ExitedWithCode(1),
                        exact_message(refusal->second));
            ++refused;
            continue;
        }
        EXPECT_EXIT(read_header_and_exit(dir, m.file), testing::ExitedWithCode(0),
                    expected_fields(m, slurp(dir + "/" + m.file)));
    }
    EXPECT_EQ(refused, header_refusals.size()) << "a listed refusal is not in the manifest";
}

} // namespace
