// Streams of images with -all: every image cut with the same request,
// whatever its size, format and maxval; how a stream may end; a bad image
// in the middle; and a real client, ffmpeg, writing frames into a pipe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/reference_pam.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

// Mixed images: sizes, formats, maxvals, plain and raw, PAM.
std::vector<std::string> mixed_images()
{
    // The sizes differ so that edges kept from one image to the next would show in the cut. Even
    // the smallest, 3 x 3, keeps one column and two rows under the request below, so none of them
    // fails.
    return {encode(pattern_image('6', 9, 7, 255, 1)),
            encode(pattern_image('2', 5, 4, 1000, 2)),
            encode(pattern_image('4', 13, 3, 1, 3)),
            encode_pam(pattern_pam(6, 6, 2, 65535, "GRAYSCALE_ALPHA", 4)),
            encode(pattern_image('5', 4, 9, 200, 5)),
            encode(pattern_image('1', 3, 3, 1, 6))};
}

// The cut of -left 1 -right -2 -top 1 (so against each image's own size).
std::string expected_cut(const std::string& image)
{
    // PAM has its own type and codec in the test support, so the magic number picks the path. The
    // cut is built here sample by sample.
    if (image.rfind("P7", 0) == 0) {
        test_pam img = decode_pam(image);
        // Copying the whole image carries depth, maxval and tuple type over to the cut. Its
        // samples must then be cleared, since the loop appends: a 6 x 6 image of depth 2 gives 4 x
        // 5 x 2 = 40 samples.
        test_pam out = img;
        out.cols = img.cols - 2;
        out.rows = img.rows - 1;
        out.samples.clear();
        for (int y = 1; y < img.rows; ++y)
            for (int x = 1; x < img.cols - 1; ++x)
                for (int p = 0; p < img.depth; ++p)
                    out.samples.push_back(img.at(x, y, p));
        return encode_pam(out);
    }
    test_image img = decode(image);
    return encode(crop_reference(img, 1, img.cols - 2, 1, img.rows - 1));
}

// The right edge counts from each image's far side: -2 is column 7 in an image 9 wide and column 3
// in one 5 wide.
const std::vector<std::string> request = {"-all", "-left", "1", "-right", "-2", "-top", "1"};

TEST(ImageStream, EveryImageIsCutAgainstItsOwnSize)
{
    std::string input, expected;
    const std::vector<std::string> images = mixed_images();
    for (std::size_t i = 0; i < images.size(); ++i) {
        input += images[i];
        // Writers put white space between images, or none.
        input += i % 2 ? "\n" : "";
        expected += expected_cut(images[i]);
    }
    // Each ending comes on top of the newline already put after image 5. White space alone at the
    // end must not be taken for the start of another image.
    for (const char* ending : {"", "\n", " \r\n\t\n"}) {
        run_result file = run_with_input(request, input + ending);
        run_result pipe = run_through_pipe(request, input + ending);
        EXPECT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(pipe.status, 0) << pipe.err;
        EXPECT_EQ(file.out, expected);
        EXPECT_EQ(pipe.out, expected);
    }
}

// Between images, as in a header, comments count as white space, also
// right after a plain image's last sample and at the end of the stream.
TEST(ImageStream, CommentsBetweenImagesAreWhiteSpace)
{
    // No newline follows the 6, so a comment can touch the last sample. The cut of this 3 x 2
    // image is the single sample 5, in row 1, column 1.
    const std::string plain = "P2\n3 2\n255\n1 2 3\n4 5 6";
    // The raster is 18 bytes, 3 x 2 pixels of three samples; a # is a comment only after the last
    // of them, as within the raster it would be a sample value.
    const std::string raw = encode(pattern_image('6', 3, 2, 255, 1));
    const std::string cut = expected_cut(plain);
    const std::string raw_cut = expected_cut(raw);
    const struct {
        std::string input, expected;
    } cases[] = {
        {plain + "# one\n" + plain, cut + cut},
        {plain + "\n# one\n# two\r\n " + plain + "\n", cut + cut},
        {plain + " # at the end\n", cut},
        {plain + "#at the end, no line end", cut},
        {raw + "#after a raw image\n" + plain, raw_cut + cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        for (const run_result& r :
             {run_with_input(request, c.input), run_through_pipe(request, c.input)}) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.expected);
        }
    }
}

