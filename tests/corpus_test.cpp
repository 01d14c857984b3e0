// Files written by other programs, listed in a manifest with what they must
// decode to: every valid one must come out of a whole-image cut with the same
// samples, every other one must be refused with a message.
//
// The corpus lives outside the repository; BOXCARVE_CORPUS names its folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/reference_pnm.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace {

struct manifest_row {
    std::string file, magic, width, height, maxval, expect, digest;
};

std::vector<manifest_row> read_manifest(const std::string& path)
{
    std::ifstream in(path);
    std::vector<manifest_row> rows;
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            f.push_back(cell);
        if (f.size() >= 12)
            rows.push_back({f[0], f[5], f[6], f[7], f[8], f[9], f[11]});
    }
    return rows;
}

// The samples as the manifest digests them: big-endian 16-bit values.
std::string sample_bytes(const test_image& img)
{
    std::string bytes;
    for (std::uint32_t v : img.samples) {
        bytes += char(v >> 8);
        bytes += char(v & 0xff);
    }
    return bytes;
}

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
        EXPECT_EQ(sha256_hex(sample_bytes(img)), m.digest);
    }
}

} // namespace
