// libFuzzer target: the JPEG codec's decoding. Each input is a stream of
// JPEGs read three times, with a rectangle and a row step chosen from its
// last bytes: once cut image after image, each read to its EOI; once
// stopped halfway through the first cut and freed; and once with no plan,
// each image read past to the next.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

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

// Cuts the image; in round 1 stops halfway, leaving the reading to be freed.
void read_image(const std::uint8_t* data, std::size_t size, int round, int image_no,
                const image_info& image, jpeg_reading** reading)
{
    if (round == 2) {
        jpeg_read_end(std::exchange(*reading, nullptr));
        return;
    }
    const choice c = choose(data, size, image, image_no);
    jpeg_read_plan(*reading, c.first_row, c.last_row, c.first_col, c.last_col);
    for (int y = c.first_row; y <= c.last_row; y += c.step) {
        if (round == 1 && y > (c.first_row + c.last_row) / 2)
            return;
        std::int64_t offset = 0;
        jpeg_read_row(*reading, y, &offset);
    }
    jpeg_read_end(std::exchange(*reading, nullptr));
}

void read_once(const std::uint8_t* data, std::size_t size, int round, pm_stream* in,
               jpeg_reading** reading)
{
    for (int image_no = 0; image_no < max_images; ++image_no) {
        if (image_no > 0) {
            if (round == 1 || pm_getc(in) < 0)
                return;
            pm_ungetc(in);
        }
        image_info image;
        *reading = jpeg_read_start(in, &image, round == 0);
        if (std::uint64_t(image.cols) * std::uint64_t(image.rows) > max_pixels)
            return;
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
    for (int round = 0; round < 3; ++round) {
        pm_stream* in = nullptr;
        jpeg_reading* reading = nullptr;
        try {
            in = pm_openr(path.c_str());
            read_once(data, size, round, in, &reading);
        } catch (const pm_fuzz_abort&) {
        }
        jpeg_read_free(reading);
        if (in)
            pm_close(in);
    }
    close(fd);
    return 0;
}