TEST(ImageStream, WithoutAllTheRestIsIgnored)
{
    const std::vector<std::string> images = mixed_images();
    // With no arguments the first image comes out whole, byte for byte. What follows holds both a
    // good image and junk, so neither may be cut or reported.
    run_result r = run_with_input({}, images[0] + images[1] + "junk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, images[0]);
}

struct stream_fault {
    std::string tail;    // what follows two good images
    std::string message; // standard error
};

TEST(ImageStream, AFaultStopsTheRunAtItsImageAndTheCutsBeforeItStand)
{
    const std::vector<std::string> images = mixed_images();
    const std::string good = images[0] + images[1];
    // Images count from 0, so the one after two good images is image 2. This line follows the
    // fault's own message in every case.
    const std::string stopped =
        "boxcarve: The run stopped at image 2 of standard input; the cuts of the images before it "
        "stand.\n";
    // The faults strike at different stages: the magic number, the raster, the edges and the
    // header. In the second, 10 of 16 bytes fill rows 0 and 1 and leave row 2 with two of its
    // four. The third is a sound image, but 2 columns put the right edge at 0, left of 1.
    const stream_fault faults[] = {
        {"junk", "boxcarve: Cannot read image 2 of standard input: it is not a PBM, PGM, PPM, "
                 "PAM, PNG, TIFF or JPEG image (those begin with P1 to P7, or with PNG's, TIFF's "
                 "or JPEG's signature).\n" +
                     stopped},
        {"\n\nP5\n4 4\n255\n" + std::string(10, 'x'),
         "boxcarve: Unexpected end of file in row 2 of image 2 of standard input.\n" + stopped},
        {"P5\n2 2\n255\nabcd",
         "boxcarve: You have specified a left edge (1) that is to the right\nof the right edge you "
         "specified (0)\n" +
             stopped},
        {"P6 3 x", "boxcarve: The height in the header of image 2 of standard input is not a "
                   "number.\n" +
                       stopped},
    };
    const std::string written = expected_cut(images[0]) + expected_cut(images[1]);
    for (const stream_fault& f : faults) {
        SCOPED_TRACE(f.tail.substr(0, 12));
        for (const run_result& r :
             {run_with_input(request, good + f.tail), run_through_pipe(request, good + f.tail)}) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, f.message);
            // Only the front of the output is compared, because a faulty image may already have
            // written part of its own cut. If the output is shorter than the two good cuts, substr
            // returns what there is and the comparison fails.
            EXPECT_EQ(r.out.substr(0, written.size()), written);
        }
    }
}

TEST(ImageStream, VerboseReportsEachImage)
{
    const std::vector<std::string> images = mixed_images();
    run_result r = run_with_input({"-all", "-verbose"}, images[0] + images[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "boxcarve: Cutting image 0 of standard input:\n"
                     "boxcarve: Image goes from Row 0, Column 0 through Row 6, Column 8\n"
                     "boxcarve: Cutting from Row 0, Column 0 through Row 6 Column 8\n"
                     "boxcarve: Cutting image 1 of standard input:\n"
                     "boxcarve: Image goes from Row 0, Column 0 through Row 3, Column 4\n"
                     "boxcarve: Cutting from Row 0, Column 0 through Row 3 Column 4\n");
}

TEST(ImageStream, FilesNeedTheImageNumberInTheirNames)
{
    // The stream holds just one image, so the refusal depends on the template and not on a name
    // actually being taken twice.
    run_result r = run_with_input({"-all", "-output", "cut.ppm"}, mixed_images()[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "boxcarve: With -all, the output template 'cut.ppm' needs {image}: without "
                     "it every image's files would take the names of the one before.\n");
}

// What a command, words separated by blanks, prints to standard output;
// false when it failed or is not installed.
bool capture(const std::string& command, std::string* out)
{
    // There is no quoting: an argument with a blank inside would be split in two.
    std::istringstream split(command);
    std::vector<std::string> words;
    for (std::string w; split >> w;)
        words.push_back(w);
    run_result r = run_command(words);
    *out = r.out;
    return r.status == 0;
}

// The frames of a PPM stream that ffmpeg wrote, one image each.
std::vector<test_image> frames_of(const std::string& stream)
{
    std::vector<test_image> frames;
    // Each step decodes the image at the front of the rest, then moves on by the size of that
    // image encoded again. A header of another length would start the next decode in the wrong
    // place. The tool's own output goes through here too.
    for (std::size_t at = 0; at < stream.size();) {
        test_image img = decode(stream.substr(at));
        frames.push_back(img);
        at += encode(img).size(); // ffmpeg's headers are laid out as encode lays them out
    }
    return frames;
}

TEST(ImageStream, FramesFromFfmpegCutAsFfmpegCropsThem)
{
#ifdef _WIN32
    GTEST_SKIP() << "ffmpeg is a program of the host, which a Windows program cannot start";
#endif
    std::string version;
    // A missing ffmpeg skips the test; once it is found, a failure in the later runs fails it.
    if (!capture("ffmpeg -version", &version))
        GTEST_SKIP() << "ffmpeg is not installed (apt-get install --no-install-recommends ffmpeg)";
    // Both ffmpeg runs share this source, a generated pattern that is the same each time, so their
    // frames can be compared one to one.
    const std::string source = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 6";
    std::string frames, cropped;
    ASSERT_TRUE(capture(source + " -f image2pipe -c:v ppm -", &frames));
    ASSERT_TRUE(capture(source + " -vf crop=30:20:7:5 -f image2pipe -c:v ppm -", &cropped));
    // ffmpeg's crop takes width, height, left, top, while the tool takes left, top, width, height:
    // 30:20:7:5 becomes 7 5 30 20.
    run_result r = run_through_pipe({"-all", "7", "5", "30", "20"}, frames);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<test_image> ours = frames_of(r.out), theirs = frames_of(cropped);
    // Both counts are asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(ours.size(), 6u);
    ASSERT_EQ(theirs.size(), 6u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].cols, theirs[i].cols) << "frame " << i;
        EXPECT_EQ(ours[i].rows, theirs[i].rows) << "frame " << i;
        EXPECT_EQ(ours[i].samples, theirs[i].samples) << "frame " << i;
    }
}

} // namespace
