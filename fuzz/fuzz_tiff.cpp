// libFuzzer target: the TIFF codec's reader, and its writer on what was
// read. Each input is a file read four times, with a rectangle and a row
// step chosen from its last bytes: once in the PNM form page after page,
// once in the TIFF form written into a file as a cut into TIFF writes it,
// once stopped halfway and freed, and once in the TIFF form streamed
// uncompressed, as standard output takes it.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "image_convert.h"
#include "messages.h"
#include "streams.h"
#include "tiff_codec.h"

namespace {

// Enough for every path through the reader, little enough for thousands
// of runs a second.
constexpr std::uint64_t max_pixels = 1 << 20;

// Pages past these are not read: a chain of directories is walked by
// libtiff's own loop check, which the first few pages exercise.
constexpr int max_pages = 4;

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

// The page as a cut into TIFF describes it: its own scheme where libtiff
// encodes it, else deflate, as -compress would give; uncompressed where
// it is streamed.
tiff_facts output_facts(const image_info& image, bool streamed)
{
    const int compress = streamed ? 1 : tiff_encodes(image.tiff.compression) ? 0 : 8;
    return image_convert_to(image, TIFF_FORMAT, compress, jpeg_wish{}, "the input").out.tiff;
}

struct state {
    pm_stream* in = nullptr;
    pm_stream* out = nullptr;
    tiff_reading* reading = nullptr;
    tiff_writing* writing = nullptr;
};

void read_page(const std::uint8_t* data, std::size_t size, int round, const image_info& image,
               state* st)
{
    const choice c = choose(data, size, image, round);
    const bool pnm_form = round == 0 || round == 2;
    tiff_read_plan(st->reading, pnm_form, c.first_row, c.last_row, c.first_col, c.last_col);
    if (!pnm_form) {
        const bool streamed = round == 3;
        const int fd = streamed ? open("/dev/null", O_WRONLY) : memfd_create("cut", 0);
        st->out = pm_openw_fd(fd, "the cut");
        st->writing = tiff_write_start(
            st->out, c.last_col - c.first_col + 1, (c.last_row - c.first_row) / c.step + 1,
            output_facts(image, streamed), 6, c.first_col, c.first_row, streamed);
    }
    for (int y = c.first_row; y <= c.last_row; y += c.step) {
        if (round == 2 && y > (c.first_row + c.last_row) / 2)
            return;
        std::int64_t offset = 0;
        const unsigned char* row = tiff_read_row(st->reading, y, &offset);
        if (st->writing)
            tiff_write_row(st->writing, row);
    }
    if (st->writing)
        tiff_write_end(std::exchange(st->writing, nullptr));
    tiff_read_end(std::exchange(st->reading, nullptr));
}

void read_once(const std::uint8_t* data, std::size_t size, const std::string& path, int round,
               state* st)
{
    st->in = pm_openr(path.c_str());
    for (int page = 0; page < max_pages; ++page) {
        if (page > 0 && (round != 0 || !tiff_next_page(st->in)))
            return;
        image_info image;
        st->reading = tiff_read_start(st->in, &image, round == 0);
        if (std::uint64_t(image.cols) * std::uint64_t(image.rows) > max_pixels)
            return;
        read_page(data, size, round, image, st);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
        __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (int round = 0; round < 4; ++round) {
        state st;
        try {
            read_once(data, size, path, round, &st);
        } catch (const pm_fuzz_abort&) {
        }
        if (st.reading)
            tiff_read_end(st.reading);
        if (st.writing)
            tiff_write_free(st.writing);
        if (st.out) {
            tiff_write_close(st.out);
            pm_close(st.out);
        }
        if (st.in) {
            tiff_read_close(st.in);
            pm_close(st.in);
        }
    }
    close(fd);
    return 0;
}
