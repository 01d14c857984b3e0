// Files written by other programs, listed in a manifest with what they must
// decode to: every valid one must come out of a whole-image cut with the same
// samples, every other one must be refused with a message.
//
// The corpus lives outside the repository; BOXCARVE_CORPUS names its folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/corpus_manifest.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

TEST(Corpus, EveryFileBehavesAsItsManifestSays)
{
    const char* dir = std::getenv("BOXCARVE_CORPUS");
    if (!dir || !*dir)
        GTEST_SKIP() << "BOXCARVE_CORPUS is not set";
    std::vector<manifest_row> rows = read_manifest(std::string(dir) + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        SCOPED_TRACE(m.file);
        run_result r = run_boxcarve({std::string(dir) + "/" + m.file});
        if (m.expect != "valid") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        test_image img = decode(r.out);
        EXPECT_EQ(std::string({'P', img.magic}), m.magic);
        EXPECT_EQ(std::to_string(img.cols), m.width);
        EXPECT_EQ(std::to_string(img.rows), m.height);
        EXPECT_EQ(std::to_string(img.maxval), m.maxval);
        EXPECT_EQ(samples_digest(img.samples), m.digest);
    }
}

} // namespace
