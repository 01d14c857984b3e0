// Streams: buffered reading and writing on file descriptors.
#include "streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "messages.h"
#include "platform.h"

namespace {

// Large enough that a read or write costs little next to the bytes it moves.
constexpr std::size_t buffer_size = 256 * 1024;

void reserve(pm_stream* s, std::size_t n)
{
    if (n <= s->cap)
        return;
    auto* grown = static_cast<unsigned char*>(std::realloc(s->buf, n));
    if (!grown)
        pm_error("Out of memory: cannot get a buffer of %zu bytes for %s.", n, s->name.c_str());
    s->buf = grown;
    s->cap = n;
}

// Output files' buffers: many of these may be open at once, one for each
// tile of a band; room for two of the pieces that the row codecs ask for
// keeps them from flushing at every row.
constexpr std::size_t file_buffer_size = 2 * pm_chunk;

// The buffers of closed output files, kept for the next ones: a run that
// writes thousands of tiles would otherwise map and fault in fresh memory
// for every one of them. Plain storage, never destroyed, so that the
// buffers stay reachable until the process ends.
constexpr std::size_t most_spare_buffers = 256;
unsigned char* spare_file_buffers[most_spare_buffers];
std::size_t spare_count = 0;

// Where an output file's buffer starts when no spare one is left: it
// doubles as the file needs, up to file_buffer_size.
constexpr std::size_t file_buffer_start = 512;

pm_stream* new_stream(int fd, std::string name, bool output, std::size_t size = buffer_size)
{
    auto* s = new pm_stream;
    s->fd = fd;
    s->name = std::move(name);
    s->output = output;
    s->most = size;
    if (size != file_buffer_size)
        reserve(s, size);
    else if (spare_count > 0) {
        s->buf = spare_file_buffers[--spare_count];
        s->cap = file_buffer_size;
    } else
        reserve(s, file_buffer_start);
    // A pipe's default 64 KiB buffer makes the two processes take turns at
    // every few rows; a larger one lets them run side by side.
    pm_widen_pipe(fd);
    return s;
}

[[noreturn]] void read_failed(const pm_stream* s, int err)
{
    if (s->row < 0)
        pm_error("Cannot read the header of %s: %s.", s->name.c_str(), std::strerror(err));
    pm_error("Cannot read row %d of %s: %s.", s->row, s->name.c_str(), std::strerror(err));
}

// Moves the unread bytes to the front and reads more after them, until at
// least n bytes are there or the file ends. Returns the bytes available.
std::size_t fill(pm_stream* s, std::size_t n)
{
    if (s->pos > 0) {
        std::memmove(s->buf, s->buf + s->pos, s->end - s->pos);
        s->end -= s->pos;
        s->pos = 0;
    }
    while (s->end < n) {
        // Grow towards n as the bytes come, not at once: a header may
        // declare rows far larger than the file that follows it.
        if (s->end == s->cap)
            reserve(s, std::min(n, std::max(2 * s->cap, buffer_size)));
        ssize_t got = read(s->fd, s->buf + s->end, s->cap - s->end);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            read_failed(s, errno);
        }
        s->end += std::size_t(got);
    }
    return s->end;
}

void write_all(const pm_stream* s, const unsigned char* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = write(s->fd, data + done, n - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            pm_error("Cannot write to %s: %s.", s->name.c_str(), std::strerror(errno));
        }
        done += std::size_t(put);
    }
}

void flush(pm_stream* s)
{
    write_all(s, s->buf, s->end);
    s->written += std::int64_t(s->end);
    s->end = 0;
}

// Flushes the buffer up to the last page boundary of the file in it, and
// moves the rest to the front: writes that start inside a page of the file
// cost the file system twice as much as whole pages do (a whole cut after
// a 19-byte header was written at half the speed of cat). A buffer that
// holds no whole page past where it starts is flushed whole.
void flush_pages(pm_stream* s)
{
    const std::size_t page = 4096;
    const std::size_t tail = std::size_t((s->written + std::int64_t(s->end)) % page);
    if (tail >= s->end || s->end - tail < page) {
        flush(s);
        return;
    }
    const std::size_t n = s->end - tail;
    write_all(s, s->buf, n);
    s->written += std::int64_t(n);
    std::memmove(s->buf, s->buf + n, tail);
    s->end = tail;
}

} // namespace

