// Streams: buffered reading and writing on file descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tiff_reading;
struct tiff_output;

// One open file. Reading fills buf[pos, end); writing gathers buf[0, end)
// until it is flushed. Every failure ends the program through pm_error.
struct pm_stream {
    int fd = -1;
    std::string name; // how messages name it: "'photo.ppm'", "standard input"
    bool output = false;
    unsigned char* buf = nullptr;
    std::size_t cap = 0;
    // An output's buffer grows up to this before it is flushed: a file's
    // starts small, so that thousands of tiny tiles open at once take
    // little memory.
    std::size_t most = 0;
    std::size_t pos = 0;
    std::size_t end = 0;
    int row = -1; // row being read, for messages; -1 while in the header
    std::int64_t written = 0; // the bytes of an output handed to the system
    // A TIFF file open on the stream across its pages (tiff_codec.h).
    tiff_reading* tiff_in = nullptr;
    tiff_output* tiff_out = nullptr;
};

// Opens a file for reading; "-" is standard input. Never returns on failure.
pm_stream* pm_openr(const char* name);

// A stream for writing to the open descriptor fd, which it then owns;
// messages call it name. Never returns when no buffer can be had.
pm_stream* pm_openw_fd(int fd, std::string name);

// Standard output, the stream that carries the image.
pm_stream* pm_stdout();

// Hands what the output stream has gathered to the system. Never returns
// when it cannot be written.
void pm_flush(pm_stream* s);

// Flushes (for output) and closes the stream, then frees it. Never returns
// when the data could not be written or the descriptor not closed.
void pm_close(pm_stream* s);

// Refills the buffer and returns the next byte, or -1 at the end of the file.
int pm_refill_getc(pm_stream* s);

// The next byte of the stream, or -1 at the end of the file.
inline int pm_getc(pm_stream* s)
{
    if (s->pos < s->end)
        return s->buf[s->pos++];
    return pm_refill_getc(s);
}

// Steps back over the byte that pm_getc just returned.
inline void pm_ungetc(pm_stream* s)
{
    --s->pos;
}

// Makes the next n bytes contiguous in the buffer and returns them, without
// consuming them; returns nullptr when the file ends before n bytes.
const unsigned char* pm_need(pm_stream* s, std::size_t n);

// Consumes n bytes that pm_need made available.
inline void pm_skip(pm_stream* s, std::size_t n)
{
    s->pos += n;
}

// The most that the row codecs ask of pm_need or pm_space at once: rows of
// any width pass in pieces of this size, and the buffers never grow for them.
constexpr std::size_t pm_chunk = 64 * 1024;

// Returns room for n bytes at the end of the output buffer; pm_commit then
// says how many of them were filled.
unsigned char* pm_space(pm_stream* s, std::size_t n);

inline void pm_commit(pm_stream* s, std::size_t n)
{
    s->end += n;
}

// Appends n bytes to the output.
void pm_write(pm_stream* s, const void* data, std::size_t n);

// Whether the stream reads a regular file, which can be read by position;
// if so, *size is the file's size.
bool pm_is_regular_file(const pm_stream* s, std::int64_t* size);

// The file offset of the next byte that pm_getc would return; for a regular
// file only.
std::int64_t pm_tell(const pm_stream* s);

// Moves a regular file's stream to the file offset, dropping what it had
// read ahead. Never returns when the system refuses.
void pm_seek(pm_stream* s, std::int64_t offset);

// Reads up to n bytes at the file offset, without moving the stream; returns
// how many were read, fewer than n only at the end of the file. Never
// returns when the file cannot be read. Where the system has no pread
// (Windows) the descriptor's position moves: pm_seek before reading on.
std::size_t pm_readat(pm_stream* s, void* buf, std::size_t n, std::int64_t offset);

// Writes the n bytes at the file offset of an output stream's regular
// file, past what its buffer holds (pm_flush it first), and returns n.
// Never returns when the file cannot be written. Where the system has no
// pwrite (Windows) the descriptor's position moves.
std::size_t pm_writeat(pm_stream* s, const void* buf, std::size_t n, std::int64_t offset);
