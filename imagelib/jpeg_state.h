// What the JPEG codec's two files share: libjpeg's decompressor open on a
// stream, which both the decoding of pixels (jpeg_codec.cpp) and the
// copying of DCT blocks (jpeg_copy.cpp) read from.
#pragma once

#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <string>

#include "image.h"
#include "streams.h"

// libjpeg reads the stream's buffer in place: the bytes from the stream's
// pos to its end are lent to it, and what it has not taken when the image
// ends goes back to the stream, so that the next image of a stream of
// JPEGs starts where this one's EOI ends.
struct jpeg_source {
    jpeg_source_mgr mgr;
    pm_stream* s = nullptr;
    // The stream ended where libjpeg wanted more: libjpeg was handed an EOI
    // in its place, and decodes what follows as if its data were zero.
    bool ended = false;
};

struct jpeg_decoding; // the decoded rows' state, jpeg_codec.cpp's own
struct jpeg_copy_reading;

struct jpeg_reading {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source source;
    pm_stream* s = nullptr;
    bool verbose = false;
    jpeg_facts facts;
    int cols = 0;
    int rows = 0;
    // Where messages say the reading stands: "reading row 5", "" in the
    // header.
    std::string doing;
    jpeg_decoding* decoding = nullptr;
    // A copy of DCT blocks begun on the reading (jpeg_copy.cpp), which
    // jpeg_read_free frees where a failure left it.
    jpeg_copy_reading* copy = nullptr;
};

// Creates r's decompressor on s, its errors routed into pm_error (naming
// s and r->doing) and its warnings to standard error where verbose; it
// reads from the stream's position on. jpeg_destroy_decompress frees it.
void jpeg_open_source(jpeg_reading* r, pm_stream* s, bool verbose);

// "'x.jpg' is not a valid JPEG image: <why> (reading row 5).", through
// pm_error.
[[noreturn]] void jpeg_bad(const jpeg_reading* r, const std::string& why);

// Never returns when the stream has ended where libjpeg wanted more data,
// saying that the file ends before the data of what is named ("row 5",
// "iMCU row 3").
void jpeg_check_not_ended(const jpeg_reading* r, const std::string& what);

// Gives the bytes that libjpeg has not taken back to the stream, and takes
// the source off it: after the image's EOI, before the reading is freed.
void jpeg_return_unread(jpeg_reading* r);

// Frees a copy's reading (jpeg_copy.cpp); nothing for nullptr.
void jpeg_copy_free(jpeg_copy_reading* c);

// libjpeg's message for its last error or warning, without a final period.
std::string jpeg_last_words(j_common_ptr cinfo);
