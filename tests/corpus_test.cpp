// Files written by other programs, listed in a manifest with what they must
// decode to: every valid one must come out of a whole-image cut with the same
// samples, every other one must be refused with a message; from a file and
// from a pipe alike.
//
// The corpora live outside the repository; BOXCARVE_CORPUS names the folder
// of PBM, PGM and PPM files, BOXCARVE_CORPUS_PAM that of PAM files and
// BOXCARVE_CORPUS_PNG that of PNG files, which are cut into the PNM or PAM
// image that holds them (-format pnm) to be compared. BOXCARVE_CORPUS_TIFF
// names that of TIFF files, compared likewise by their first page, and read
// from the file alone: a TIFF is read by position, which a pipe refuses.
// BOXCARVE_CORPUS_JPEG names that of JPEG files, decoded whole into PNM or
// PAM from a file and from a pipe, and copied whole into a JPEG that must
// decode to the same samples.
#include <gtest/gtest.h>

#include <chrono>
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

#ifdef BOXCARVE_TIFF
// The manifest gives a palette page at the 65535 of its colour map; the
// tool gives it at 255 where every entry is a multiple of 257.
void expect_tiff_maxval(decoded* img, const manifest_row& m)
{
    if (img->maxval == "255" && m.maxval == "65535") {
        for (std::uint32_t& s : img->samples)
            s *= 257;
        img->maxval = m.maxval;
    }
    EXPECT_EQ(img->maxval, m.maxval);
}

// A run that cannot hang the suite on a loop of directories.
run_result run_bounded(const std::vector<std::string>& args)
{
    return run_tool({.argv = tool_argv(args), .time_limit = std::chrono::seconds(60)});
}

void expect_tiff_refused(const manifest_row& m, const std::string& path)
{
    const std::string dir = fresh_scratch_dir("tiff-corpus");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-format", "pnm", path},
          std::vector<std::string>{"-output", dir + "/cut.tif", path}}) {
        const run_result r = run_bounded(args);
        EXPECT_EQ(r.status, 1) << command_line(args);
        EXPECT_EQ(r.err.rfind("boxcarve: '" + path + "' ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{}) << m.file;
}

// The pages of the files with more than one, and of those whose
// directories loop, which -all must end; every other file has one.
std::size_t tiff_pages(const std::string& file)
{
    if (file == "test_two_ifds.tif" || file == "test_ifd_loop_to_first.tif" ||
        file == "tiff_with_subifd_chain.tif")
        return 2;
    return 1;
}

// The images of a stream of PNM and PAM images.
std::size_t count_images(std::string stream)
{
    std::size_t n = 0;
    for (; !stream.empty(); ++n) {
        const bool pam = stream.rfind("P7", 0) == 0;
        const std::size_t size =
            pam ? encode_pam(decode_pam(stream)).size() : encode(decode(stream)).size();
        stream.erase(0, size);
    }
    return n;
}

TEST(Corpus, EveryTiffFileBehavesAsItsManifestSays)
{
    const char* dir = std::getenv("BOXCARVE_CORPUS_TIFF");
    if (!dir || !*dir)
        GTEST_SKIP() << "BOXCARVE_CORPUS_TIFF is not set";
    const std::vector<manifest_row> rows = read_manifest(std::string(dir) + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        SCOPED_TRACE(m.file);
        const std::string path = std::string(dir) + "/" + m.file;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const run_result piped = run_through_pipe({"-format", "pnm"}, bytes);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, "boxcarve: standard input holds a TIFF image, which is read by "
                             "position: give it as a file, not through a pipe.\n");
        if (m.expect != "valid") {
            expect_tiff_refused(m, path);
            continue;
        }
        const run_result r = run_bounded({"-format", "pnm", path});
        ASSERT_EQ(r.status, 0) << r.err;
        decoded img = decode_any(r.out);
        EXPECT_EQ(img.width, m.width);
        EXPECT_EQ(img.height, m.height);
        expect_tiff_maxval(&img, m);
        if (m.digest != "-") {
            EXPECT_EQ(samples_digest(img.samples), m.digest);
        }
        const run_result all = run_bounded({"-all", "-format", "pnm", path});
        EXPECT_FALSE(all.timed_out);
        ASSERT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(count_images(all.out), tiff_pages(m.file));
    }
}
#endif

#ifdef BOXCARVE_JPEG
// A failed run of the tool on an invalid JPEG: status 1 and one line, which
// names the input as the stream does.
void expect_jpeg_refused(const run_result& r, const std::string& name)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("boxcarve: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
}

void expect_jpeg_decoded(const manifest_row& m, const run_result& r)
{
    ASSERT_EQ(r.status, 0) << r.err;
    const decoded img = decode_any(r.out);
    EXPECT_EQ(img.width, m.width);
    EXPECT_EQ(img.height, m.height);
    EXPECT_EQ(img.maxval, m.maxval);
    EXPECT_EQ(samples_digest(img.samples), m.digest);
}

TEST(Corpus, EveryJpegFileBehavesAsItsManifestSays)
{
    const char* dir = std::getenv("BOXCARVE_CORPUS_JPEG");
    if (!dir || !*dir)
        GTEST_SKIP() << "BOXCARVE_CORPUS_JPEG is not set";
    const std::vector<manifest_row> rows = read_manifest(std::string(dir) + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        SCOPED_TRACE(m.file);
        const std::string path = std::string(dir) + "/" + m.file;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (m.expect != "valid") {
            expect_jpeg_refused(run_boxcarve({"-format", "pnm", path}), "'" + path + "'");
            expect_jpeg_refused(run_through_pipe({"-format", "pam"}, bytes), "standard input");
            // Into a file, nothing is left of the cut, whatever was written.
            const std::string out = fresh_scratch_dir("jpeg-corpus");
            const run_result r = run_boxcarve({"-output", out + "/cut.pnm", path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(directory_names(out), std::vector<std::string>{});
            continue;
        }
        expect_jpeg_decoded(m, run_boxcarve({"-format", "pnm", path}));
        expect_jpeg_decoded(m, run_through_pipe({"-format", "pnm"}, bytes));
        // A copy of the whole image holds its blocks, which decode alike.
        const run_result copy = run_boxcarve({"-format", "jpeg", path});
        ASSERT_EQ(copy.status, 0) << copy.err;
        expect_jpeg_decoded(m, run_through_pipe({"-format", "pnm"}, copy.out));
    }
}
#endif

} // namespace
