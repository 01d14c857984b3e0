// Files written by other programs, listed in a manifest with what they must
// decode to: every valid one must come out of a whole-image cut with the same
// samples, every other one must be refused with a message; from a file and
// from a pipe alike.
//
// The corpora live outside the repository; BOXCARVE_CORPUS names the folder
// of PBM, PGM and PPM files, BOXCARVE_CORPUS_PAM that of PAM files and
// BOXCARVE_CORPUS_PNG that of PNG files, which are cut into the PNM or PAM
// image that holds them (-format pnm) to be compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/corpus_manifest.h"
#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

struct decoded {
    std::string magic, width, height, maxval;
    std::vector<std::uint32_t> samples;
};

decoded decode_any(const std::string& bytes)
{
    if (bytes.rfind("P7", 0) == 0) {
        test_pam img = decode_pam(bytes);
        return {"P7", std::to_string(img.cols), std::to_string(img.rows),
                std::to_string(img.maxval), img.samples};
    }
    test_image img = decode(bytes);
    return {std::string({'P', img.magic}), std::to_string(img.cols), std::to_string(img.rows),
            std::to_string(img.maxval), img.samples};
}

#ifdef BOXCARVE_PNG
bool is_png(const std::string& bytes)
{
    return bytes.rfind("\x89PNG", 0) == 0;
}
#endif

void expect_as_manifest_says(const manifest_row& m, [[maybe_unused]] const std::string& bytes,
                             const run_result& r)
{
#ifdef BOXCARVE_PNG
    // The format is told by the content, not the name: a PNG among the PNM
    // files, which a reader of PNM alone must refuse, is read as the PNG
    // that it is, and written as one.
    if (m.magic != "PNG" && is_png(bytes)) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(is_png(r.out));
        return;
    }
#endif
    if (m.expect != "valid") {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    decoded img = decode_any(r.out);
    if (m.magic != "PNG") {
        EXPECT_EQ(img.magic, m.magic);
    }
    EXPECT_EQ(img.width, m.width);
    EXPECT_EQ(img.height, m.height);
    EXPECT_EQ(img.maxval, m.maxval);
    EXPECT_EQ(samples_digest(img.samples), m.digest);
}

void check_corpus(const char* variable, const std::vector<std::string>& args = {})
{
    const char* dir = std::getenv(variable);
    if (!dir || !*dir)
        GTEST_SKIP() << variable << " is not set";
    std::vector<manifest_row> rows = read_manifest(std::string(dir) + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        const std::string path = std::string(dir) + "/" + m.file;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::string> from_file = args;
        from_file.push_back(path);
        {
            SCOPED_TRACE(m.file + " from a file");
            expect_as_manifest_says(m, bytes, run_boxcarve(from_file));
        }
        {
            SCOPED_TRACE(m.file + " from a pipe");
            expect_as_manifest_says(m, bytes, run_through_pipe(args, bytes));
        }
    }
}

TEST(Corpus, EveryFileBehavesAsItsManifestSays)
{
    check_corpus("BOXCARVE_CORPUS");
}

TEST(Corpus, EveryPamFileBehavesAsItsManifestSays)
{
    check_corpus("BOXCARVE_CORPUS_PAM");
}

#ifdef BOXCARVE_PNG
TEST(Corpus, EveryPngFileBehavesAsItsManifestSays)
{
    check_corpus("BOXCARVE_CORPUS_PNG", {"-format", "pnm"});
}
#endif

} // namespace
