// libFuzzer target: the PNG codec's reader, and its writer on what was
// read. Each input is a file read three times, with a rectangle and a row
// step chosen from its last bytes: once in the PNM form with the chunks
// after the data found before the first row, once in the PNG form with
// them found after the last, and once stopped halfway and freed; the PNG
// form's rows are written back out with the chunks that were kept.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "messages.h"
#include "png_codec.h"
#include "streams.h"

namespace {

// Enough for every path through the reader, little enough for thousands
// of runs a second.
constexpr std::uint64_t max_pixels = 1 << 20;

struct choice {
    int first_row, last_row, first_col, last_col, step;
};

// A rectangle inside the image, from the input's last bytes.
choice choose(const std::uint8_t* data, std::size_t size, const image_info& image, int round)
{
    auto byte = [&](std::size_t i) { return i < size ? data[size - 1 - i] : 0; };
    const std::size_t k = std::size_t(round) * 5;
    choice c{};
    c.first_row = byte(k) % image.rows;
    c.last_row = c.first_row + byte(k + 1) % (image.rows - c.first_row);
    c.first_col = byte(k + 2) % image.cols;
    c.last_col = c.first_col + byte(k + 3) % (image.cols - c.first_col);
    c.step = 1 + byte(k + 4) % 3;
    return c;
}

void read_once(const std::uint8_t* data, std::size_t size, const std::string& path, int round,
               png_reading** reading, png_writing** writing, pm_stream** in, pm_stream** out)
{
    *in = pm_openr(path.c_str());
    image_info image;
    *reading = png_read_start(*in, &image, round == 0);
    if (std::uint64_t(image.cols) * std::uint64_t(image.rows) > max_pixels)
        return;
    const choice c = choose(data, size, image, round);
    const bool pnm_form = round != 1;
    png_read_plan(*reading, pnm_form, c.first_row, c.last_row, c.first_col, c.last_col);
    std::vector<png_chunk> after;
    if (round == 0)
        after = png_chunks_after(*reading);
    if (!pnm_form) {
        *out = pm_openw_fd(open("/dev/null", O_WRONLY), "the null device");
        *writing = png_write_start(*out, c.last_col - c.first_col + 1,
                                   (c.last_row - c.first_row) / c.step + 1, image.png, 6);
    }
    for (int y = c.first_row; y <= c.last_row; y += c.step) {
        if (round == 2 && y > (c.first_row + c.last_row) / 2)
            return;
        std::int64_t offset = 0;
        const unsigned char* row = png_read_row(*reading, y, &offset);
        if (*writing)
            png_write_row(*writing, row);
    }
    if (round == 1)
        after = png_chunks_after(*reading);
    if (*writing)
        png_write_end(std::exchange(*writing, nullptr), after);
    png_read_end(std::exchange(*reading, nullptr));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
        __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (int round = 0; round < 3; ++round) {
        png_reading* reading = nullptr;
        png_writing* writing = nullptr;
        pm_stream* in = nullptr;
        pm_stream* out = nullptr;
        try {
            read_once(data, size, path, round, &reading, &writing, &in, &out);
        } catch (const pm_fuzz_abort&) {
        }
        if (reading)
            png_read_free(reading);
        if (writing)
            png_write_free(writing);
        if (out)
            pm_close(out);
        if (in)
            pm_close(in);
    }
    close(fd);
    return 0;
}