void pm_flush(pm_stream* s)
{
    flush(s);
}

pm_stream* pm_openr(const char* name)
{
    if (std::strcmp(name, "-") == 0)
        return new_stream(STDIN_FILENO, "standard input", false);
    int fd = pm_open(name, O_RDONLY);
    if (fd < 0)
        pm_error("Cannot open '%s': %s.", name, std::strerror(errno));
    return new_stream(fd, std::string("'") + name + "'", false);
}

pm_stream* pm_openw_fd(int fd, std::string name)
{
    return new_stream(fd, std::move(name), true, file_buffer_size);
}

pm_stream* pm_stdout()
{
    static pm_stream* out = new_stream(STDOUT_FILENO, "standard output", true);
    return out;
}

void pm_close(pm_stream* s)
{
    if (s->output)
        flush(s);
    if (close(s->fd) != 0 && errno != EINTR) {
        if (s->output)
            pm_error("Cannot write to %s: %s.", s->name.c_str(), std::strerror(errno));
        pm_error("Cannot close %s: %s.", s->name.c_str(), std::strerror(errno));
    }
    if (s->output && s->cap == file_buffer_size && spare_count < most_spare_buffers)
        spare_file_buffers[spare_count++] = s->buf;
    else
        std::free(s->buf);
    delete s;
}

int pm_refill_getc(pm_stream* s)
{
    if (fill(s, 1) == 0)
        return -1;
    return s->buf[s->pos++];
}

const unsigned char* pm_need(pm_stream* s, std::size_t n)
{
    if (s->end - s->pos < n && fill(s, n) < n)
        return nullptr;
    return s->buf + s->pos;
}

unsigned char* pm_space(pm_stream* s, std::size_t n)
{
    if (s->cap - s->end >= n)
        return s->buf + s->end;
    if (s->end + n <= s->most) {
        reserve(s, std::min(s->most, std::max(2 * s->cap, s->end + n)));
    } else {
        flush_pages(s);
        reserve(s, s->end + n);
    }
    return s->buf + s->end;
}

void pm_write(pm_stream* s, const void* data, std::size_t n)
{
    // A large piece goes out as it is rather than through the buffer.
    if (n >= std::max(s->cap, s->most) / 2) {
        flush(s);
        write_all(s, static_cast<const unsigned char*>(data), n);
        s->written += std::int64_t(n);
        return;
    }
    std::memcpy(pm_space(s, n), data, n);
    pm_commit(s, n);
}

bool pm_is_regular_file(const pm_stream* s, std::int64_t* size)
{
    return pm_regular_file_size(s->fd, size);
}

std::int64_t pm_tell(const pm_stream* s)
{
    std::int64_t at = pm_lseek(s->fd, 0, SEEK_CUR);
    if (at < 0)
        pm_error("Cannot find the position in %s: %s.", s->name.c_str(), std::strerror(errno));
    return at - std::int64_t(s->end - s->pos);
}

void pm_seek(pm_stream* s, std::int64_t offset)
{
    if (pm_lseek(s->fd, offset, SEEK_SET) < 0)
        pm_error("Cannot move to offset %llu in %s: %s.", static_cast<unsigned long long>(offset),
                 s->name.c_str(), std::strerror(errno));
    s->pos = s->end = 0;
}

std::size_t pm_readat(pm_stream* s, void* buf, std::size_t n, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        std::ptrdiff_t got = pm_pread(s->fd, static_cast<unsigned char*>(buf) + done, n - done,
                                      offset + std::int64_t(done));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            read_failed(s, errno);
        }
        done += std::size_t(got);
    }
    return done;
}

std::size_t pm_writeat(pm_stream* s, const void* buf, std::size_t n, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        std::ptrdiff_t put = pm_pwrite(s->fd, static_cast<const unsigned char*>(buf) + done,
                                       n - done, offset + std::int64_t(done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            pm_error("Cannot write to %s: %s.", s->name.c_str(), std::strerror(errno));
        }
        done += std::size_t(put);
    }
    return n;
}
