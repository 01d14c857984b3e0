// libFuzzer target: the JPEG codec's decoding and copying. Each input is a
// stream of JPEGs read five times, with a rectangle and a row step chosen
// from its last bytes: once cut image after image, each read to its EOI;
// once stopped halfway through the first cut and freed; once with no plan,
// each image read past to the next; once the first image's cut compared
// with libjpeg's decoding of the whole image, where libjpeg decodes it
// without a warning: they must be the same bytes; and once the first
// image's blocks copied without loss from the grid corner at or above the
// rectangle's, read through to the next image, the copy decoding without
// an error where the input decodes without a warning.
#include <cstdint>
#include <cstdio> // before jpeglib.h, which needs FILE
#include <cstring>
#include <fcntl.h>
#include <jpeglib.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "jpeg_codec.h"
#include "messages.h"
#include "streams.h"

namespace {

// Enough for every path through the decoder, little enough for thousands
// of runs a second.
constexpr std::uint64_t max_pixels = 1 << 20;

// Images past these are not read: the first few exercise how one image's
// end leaves the stream at the next.
constexpr int max_images = 4;

struct choice {
    int first_row, last_row, first_col, last_col, step;
};

// A rectangle inside the image, from the input's last bytes.
choice choose(const std::uint8_t* data, std::size_t size, const image_info& image, int image_no)
{
    auto byte = [&](std::size_t i) { return i < size ? data[size - 1 - i] : 0; };
    const std::size_t k = std::size_t(image_no) * 5;
    choice c{};
    c.first_row = byte(k) % image.rows;
    c.last_row = c.first_row + byte(k + 1) % (image.rows - c.first_row);
    c.first_col = byte(k + 2) % image.cols;
    c.last_col = c.first_col + byte(k + 3) % (image.cols - c.first_col);
    c.step = 1 + byte(k + 4) % 3;
    return c;
}

// libjpeg's decoding of the whole first image at its defaults, in the
// codec's colour spaces, with Adobe's CMYK inverted back; empty where
// libjpeg fails or warns.
struct whole_decoding {
    int cols = 0, samples = 0;
    std::vector<unsigned char> pixels;
};

struct libjpeg_failed {};

[[noreturn]] void throw_error(j_common_ptr)
{
    throw libjpeg_failed{};
}

void throw_warning(j_common_ptr, int level)
{
    if (level < 0)
        throw libjpeg_failed{};
}

void ignore_message(j_common_ptr, int) {}

// With warnings_fail false only libjpeg's errors fail: a copy holds the
// input's blocks as they are, oddities and all, as jpegtran's does.
void decode_whole(const std::uint8_t* data, std::size_t size, whole_decoding* w,
                  bool warnings_fail = true)
{
    jpeg_decompress_struct j;
    jpeg_error_mgr err;
    j.err = jpeg_std_error(&err);
    err.error_exit = throw_error;
    err.emit_message = warnings_fail ? throw_warning : ignore_message;
    jpeg_create_decompress(&j);
    try {
        jpeg_mem_src(&j, data, static_cast<unsigned long>(size));
        jpeg_read_header(&j, TRUE);
        if (std::uint64_t(j.image_width) * j.image_height > max_pixels)
            throw libjpeg_failed{};
        j.out_color_space = j.num_components == 1   ? JCS_GRAYSCALE
                            : j.num_components == 3 ? JCS_RGB
                                                    : JCS_CMYK;
        const bool invert = j.saw_Adobe_marker && j.num_components == 4;
        jpeg_start_decompress(&j);
        w->cols = int(j.output_width), w->samples = j.output_components;
        w->pixels.resize(std::size_t(w->cols) * j.output_height * std::size_t(w->samples));
        while (j.output_scanline < j.output_height) {
            JSAMPROW row = w->pixels.data() + std::size_t(j.output_scanline) *
                                                  std::size_t(w->cols) * std::size_t(w->samples);
            jpeg_read_scanlines(&j, &row, 1);
        }
        jpeg_finish_decompress(&j);
        if (invert)
            for (unsigned char& v : w->pixels)
                v = static_cast<unsigned char>(255 - v);
    } catch (const libjpeg_failed&) {
        w->pixels.clear();
    }
    jpeg_destroy_decompress(&j);
}

// Cuts the image; in round 1 stops halfway, leaving the reading to be
// freed; in round 3 traps where a row differs from the whole decoding's.
void read_image(const std::uint8_t* data, std::size_t size, int round, int image_no,
                const image_info& image, jpeg_reading** reading)
{
    if (round == 2) {
        jpeg_read_end(std::exchange(*reading, nullptr));
        return;
    }
    const choice c = choose(data, size, image, image_no);
    whole_decoding w;
    if (round == 3)
        decode_whole(data, size, &w);
    jpeg_read_plan(*reading, c.first_row, c.last_row, c.first_col, c.last_col);
    for (int y = c.first_row; y <= c.last_row; y += c.step) {
        if (round == 1 && y > (c.first_row + c.last_row) / 2)
            return;
        std::int64_t offset = 0;
        const unsigned char* row = jpeg_read_row(*reading, y, &offset);
        if (round == 3 && !w.pixels.empty()) {
            const std::size_t n =
                std::size_t(c.last_col - c.first_col + 1) * std::size_t(w.samples);
            const unsigned char* want = w.pixels.data() + (std::size_t(y) * std::size_t(w.cols) +
                                                           std::size_t(c.first_col)) *
                                                              std::size_t(w.samples);
            if (std::memcmp(row + offset * w.samples, want, n) != 0)
                __builtin_trap();
        }
    }
    jpeg_read_end(std::exchange(*reading, nullptr));
}

// Copies the blocks of the image's rectangle, its corner moved to the
// grid, into a file that libjpeg must then decode as it does the input.
void copy_image(const std::uint8_t* data, std::size_t size, const image_info& image,
                jpeg_reading* reading, jpeg_copy_writing** writing)
{
    const choice c = choose(data, size, image, 0);
    const jpeg_facts& f = image.jpeg;
    const int top = c.first_row / f.block_height, left = c.first_col / f.block_width;
    const int bottom = c.last_row / f.block_height, right = c.last_col / f.block_width;
    const int fd = memfd_create("copy", 0);
    if (fd < 0)
        __builtin_trap();
    pm_stream* out = pm_openw_fd(dup(fd), "'copy'");
    try {
        // The reading owns the copy's reading until it ends, and frees it
        // with itself where it fails.
        jpeg_copy_reading* blocks = jpeg_copy_read_start(reading, top, bottom, left, right);
        *writing = jpeg_copy_write_start(out, reading, c.last_col - left * f.block_width + 1,
                                         c.last_row - top * f.block_height + 1);
        for (int m = top; m <= bottom; ++m)
            jpeg_copy_write_row(*writing, jpeg_copy_read_row(blocks, m), 0);
        jpeg_copy_write_end(std::exchange(*writing, nullptr));
        jpeg_copy_read_end(blocks, true);
    } catch (const pm_fuzz_abort&) {
        out->end = 0;
        pm_close(out);
        close(fd);
        throw;
    }
    pm_close(out);
    whole_decoding in, copy;
    decode_whole(data, size, &in);
    std::vector<std::uint8_t> written(std::size_t(lseek(fd, 0, SEEK_END)));
    if (pread(fd, written.data(), written.size(), 0) != ssize_t(written.size()))
        __builtin_trap();
    close(fd);
    decode_whole(written.data(), written.size(), &copy, false);
    if (!in.pixels.empty() && copy.pixels.empty())
        __builtin_trap();
}

void read_once(const std::uint8_t* data, std::size_t size, int round, pm_stream* in,
               jpeg_reading** reading, jpeg_copy_writing** writing)
{
    for (int image_no = 0; image_no < max_images; ++image_no) {
        if (image_no > 0) {
            if (round == 1 || round >= 3 || pm_getc(in) < 0)
                return;
            pm_ungetc(in);
        }
        image_info image;
        *reading = jpeg_read_start(in, &image, round == 0);
        if (std::uint64_t(image.cols) * std::uint64_t(image.rows) > max_pixels)
            return;
        if (round == 4) {
            copy_image(data, size, image, *reading, writing);
            return;
        }
        read_image(data, size, round, image_no, image, reading);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
        __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (int round = 0; round < 5; ++round) {
        pm_stream* in = nullptr;
        jpeg_reading* reading = nullptr;
        jpeg_copy_writing* writing = nullptr;
        try {
            in = pm_openr(path.c_str());
            read_once(data, size, round, in, &reading, &writing);
        } catch (const pm_fuzz_abort&) {
        }
        jpeg_copy_write_free(writing);
        jpeg_read_free(reading);
        if (in)
            pm_close(in);
    }
    close(fd);
    return 0;
}
