// libFuzzer target: the PNM and PAM header and row reader, and the writer
// on what it read. Each input is an image file; every row is read (odd rows are
// skipped instead) and written back out. Raw images are first read by
// position where they can be, then every third row passes as bytes, as a
// span with padding on both sides.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "messages.h"
#include "pam_header.h"
#include "pnm_header.h"
#include "pnm_rows.h"
#include "raw_rows.h"
#include "rows.h"
#include "streams.h"

namespace {

// Enough for every path through the reader, little enough for thousands
// of runs a second.
constexpr std::uint64_t max_pixels = 1 << 20;

void cut_whole(pm_stream* in, pixel** row)
{
    image_info image;
    pnm_read_header(in, &image);
    const int cols = image.cols, rows = image.rows, format = image.format;
    const std::uint32_t maxval = image.maxval;
    if (std::uint64_t(cols) * std::uint64_t(rows) > max_pixels)
        return;
    *row = static_cast<pixel*>(pm_allocrow(cols, sizeof(pixel)));
    pm_stream* out = pm_stdout();
    // A PAM image has no pixel road: its rows pass as bytes only.
    const bool pam = format == PAM_FORMAT;
    const bool raw = !pnm_is_plain(format);
    const raw_layout f = pnm_image_layout(image);
    // Rows below take at most 4 padding pixels (y % 5).
    const raw_padding pad =
        pnm_raw_padding(f, pnm_padding_samples(image, nullptr, in->name).data(), 4);
    raw_file file;
    if (raw && pnm_open_raw_file(in, f, cols, rows, &file)) {
        for (int y = 0; y < rows; ++y) {
            std::int64_t offset = 0;
            const unsigned char* span = pnm_pread_raw_span(&file, y, y % cols, cols - 1, &offset);
            pnm_write_raw_row(out, f, span, offset, cols - y % cols, y % 3, 0, pad);
        }
        in->row = 0;
    }
    pnm_write_header(out, image, cols, rows);
    for (int y = 0; y < rows; ++y) {
        if (pam || (raw && y % 3 == 0)) {
            const unsigned char* bytes = pnm_read_raw_row(in, cols, f);
            pnm_write_raw_row(out, f, bytes, y % cols, cols - y % cols, y % 5, y % 3, pad);
            continue;
        }
        if (y % 2) {
            pnm_skip_row(in, cols, maxval, format);
            continue;
        }
        pnm_read_row(in, *row, cols, maxval, format);
        pnm_write_row(out, *row, cols, maxval, format, y % 4 == 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The image goes to standard output; keep it off the terminal.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
        __builtin_trap();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    pm_stream* in = nullptr;
    pixel* row = nullptr;
    try {
        in = pm_openr(path.c_str());
        cut_whole(in, &row);
    } catch (const pm_fuzz_abort&) {
    }
    pm_stdout()->end = 0; // drop what was not flushed; the next input starts afresh
    pm_freerow(row);
    if (in)
        pm_close(in);
    close(fd);
    return 0;
}
