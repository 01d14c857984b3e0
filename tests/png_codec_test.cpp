// The PNG codec: the corpus against its manifest, round trips of every
// colour type and depth through the writer, interlaced files against
// plain ones, plans of a rectangle, the chunks an edited copy keeps, padding in a
// palette, concatenated streams and malformed files.
//
// Fixtures are built here byte by byte (chunks, filter bytes, Adam7 passes)
// with zlib, independently of libpng.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "messages.h"
#include "pam_header.h"
#include "png_codec.h"
#include "pnm_header.h"
#include "support/build_kind.h"
#include "support/child_run.h"
#include "support/corpus_manifest.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// ---- PNG files by hand ----

std::string be32(std::uint32_t v)
{
    // PNG stores its numbers with the most significant byte first. The braces build a string of
    // exactly four chars, zeros included: 1000 becomes 00 00 03 E8.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length field counts the data alone, while the CRC covers the type and the data. A bad CRC is
// the right one with its lowest bit flipped, so it differs from the right one whatever the
// content. The type must be four characters, since nothing here checks it.
std::string chunk(const std::string& type, const std::string& data, bool bad_crc = false)
{
    const std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc) ^ (bad_crc ? 1 : 0));
}

// Eight bytes long, which the rest of the file relies on: the walks over chunks start at offset 8,
// and one malformed case joins its own eight bytes to head.substr(8).
const std::string signature = "\x89PNG\r\n\x1a\n"s;

// Thirteen data bytes: width, height, depth, colour type, compression method 0, filter method 0
// and the interlace flag. The sum starts from a std::string, so each char is appended as a byte
// instead of being added as a number. With length, type and CRC the chunk takes 25 bytes, its data
// starting at offset 8.
std::string ihdr(std::uint32_t cols, std::uint32_t rows, int depth, int colour_type,
                 bool interlaced)
{
    return chunk("IHDR", be32(cols) + be32(rows) + char(depth) + char(colour_type) + '\0' + '\0' +
                             char(interlaced ? 1 : 0));
}

// Makes a complete zlib stream. compress2 takes the room available in size and leaves the bytes
// used there, so the string is first made as long as compressBound's worst case and then cut to
// the real length. Without that cut, padding zeros would end up inside the chunk.
std::string deflated(const std::string& raw)
{
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

// An image in the PNG form: each pixel's samples in the file's order.
struct form_image {
    int cols = 0;
    int rows = 0;
    int colour_type = 0;
    int depth = 8;
    // Row by row with the channels of a pixel side by side, one number per sample and unpacked at
    // any depth. In a palette image these are indices. The length must be cols * rows *
    // channels(), because pixel() does no bounds check.
    std::vector<std::uint32_t> samples;
    // Three bytes an entry, red, green, blue; it stays empty for the other colour types.
    std::vector<unsigned char> palette;
    // One alpha for each palette entry from the first on. The list may be shorter than the
    // palette, and the entries past its end count as opaque.
    std::vector<unsigned char> alphas;
    bool has_key = false;
    // Gray uses only the first number and RGB uses the three of them, at the scale of the image's
    // own depth.
    std::uint16_t key[3] = {0, 0, 0};

    // Samples that the file stores for a pixel. A palette index counts as one, and neither a key
    // nor palette alphas add a channel here, though they do add one to the PNM form.
    int channels() const
    {
        return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    }
    // Points at the first of the pixel's channels() samples. In an RGB image 3 wide, pixel (1, 1)
    // starts at (1 * 3 + 1) * 3 = 12. The factors are widened before they are multiplied, so large
    // images do not overflow an int.
    const std::uint32_t* pixel(int x, int y) const
    {
        return samples.data() +
               (std::size_t(y) * std::size_t(cols) + std::size_t(x)) * std::size_t(channels());
    }
    // What the writer, the PNM view and the padding need to know of an image. Size and samples are
    // not part of it, and neither the chunks nor the interlaced flag is set, so a test that wants
    // those sets them itself.
    png_facts facts() const
    {
        png_facts f;
        f.colour_type = colour_type;
        f.bit_depth = depth;
        f.palette = palette;
        f.alphas = alphas;
        f.has_key = has_key;
        std::copy(key, key + 3, f.key);
        return f;
    }
};

// A linear congruential generator, so that a fixed seed gives the same image on each run and a
// failure can be repeated. The lowest bits of such a generator repeat after a few steps, which is
// why the low eight are dropped; the 24 left are enough for a 16-bit sample.
std::uint32_t next_random(std::uint32_t* seed)
{
    *seed = *seed * 1103515245u + 12345u;
    return *seed >> 8;
}

// A variant: colour type, depth, and tRNS (a palette's alphas or a key).
struct variant {
    int colour_type;
    int depth;
    bool trns;
};

// Each pairing of colour type and depth that PNG allows, and each of them again with tRNS where
// PNG permits that chunk. Types 4 and 6 carry an alpha channel of their own and may not have one.
const variant variants[] = {
    {0, 1, false}, {0, 2, false}, {0, 4, false}, {0, 8, false},  {0, 16, false}, {0, 1, true},
    {0, 2, true},  {0, 4, true},  {0, 8, true},  {0, 16, true},  {2, 8, false},  {2, 16, false},
    {2, 8, true},  {2, 16, true}, {4, 8, false}, {4, 16, false}, {6, 8, false},  {6, 16, false},
    {3, 1, false}, {3, 2, false}, {3, 4, false}, {3, 8, false},  {3, 1, true},   {3, 2, true},
    {3, 4, true},  {3, 8, true},
};

// Goes into SCOPED_TRACE, to tell which entry of the table a failure belongs to.
std::string variant_name(const variant& v)
{
    return "colour type " + std::to_string(v.colour_type) + ", " + std::to_string(v.depth) +
           " bits" + (v.trns ? ", tRNS" : "");
}

// Fills an image from the seed alone, so equal arguments give equal images. The draws come in a
// fixed order, palette, alphas, then samples, and an added draw would change the samples that
// follow it.
form_image pattern(const variant& v, int cols, int rows, std::uint32_t seed)
{
    form_image img;
    img.cols = cols, img.rows = rows, img.colour_type = v.colour_type, img.depth = v.depth;
    // The largest sample at the depth, for example 15 at 4 bits.
    const std::uint32_t full = v.depth == 16 ? 65535 : (1u << v.depth) - 1;
    std::uint32_t top = full;
    if (v.colour_type == 3) {
        // At 8 bits the palette stops at 200 entries out of 256, which exercises a palette shorter
        // than the depth allows. The smaller depths get a full one, such as 4 entries at 2 bits.
        const int entries = std::min(1 << v.depth, 200);
        for (int i = 0; i < 3 * entries; ++i)
            img.palette.push_back(static_cast<unsigned char>(next_random(&seed)));
        // Just over half of the entries get an alpha: 3 of 4, or 101 of 200. The rest test the
        // rule that a missing alpha is opaque. The first alpha is 0, so at least one entry is
        // below 255 and the PNM form surely gains an alpha channel.
        if (v.trns)
            for (int i = 0; i < entries / 2 + 1; ++i)
                img.alphas.push_back(static_cast<unsigned char>(i == 0 ? 0 : next_random(&seed)));
        // Indices stay inside the palette, because expected_pnm looks them up without a check.
        top = std::uint32_t(entries - 1);
    }
    const std::size_t n = std::size_t(cols) * std::size_t(rows) * std::size_t(img.channels());
    for (std::size_t i = 0; i < n; ++i)
        img.samples.push_back(next_random(&seed) % (top + 1));
    if (v.trns && v.colour_type != 3) {
        img.has_key = true;
        // The key of some pixel, so that it matches at least there.
        const std::uint32_t* p = img.pixel(cols / 2, rows / 2);
        // The variants that reach this are gray and RGB, with one or three channels, so the three
        // places of the key are enough.
        for (int j = 0; j < img.channels(); ++j)
            img.key[j] = static_cast<std::uint16_t>(p[j]);
    }
    return img;
}

// Pixels xs of row y, packed at the image's depth.
std::string packed_pixels(const form_image& img, int y, const std::vector<int>& xs)
{
    std::string out;
    const int c = img.channels();
    // From 8 bits on, samples fill whole bytes and pixels are simply joined, with the high byte
    // first at 16 bits.
    if (img.depth >= 8) {
        for (int x : xs)
            for (int j = 0; j < c; ++j) {
                const std::uint32_t v = img.pixel(x, y)[j];
                if (img.depth == 16)
                    out += char(v >> 8);
                out += char(v);
            }
        return out;
    }
    // Rounds up to whole bytes: five 4-bit pixels need (20 + 7) / 8 = 3. The bytes start as zeros
    // because the pixels are then ORed in, which also leaves the unused bits at the end of the row
    // zero.
    out.assign((xs.size() * std::size_t(img.depth) + 7) / 8, '\0');
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Pixels are packed from the high end of a byte. At 2 bits, pixel 1 begins at bit 2 and is
        // shifted left by 8 - 2 - 2 = 4. Depths below 8 divide 8, so no pixel straddles two bytes,
        // and they have a single channel, hence the index 0.
        const std::size_t bit = i * std::size_t(img.depth);
        out[bit / 8] = char(out[bit / 8] | (img.pixel(xs[i], y)[0] << (8 - img.depth - bit % 8)));
    }
    return out;
}

// The filtered rows (filter type 0), whole or as the seven Adam7 passes.
std::string image_data(const form_image& img, bool interlaced)
{
    // Each pair is x then y, here and in the steps below. Together the seven passes visit each
    // pixel exactly once.
    static const int starts[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    static const int steps[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    std::string raw;
    for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
        const int x0 = interlaced ? starts[p][0] : 0, y0 = interlaced ? starts[p][1] : 0;
        const int dx = interlaced ? steps[p][0] : 1, dy = interlaced ? steps[p][1] : 1;
        std::vector<int> xs;
        for (int x = x0; x < img.cols; x += dx)
            xs.push_back(x);
        // A pass without columns has no rows at all in the file, not even filter bytes. An image 1
        // wide skips the second, fourth and sixth passes, which start at columns 4, 2 and 1. A
        // filter byte left here would shift the data of the passes after it. A pass without rows
        // needs no check, since its loop does not run.
        if (xs.empty())
            continue;
        for (int y = y0; y < img.rows; y += dy)
            raw += '\0' + packed_pixels(img, y, xs);
    }
    return raw;
}

// PLTE comes before tRNS, as PNG requires. A palette's alphas take one byte each, while a key is
// written as numbers of two bytes.
std::string palette_chunks(const form_image& img)
{
    std::string out;
    if (!img.palette.empty())
        out += chunk("PLTE", std::string(img.palette.begin(), img.palette.end()));
    if (!img.alphas.empty())
        out += chunk("tRNS", std::string(img.alphas.begin(), img.alphas.end()));
    if (img.has_key) {
        std::string key;
        // A key number takes two bytes at any depth, so gray writes 2 bytes and RGB 6. The gray
        // key 300 becomes 01 2C.
        for (int j = 0; j < (img.colour_type == 2 ? 3 : 1); ++j)
            key += {char(img.key[j] >> 8), char(img.key[j])};
        out += chunk("tRNS", key);
    }
    return out;
}

// A whole file: the chunks before PLTE, between it and IDAT, and after IDAT
// are given as their bytes.
std::string hand_png(const form_image& img, bool interlaced, const std::string& before = "",
                     const std::string& between = "", const std::string& after = "")
{
    // The extra chunks go in as raw bytes in the place they are given, so a caller can pass broken
    // or misplaced ones. The image data is one IDAT chunk holding one zlib stream.
    return signature +
           ihdr(std::uint32_t(img.cols), std::uint32_t(img.rows), img.depth, img.colour_type,
                interlaced) +
           before + palette_chunks(img) + between +
           chunk("IDAT", deflated(image_data(img, interlaced))) + after + chunk("IEND", "");
}

// ---- reading and writing through the codec ----

pm_stream* open_as(const std::string& path, const std::string& name)
{
    // The name replaces the scratch path in messages, which lets the tests compare whole error
    // lines. The caller owns the stream and closes it with pm_close.
    pm_stream* s = pm_openr(path.c_str());
    s->name = "'" + name + "'";
    return s;
}

// Both ends are inclusive, so {0, 0, 0, 0} is a single pixel. The -1 can be resolved only once the
// image's size is known, which read_rows and the expected_ functions each do for themselves.
struct rect {
    int first_row = 0, last_row = -1, first_col = 0, last_col = -1; // -1: the image's last
};

// The result of one reading. Rows are copies, so they outlive the reading, and rows and offsets
// run in step: offsets[i] tells where the first wanted pixel lies in rows[i], which samples_of
// needs for bitmaps.
struct decoded {
    image_info image;
    std::vector<std::string> rows;
    std::vector<std::int64_t> offsets;
};

// The bytes that a row of n pixels in a form takes from its offset on.
std::size_t row_span(const image_info& view, bool pnm_form, std::int64_t offset, std::size_t n)
{
    // Bitmaps count in bits, and the offset bits before the first pixel take room too: offset 3
    // and 10 pixels give (3 + 10 + 7) / 8 = 2 bytes.
    if (pnm_form && view.format == RPBM_FORMAT)
        return (std::size_t(offset) + n + 7) / 8;
    // The other PNM formats use whole bytes, two for a sample once maxval passes 255. Five RGB
    // pixels at maxval 65535 take 5 * 3 * 2 = 30 bytes.
    if (pnm_form)
        return n * std::size_t(view.depth) * (view.maxval > 255 ? 2 : 1);
    // The PNG form spends a full byte on each sample even below 8 bits, so nine 4-bit palette
    // pixels take nine bytes.
    const std::size_t c = std::size_t(png_form_depth(view.png));
    return n * c * (view.png.bit_depth == 16 ? 2 : 1);
}

// Runs a whole reading in the order the codec is used in: start, plan, rows from the top down,
// end. The stream stays open and stands after the image, so a caller can go on to the next one in
// the same stream.
decoded read_rows(pm_stream* s, bool pnm_form, rect r, int step = 1)
{
    decoded d;
    png_reading* reading = png_read_start(s, &d.image, false);
    // Only png_read_start fills in the image's size, so the open ends of the rectangle are settled
    // after it and before the plan.
    if (r.last_row < 0)
        r.last_row = d.image.rows - 1;
    if (r.last_col < 0)
        r.last_col = d.image.cols - 1;
    png_read_plan(reading, pnm_form, r.first_row, r.last_row, r.first_col, r.last_col);
    const std::size_t n = std::size_t(r.last_col - r.first_col + 1);
    // Steps skip rows inside the plan: rows 1 to 12 with a step of 3 ask for 1, 4, 7 and 10, and
    // the reader has to pass over those between.
    for (int y = r.first_row; y <= r.last_row; y += step) {
        std::int64_t offset = 0;
        const unsigned char* row = png_read_row(reading, y, &offset);
        d.rows.emplace_back(reinterpret_cast<const char*>(row),
                            row_span(d.image, pnm_form, offset, n));
        d.offsets.push_back(offset);
    }
    png_read_end(reading);
    return d;
}

// Names the stream after the last slash of the path. A path without a slash keeps its whole name,
// since npos + 1 is 0.
decoded decode_file(const std::string& path, bool pnm_form, rect r = {}, int step = 1)
{
    pm_stream* s = open_as(path, path.substr(path.rfind('/') + 1));
    decoded d = read_rows(s, pnm_form, r, step);
    pm_close(s);
    return d;
}

// The samples of decoded rows, each a number, a PBM pixel 1 for black.
std::vector<std::uint32_t> samples_of(const decoded& d, bool pnm_form, std::size_t n)
{
    // Brings either form to plain numbers, so that expectations need no knowledge of packing. The
    // count n is in pixels a row and must be the width that was planned, or the loops would run
    // past the copied bytes.
    std::vector<std::uint32_t> out;
    const bool bits = pnm_form && d.image.format == RPBM_FORMAT;
    const std::size_t per_pixel =
        pnm_form ? std::size_t(d.image.depth) : std::size_t(png_form_depth(d.image.png));
    const bool wide = pnm_form ? d.image.maxval > 255 : d.image.png.bit_depth == 16;
    for (std::size_t y = 0; y < d.rows.size(); ++y) {
        const auto* p = reinterpret_cast<const unsigned char*>(d.rows[y].data());
        if (bits) {
            for (std::size_t i = 0; i < n; ++i) {
                // Bit 0 of a row is the high bit of its first byte. With offset 3, the first pixel
                // is p[0] shifted right by 4.
                const std::size_t b = std::size_t(d.offsets[y]) + i;
                out.push_back((p[b / 8] >> (7 - b % 8)) & 1);
            }
            continue;
        }
        // Wide samples are read with the high byte first: 01 2C gives 300.
        for (std::size_t i = 0; i < n * per_pixel; ++i)
            out.push_back(wide ? std::uint32_t(p[2 * i]) << 8 | p[2 * i + 1] : p[i]);
    }
    return out;
}

// What the PNM form must hold for an image, by the corpus's mapping.
std::vector<std::uint32_t> expected_pnm(const form_image& img, rect r = {}, int step = 1)
{
    const std::uint32_t full = img.depth == 16 ? 65535 : (1u << img.depth) - 1;
    // The alpha channel depends on the values and not on the presence of tRNS: a list that is
    // empty or holds only 255 leaves a palette image as plain RGB.
    const bool alpha_palette =
        std::any_of(img.alphas.begin(), img.alphas.end(), [](unsigned char a) { return a < 255; });
    std::vector<std::uint32_t> out;
    if (r.last_row < 0)
        r.last_row = img.rows - 1;
    if (r.last_col < 0)
        r.last_col = img.cols - 1;
    for (int y = r.first_row; y <= r.last_row; y += step)
        for (int x = r.first_col; x <= r.last_col; ++x) {
            const std::uint32_t* p = img.pixel(x, y);
            // A palette index becomes the three bytes of its entry, then an alpha if any entry has
            // one below 255. With alphas {128}, index 0 gives 128 and index 1 gives 255.
            if (img.colour_type == 3) {
                for (int j = 0; j < 3; ++j)
                    out.push_back(img.palette[3 * p[0] + std::size_t(j)]);
                if (alpha_palette)
                    out.push_back(p[0] < img.alphas.size() ? img.alphas[p[0]] : 255);
                continue;
            }
            // One-bit gray turns into a bitmap, where 1 is black, while 0 is black in PNG, so the
            // value is flipped. With a key the same image becomes a PAM with alpha and its samples
            // stay as they are.
            if (img.colour_type == 0 && img.depth == 1 && !img.has_key) {
                out.push_back(1 - p[0]);
                continue;
            }
            bool match = true;
            for (int j = 0; j < img.channels(); ++j) {
                out.push_back(p[j]);
                match = match && p[j] == img.key[j];
            }
            // The key becomes an alpha sample: 0 where the pixel's samples all equal the key's,
            // otherwise the depth's maximum, such as 15 at 4 bits. RGB pixels that match in only
            // one or two samples stay opaque.
            if (img.has_key)
                out.push_back(match ? 0 : full);
        }
    return out;
}

// The PNG form is the file's own samples: palette indices stay indices, and a key adds no alpha.
// The rectangle and the step work as in expected_pnm.
std::vector<std::uint32_t> expected_form(const form_image& img, rect r = {}, int step = 1)
{
    std::vector<std::uint32_t> out;
    if (r.last_row < 0)
        r.last_row = img.rows - 1;
    if (r.last_col < 0)
        r.last_col = img.cols - 1;
    for (int y = r.first_row; y <= r.last_row; y += step)
        for (int x = r.first_col; x <= r.last_col; ++x)
            out.insert(out.end(), img.pixel(x, y), img.pixel(x, y) + img.channels());
    return out;
}

// The rows of an image in the PNG form's bytes.
std::vector<std::string> form_rows(const form_image& img)
{
    // One byte a sample below 16 bits, which is the layout that row_span counts for this form. It
    // differs from packed_pixels, which packs small depths as the file does.
    std::vector<std::string> rows;
    for (int y = 0; y < img.rows; ++y) {
        std::string row;
        for (int x = 0; x < img.cols; ++x)
            for (int j = 0; j < img.channels(); ++j) {
                const std::uint32_t v = img.pixel(x, y)[j];
                if (img.depth == 16)
                    row += char(v >> 8);
                row += char(v);
            }
        rows.push_back(row);
    }
    return rows;
}

// Writes rows in the PNG form through the codec to a new scratch file.
std::string write_png(const std::string& name, int cols, const std::vector<std::string>& rows,
                      const png_facts& facts, const std::vector<png_chunk>& after = {},
                      int level = 6, bool unfiltered = false)
{
    // scratch_file has already created the file, so opening it needs no O_CREAT.
    const std::string path = scratch_file(name, "");
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    pm_stream* out = pm_openw_fd(fd, "'" + name + "'");
    // The header states the number of rows, so it is fixed here from rows.size(), and the loop
    // below hands over exactly that many.
    png_writing* w = png_write_start(out, cols, int(rows.size()), facts, level);
    // The switch is set before the first row, so that it holds for the whole image.
    if (unfiltered)
        png_write_unfiltered(w);
    for (const std::string& row : rows)
        png_write_row(w, reinterpret_cast<const unsigned char*>(row.data()));
    // The chunks for the place after the image data are handed over only now, once the rows are
    // out; those for earlier places travel in facts.
    png_write_end(w, after);
    pm_close(out);
    return path;
}

std::string write_image(const std::string& name, const form_image& img)
{
    return write_png(name, img.cols, form_rows(img), img.facts());
}

// The chunk types of a file, in order.
std::vector<std::string> chunk_types(const std::string& bytes)
{
    std::vector<std::string> types;
    // Starts past the signature. The condition ensures that a length and a type can be read. A
    // chunk takes 12 bytes around its data, four each for length, type and CRC, so the walk goes
    // from 8 past the 25 bytes of IHDR to 33.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length =
            std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        types.push_back(bytes.substr(at + 4, 4));
        at += 12 + length;
    }
    return types;
}

// The image data of a file's IDAT chunks, inflated into size bytes: each
// row's filter byte and its filtered bytes.
std::string inflated_data(const std::string& bytes, std::size_t size)
{
    // A PNG's zlib stream may be split over several IDAT chunks at any byte, so the pieces are
    // joined before inflating. One chunk alone need not inflate.
    std::string data;
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length =
            std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (bytes.compare(at + 4, 4, "IDAT") == 0)
            data += bytes.substr(at + 8, length);
        at += 12 + length;
    }
    std::string raw(size, '\0');
    // uncompress takes the room here and returns the bytes produced. Data longer than size makes
    // it fail and shorter data leaves got below size, so only an exact fit passes.
    uLongf got = uLongf(size);
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &got,
                   reinterpret_cast<const Bytef*>(data.data()), uLong(data.size())) != Z_OK ||
        got != size)
        throw std::runtime_error("the image data does not inflate into " + std::to_string(size) +
                                 " bytes");
    return raw;
}

// ---- the corpus ----

std::string corpus_dir()
{
    // An unset variable gives an empty string, on which the corpus tests skip themselves.
    const char* dir = std::getenv("BOXCARVE_CORPUS_PNG");
    return dir ? dir : "";
}

TEST(PngCorpus, EveryValidFileDecodesToTheManifest)
{
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_PNG is not set";
    std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    // Counts the files really decoded. Without the check at the end, a manifest that marks no file
    // as valid would pass with nothing tested.
    int valid = 0;
    for (const manifest_row& m : rows) {
        if (m.expect != "valid")
            continue;
        SCOPED_TRACE(m.file);
        ++valid;
        decoded d = decode_file(dir + "/" + m.file, true);
        // The manifest's columns are text, so the numbers are turned into text for the comparison.
        EXPECT_EQ(std::to_string(d.image.cols), m.width);
        EXPECT_EQ(std::to_string(d.image.rows), m.height);
        EXPECT_EQ(std::to_string(d.image.maxval), m.maxval);
        // The digest is taken over the samples as numbers, not over packed bytes, so the bit
        // offset or padding of a row does not matter.
        EXPECT_EQ(samples_digest(samples_of(d, true, std::size_t(d.image.cols))), m.digest);
        // The PNG form of every file reads too, to the same number of samples a pixel.
        decoded form = decode_file(dir + "/" + m.file, false);
        EXPECT_EQ(samples_of(form, false, std::size_t(form.image.cols)).size(),
                  std::size_t(d.image.cols) * std::size_t(d.image.rows) *
                      std::size_t(png_form_depth(d.image.png)));
    }
    EXPECT_GT(valid, 0);
}

TEST(PngCorpus, EveryInvalidFileFailsNamingIt)
{
    // A decode that fails ends the process with status 1, so each one runs in a forked child.
    SKIP_WITHOUT_FORK();
    const std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "BOXCARVE_CORPUS_PNG is not set";
    std::vector<manifest_row> rows = read_manifest(dir + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty()) << "no manifest in " << dir;
    for (const manifest_row& m : rows) {
        // Whatever is not marked valid has to fail, whichever other word the manifest uses.
        if (m.expect == "valid")
            continue;
        SCOPED_TRACE(m.file);
        child_result r = run_in_child([&] { decode_file(dir + "/" + m.file, true); });
        EXPECT_EQ(r.status, 1);
        // A search by rfind from position 0 asks whether the text starts so. The words stop after
        // "is not a", which covers both \"is not a PNG image\" and \"is not a valid PNG image\".
        EXPECT_EQ(r.err.rfind("boxcarve: '" + m.file + "' is not a", 0), 0u) << r.err;
        // The first newline is also the last character, so the message is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// ---- round trips ----

std::vector<int> widths_for(const variant& v)
{
    // Below 8 bits the end of a row can fall inside a byte, at a place that depends on the width.
    // Widths 1 to 17 cover each remainder modulo 8, and at 1 bit they reach a third byte.
    if (v.depth < 8)
        return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    return {1, 3, 17};
}

TEST(PngRoundTrip, EveryVariantThroughTheWriterAndBackInBothForms)
{
    // The seed goes up with each image, so that no two cases share their samples for lack of a new
    // seed, while the sequence is the same on each run.
    std::uint32_t seed = 7;
    for (const variant& v : variants)
        for (int cols : widths_for(v)) {
            SCOPED_TRACE(variant_name(v) + ", " + std::to_string(cols) + " wide");
            const form_image img = pattern(v, cols, 3, seed++);
            const std::string path = write_image("round-trip.png", img);
            decoded form = decode_file(path, false);
            EXPECT_EQ(samples_of(form, false, std::size_t(cols)), expected_form(img));
            // Palette and alphas must come back unchanged, including an alpha list shorter than
            // the palette, so that an edited copy does not gain or lose entries.
            EXPECT_EQ(form.image.png.palette, img.palette);
            EXPECT_EQ(form.image.png.alphas, img.alphas);
            EXPECT_EQ(form.image.png.has_key, img.has_key);
            EXPECT_FALSE(form.image.png.interlaced);
            decoded pnm = decode_file(path, true);
            EXPECT_EQ(samples_of(pnm, true, std::size_t(cols)), expected_pnm(img));
        }
}

TEST(PngRoundTrip, UnfilteredRowsGoOutAsTheyCameWhereTheChoiceWouldFilterThem)
{
    // Smooth curves, which the first rows choose every filter for.
    const struct {
        const char* name;
        int colour_type;
        int depth;
        int samples;
    } cases[] = {{"RGB", 2, 8, 3}, {"16-bit gray", 0, 16, 2}};
    const int cols = 120;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        png_facts facts;
        facts.colour_type = c.colour_type;
        facts.bit_depth = c.depth;
        std::vector<std::string> rows;
        for (int y = 0; y < 40; ++y) {
            std::string row;
            // The value wraps to a byte. At 16 bits x counts bytes and not pixels, because a row
            // is built directly in its written form: 240 bytes for 120 samples.
            for (int x = 0; x < cols * c.samples; ++x)
                row += char((x * x / 7 + y * y * 3 + x * y) / 5);
            rows.push_back(row);
        }
        // Each row has one filter byte in front: 40 * (360 + 1) = 14440 bytes for RGB and 40 *
        // (240 + 1) = 9640 for 16-bit gray.
        const std::size_t size = rows.size() * (rows[0].size() + 1);
        // Picks the filter byte of each row by stepping over the row's bytes.
        auto filters = [&](const std::string& data) {
            std::string bytes;
            for (std::size_t at = 0; at < data.size(); at += rows[0].size() + 1)
                bytes += data[at];
            return bytes;
        };
        const std::string chosen =
            inflated_data(slurp(write_png("chosen.png", cols, rows, facts)), size);
        // Shows that the writer does choose filters for these rows. If it left them unfiltered
        // anyway, the comparison with the plain file would prove nothing.
        EXPECT_NE(filters(chosen), std::string(rows.size(), '\0'));
        const std::string plain =
            inflated_data(slurp(write_png("plain.png", cols, rows, facts, {}, 6, true)), size);
        EXPECT_EQ(filters(plain), std::string(rows.size(), '\0'));
        std::string want;
        for (const std::string& row : rows)
            want += '\0' + row;
        // Filter type 0 stores the bytes as they are, so the inflated data must equal the input
        // rows with a zero before each.
        EXPECT_EQ(plain, want);
    }
}

TEST(PngRoundTrip, TheViewFollowsTheMapping)
{
    struct expectation {
        variant v;
        int format;
        int depth;
        std::uint32_t maxval;
        const char* tupltype;
    };
    // Depths below 8 keep their own maxval, such as 15 for 4 bits, and only the palette cases go
    // to 255, since palette entries are bytes. The third number is the count of channels, in which
    // a tRNS that has effect counts as one more.
    const expectation table[] = {
        {{0, 1, false}, RPBM_FORMAT, 1, 1, ""},
        {{0, 4, false}, RPGM_FORMAT, 1, 15, ""},
        {{0, 16, false}, RPGM_FORMAT, 1, 65535, ""},
        {{0, 1, true}, PAM_FORMAT, 2, 1, "GRAYSCALE_ALPHA"},
        {{0, 2, true}, PAM_FORMAT, 2, 3, "GRAYSCALE_ALPHA"},
        {{2, 8, false}, RPPM_FORMAT, 3, 255, ""},
        {{2, 16, true}, PAM_FORMAT, 4, 65535, "RGB_ALPHA"},
        {{4, 8, false}, PAM_FORMAT, 2, 255, "GRAYSCALE_ALPHA"},
        {{6, 16, false}, PAM_FORMAT, 4, 65535, "RGB_ALPHA"},
        {{3, 2, false}, RPPM_FORMAT, 3, 255, ""},
        {{3, 8, true}, PAM_FORMAT, 4, 255, "RGB_ALPHA"},
    };
    for (const expectation& e : table) {
        SCOPED_TRACE(variant_name(e.v));
        image_info view;
        png_pnm_view(pattern(e.v, 2, 2, 1).facts(), &view);
        EXPECT_EQ(view.format, e.format);
        EXPECT_EQ(view.depth, e.depth);
        EXPECT_EQ(view.maxval, e.maxval);
        EXPECT_EQ(view.tupltype, e.tupltype);
    }
    // A tRNS whose entries are all opaque leaves a palette image without alpha.
    form_image opaque = pattern({3, 4, false}, 2, 2, 1);
    // Only two of the 16 entries are listed, and both are 255; the others are opaque by default.
    opaque.alphas = {255, 255};
    image_info view;
    png_pnm_view(opaque.facts(), &view);
    EXPECT_EQ(view.format, RPPM_FORMAT);
}

TEST(PngRoundTrip, HandMadeFilesPlainAndInterlacedReadAlike)
{
    // Heights 1, 5 and 9 are chosen against the passes: a single row leaves those that start at
    // rows 4, 2 and 1 without rows, five rows reach the pass that starts at row 4, and nine begin
    // a second block of eight.
    std::uint32_t seed = 99;
    for (const variant& v : variants)
        for (int cols : widths_for(v))
            for (int rows : {1, 5, 9}) {
                SCOPED_TRACE(variant_name(v) + ", " + std::to_string(cols) + "x" +
                             std::to_string(rows));
                const form_image img = pattern(v, cols, rows, seed++);
                for (bool interlaced : {false, true}) {
                    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
                    const std::string path = scratch_file("hand.png", hand_png(img, interlaced));
                    // The same name is written again for each case, so both decodes must be done
                    // before the next file replaces it.
                    decoded form = decode_file(path, false);
                    EXPECT_EQ(form.image.png.interlaced, interlaced);
                    EXPECT_EQ(samples_of(form, false, std::size_t(cols)), expected_form(img));
                    decoded pnm = decode_file(path, true);
                    EXPECT_EQ(samples_of(pnm, true, std::size_t(cols)), expected_pnm(img));
                }
            }
}

TEST(PngPlans, ARectangleIsTheCutOfTheWholeDecode)
{
    // Bounds are inclusive, in an image 23 wide and 13 high: a single pixel, a single column, the
    // last row at full width, and cuts that begin and end inside a byte or an Adam7 block.
    const rect rects[] = {
        {0, 0, 0, 0}, {3, 9, 5, 5}, {1, 12, 3, 20}, {12, 12, 0, 22}, {0, 12, 9, 16}, {5, 7, 7, 15},
    };
    std::uint32_t seed = 5;
    for (const variant& v : variants) {
        const form_image img = pattern(v, 23, 13, seed++);
        for (bool interlaced : {false, true}) {
            const std::string path = scratch_file("plan.png", hand_png(img, interlaced));
            for (const rect& r : rects)
                for (int step : {1, 3}) {
                    SCOPED_TRACE(variant_name(v) + (interlaced ? ", interlaced" : "") + ", rows " +
                                 std::to_string(r.first_row) + "-" + std::to_string(r.last_row) +
                                 " step " + std::to_string(step) + ", columns " +
                                 std::to_string(r.first_col) + "-" + std::to_string(r.last_col));
                    // A cut's width and not the image's, because the returned rows hold only the
                    // planned columns.
                    const std::size_t n = std::size_t(r.last_col - r.first_col + 1);
                    decoded pnm = decode_file(path, true, r, step);
                    EXPECT_EQ(samples_of(pnm, true, n), expected_pnm(img, r, step));
                    decoded form = decode_file(path, false, r, step);
                    EXPECT_EQ(samples_of(form, false, n), expected_form(img, r, step));
                }
        }
    }
}

// The rows of a tall image whose file holds only its first rows, the
// deflate stream flushed but not ended there: reading stops at the plan's
// last row and asks no more of the file.
TEST(PngPlans, ReadingStopsAfterTheLastPlannedRow)
{
    const int cols = 5000, rows_held = 10;
    std::string raw;
    // Each row is filled with its own number, so a row returned in place of another is noticed.
    for (int y = 0; y < rows_held; ++y)
        raw += '\0' + std::string(std::size_t(cols), char(y));
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    std::string data(raw.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = uInt(data.size());
    // A sync flush writes out everything fed so far and ends on a byte boundary, but adds neither
    // a last block nor the checksum. The ten rows can thus be inflated, and anything read beyond
    // them would meet the end of the file.
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    data.resize(data.size() - z.avail_out);
    deflateEnd(&z);
    // The header promises a million rows, and there is no IEND.
    const std::string bytes = signature + ihdr(cols, 1000000, 8, 0, false) + chunk("IDAT", data);
    pm_stream* s = open_as(scratch_file("tall.png", bytes), "tall.png");
    image_info image;
    png_reading* r = png_read_start(s, &image, false);
    EXPECT_EQ(image.rows, 1000000);
    // Rows 0 to 3 lie before the plan and still have to be decoded on the way. Row 9, the last in
    // the plan, is the last that the file holds.
    png_read_plan(r, true, 4, rows_held - 1, 100, 102);
    for (int y = 4; y < rows_held; ++y) {
        std::int64_t offset = 0;
        const unsigned char* row = png_read_row(r, y, &offset);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row), 3), std::string(3, char(y)));
    }
    // Drops the reading where it stands. png_read_end would go on to IEND, which this file does
    // not have.
    png_read_free(r);
    pm_close(s);
}

TEST(PngPlans, ABitmapRowStartsInsideItsFirstByte)
{
    const form_image img = pattern({0, 1, false}, 20, 2, 3);
    const std::string path = scratch_file("offset.png", hand_png(img, false));
    // Sixteen starts cover each position in a byte twice, the second time past the first byte:
    // column 13 begins at bit 5.
    for (int first = 0; first < 16; ++first) {
        decoded d = decode_file(path, true, {1, 1, first, 19});
        EXPECT_EQ(d.offsets[0], first % 8);
    }
}

// ---- chunks ----

const std::string text_chunk = chunk("tEXt", "Title\0a cut"s);

// A palette image with every kind of chunk in every place.
std::string chunky_png(const form_image& img)
{
    // For the made-up names, the case of the fourth letter is PNG's mark of whether a program that
    // does not know the chunk may copy it: juNk has it lower and is kept, juNK is dropped. tIME is
    // dropped as well, since kept_before does not list it.
    const std::string before = chunk("gAMA", be32(45455)) +
                               chunk("tIME", "\x07\xea\x0c\x12\x17\x00\x00"s) +
                               chunk("juNk", "safe") + chunk("juNK", "unsafe") + text_chunk;
    // These sit after PLTE because hIST and bKGD refer to its entries. hIST holds two bytes an
    // entry, 2 * 12 / 3 = 8 for four colours, and bKGD is a single palette index.
    const std::string between = chunk("pHYs", be32(2835) + be32(2835) + '\x01') +
                                chunk("hIST", std::string(2 * img.palette.size() / 3, '\0')) +
                                chunk("bKGD", "\x01"s) + chunk("sBIT", "\x08\x08\x08"s);
    // A zTXt chunk is a keyword, a zero, the compression method 0 and then a zlib stream. The s
    // suffix keeps the two zeros that a plain C string would lose.
    const std::string after = chunk("zTXt", "Note\0\0"s + deflated("after the image")) +
                              chunk("tIME", "\x07\xea\x0c\x12\x17\x00\x00"s) + chunk("prVt", "x") +
                              chunk("prVT", "y");
    return hand_png(img, false, before, between, after);
}

// Puts a chunk into one word that reads well in a failure. Place 0 is before PLTE, 1 between PLTE
// and the image data, 2 after the data.
std::vector<std::string> types_and_places(const std::vector<png_chunk>& chunks)
{
    std::vector<std::string> out;
    for (const png_chunk& c : chunks)
        out.push_back(c.type + " " + std::to_string(c.place));
    return out;
}

// In the file's order, which the copy has to keep as well. Compared with chunky_png, tIME, juNK
// and hIST are missing.
const std::vector<std::string> kept_before = {"gAMA 0", "juNk 0", "tEXt 0",
                                              "pHYs 1", "bKGD 1", "sBIT 1"};
const std::vector<std::string> kept_after = {"zTXt 2", "prVt 2"};

TEST(PngChunks, TheCopyKeepsTheChunksThatDescribeThePixelsInTheirPlaces)
{
    const form_image img = pattern({3, 2, false}, 5, 4, 1);
    const std::string path = scratch_file("chunks.png", chunky_png(img));
    pm_stream* s = open_as(path, "chunks.png");
    image_info image;
    png_reading* r = png_read_start(s, &image, false);
    EXPECT_EQ(types_and_places(image.png.chunks), kept_before);
    // The data includes the keyword and the zero after it, but neither the type nor the CRC.
    EXPECT_EQ(image.png.chunks[2].data,
              std::vector<unsigned char>({'T', 'i', 't', 'l', 'e', 0, 'a', ' ', 'c', 'u', 't'}));
    // Found by position before the first row, then rows still read.
    EXPECT_EQ(types_and_places(png_chunks_after(r)), kept_after);
    // Planned only after the chunks past the image data were fetched, so that this look ahead is
    // shown not to disturb the decoding that follows.
    png_read_plan(r, false, 0, 3, 0, 4);
    std::vector<std::string> rows;
    for (int y = 0; y < 4; ++y) {
        std::int64_t offset = 0;
        // Five columns take five bytes in the PNG form, although the file packs these 2-bit pixels
        // into two.
        rows.emplace_back(reinterpret_cast<const char*>(png_read_row(r, y, &offset)), 5);
    }
    const std::vector<png_chunk> after = png_chunks_after(r);
    png_read_end(r);
    // Ending the reading leaves the stream just after IEND, which is where this file ends.
    EXPECT_EQ(pm_getc(s), -1);
    pm_close(s);
    EXPECT_EQ(rows, form_rows(img));

    // The facts that were read go straight to the writer and carry the earlier chunks along; the
    // later ones are passed separately.
    const std::string copy = slurp(write_png("copy.png", 5, rows, image.png, after));
    EXPECT_EQ(chunk_types(copy),
              std::vector<std::string>({"IHDR", "gAMA", "juNk", "tEXt", "PLTE", "pHYs", "bKGD",
                                        "sBIT", "IDAT", "zTXt", "prVt", "IEND"}));
    // The whole chunk is found again byte for byte, including its length and CRC.
    EXPECT_NE(copy.find(text_chunk), std::string::npos);
    decoded again = decode_file(scratch_file("copy-read.png", copy), false);
    EXPECT_EQ(again.rows, rows);
    EXPECT_EQ(types_and_places(again.image.png.chunks), kept_before);
}

TEST(PngChunks, TheChunksAfterTheDataComeFromAPipeToo)
{
    const form_image img = pattern({3, 2, false}, 5, 4, 1);
    // A small PGM follows the PNG, to show that the stream stands exactly after IEND.
    const std::string bytes = chunky_png(img) + "P5\n1 1\n255\n\x2a"s;
    for (int rows_read : {0, 2, 4}) {
        SCOPED_TRACE(std::to_string(rows_read) + " rows read");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The whole text goes into the pipe before anyone reads, which works because it is small
        // enough for the pipe's buffer. A larger image would block here, and read_bad therefore
        // uses a separate writer.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        // Without closing the write end the reader would never see the end of the data.
        close(fds[1]);
        pm_stream* s = open_as("/dev/fd/" + std::to_string(fds[0]), "pipe");
        // Opening /dev/fd gave the stream a descriptor of its own, so this one can go.
        close(fds[0]);
        image_info image;
        png_reading* r = png_read_start(s, &image, false);
        png_read_plan(r, true, 0, 3, 0, 4);
        for (int y = 0; y < rows_read; ++y) {
            std::int64_t offset = 0;
            png_read_row(r, y, &offset);
        }
        // A pipe cannot be rewound, so the rows not yet asked for must be passed over to reach
        // these chunks. With 0 rows read that is the whole image, with 4 none.
        EXPECT_EQ(types_and_places(png_chunks_after(r)), kept_after);
        png_read_end(r);
        const unsigned char* next = pm_need(s, 12);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next), 12), "P5\n1 1\n255\n\x2a"s);
        pm_close(s);
    }
}

TEST(PngChunks, ImplausibleChunksAreDroppedNotCopied)
{
    const form_image img = pattern({2, 8, false}, 2, 2, 1);
    // An empty gAMA or tEXt and a cHRM of 5 bytes cannot hold what PNG defines for them, while one
    // byte is the right length for sRGB. The CRCs are good, so the content alone decides.
    const std::string bytes = hand_png(img, false,
                                       chunk("gAMA", "") + chunk("sRGB", "\x00"s) +
                                           chunk("tEXt", "") + chunk("cHRM", "short"));
    decoded d = decode_file(scratch_file("empty-chunks.png", bytes), true);
    EXPECT_EQ(types_and_places(d.image.png.chunks), std::vector<std::string>({"sRGB 0"}));
}

TEST(PngChunks, AnAncillaryChunkWithABadCrcIsDroppedWithAWarningWhenVerbose)
{
    SKIP_WITHOUT_FORK();
    const form_image img = pattern({2, 8, false}, 2, 2, 1);
    // On each side of the data one chunk has a bad CRC and a good one follows it, to show that
    // only the faulty chunk is lost.
    const std::string bytes =
        hand_png(img, false, chunk("gAMA", be32(45455), true) + text_chunk, "",
                 chunk("tEXt", "After\0x"s, true) + chunk("iTXt", "K\0\0\0\0\0v"s));
    const std::string path = scratch_file("bad-crc-chunk.png", bytes);
    for (bool verbose : {false, true}) {
        // The child gives the test its standard error, where both the warnings and the list
        // printed below arrive, in order.
        child_result r = run_in_child([&] {
            pm_stream* s = open_as(path, "bad-crc-chunk.png");
            image_info image;
            png_reading* reading = png_read_start(s, &image, verbose);
            std::vector<std::string> kept = types_and_places(image.png.chunks);
            for (const std::string& t : types_and_places(png_chunks_after(reading)))
                kept.push_back(t);
            png_read_end(reading);
            std::fprintf(stderr, "kept:");
            for (const std::string& t : kept)
                std::fprintf(stderr, " %s", t.c_str());
            std::fprintf(stderr, "\n");
        });
        EXPECT_EQ(r.status, 0);
        const std::string kept = "kept: tEXt 0 iTXt 2\n";
        if (!verbose) {
            EXPECT_EQ(r.err, kept);
            continue;
        }
        // The first fault is reported in libpng's words and the second in the codec's own; each
        // names the part of the file being read.
        EXPECT_EQ(r.err, "boxcarve: 'bad-crc-chunk.png': libpng passes over a fault: gAMA: CRC "
                         "error (reading the chunks before the image data).\n"
                         "boxcarve: 'bad-crc-chunk.png': its tEXt chunk has a bad CRC, and is "
                         "dropped (reading the chunks after the image data).\n" +
                             kept);
    }
}

TEST(PngRoundTrip, AWidthPastLibpngsDefaultLimitReads)
{
    // libpng refuses widths above 1000000 unless its limit is raised. The last ten columns of the
    // second row are read, the first of them at bit 1499990 % 8 = 6 of its byte.
    form_image img = pattern({0, 1, false}, 1500000, 2, 1);
    decoded d =
        decode_file(scratch_file("wide.png", hand_png(img, false)), true, {1, 1, 1499990, 1499999});
    EXPECT_EQ(samples_of(d, true, 10), expected_pnm(img, {1, 1, 1499990, 1499999}));
}

TEST(PngRoundTrip, AnIndexPastThePaletteShowsOpaqueBlack)
{
    form_image img = pattern({3, 2, false}, 4, 1, 1);
    // Two entries where 2 bits can name four, and one alpha. Index 1 is past the alphas and so
    // opaque; indices 2 and 3 are past the palette. The expected numbers are written out because
    // expected_pnm would look beyond the palette.
    img.palette = {10, 20, 30, 40, 50, 60};
    img.alphas = {128};
    img.samples = {0, 1, 2, 3};
    decoded d = decode_file(scratch_file("past-palette.png", hand_png(img, false)), true);
    EXPECT_EQ(samples_of(d, true, 4), std::vector<std::uint32_t>({10, 20, 30, 128, 40, 50, 60, 255,
                                                                  0, 0, 0, 255, 0, 0, 0, 255}));
}

// ---- streams of several images ----

TEST(PngStreams, TheNextImageFollowsIEND)
{
    const form_image first = pattern({2, 8, false}, 7, 6, 1);
    const form_image second = pattern({3, 4, true}, 9, 5, 2);
    // A plain PNG, an interlaced one and the start of a PPM, so each boundary between images is
    // checked by what comes next.
    const std::string bytes =
        hand_png(first, false) + hand_png(second, true) + "P6\n1 1\n255\nabc"s;
    const std::string path = scratch_file("three.png", bytes);
    for (bool piped : {false, true})
        for (int rows_read : {0, 3, 6}) {
            SCOPED_TRACE(std::string(piped ? "pipe" : "file") + ", " + std::to_string(rows_read) +
                         " rows read of the first");
            int fds[2] = {-1, -1};
            pm_stream* s = nullptr;
            if (piped) {
                ASSERT_EQ(pipe(fds), 0);
                // Here too the data is small enough to sit in the pipe until the stream is opened.
                ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
                close(fds[1]);
                s = open_as("/dev/fd/" + std::to_string(fds[0]), "pipe");
                close(fds[0]);
            } else
                s = open_as(path, "three.png");
            image_info image;
            png_reading* r = png_read_start(s, &image, false);
            png_read_plan(r, false, 0, 5, 0, 6);
            for (int y = 0; y < rows_read; ++y) {
                std::int64_t offset = 0;
                png_read_row(r, y, &offset);
            }
            // Has to pass over the rows not yet read, up to and including IEND, whether the stream
            // can seek or not.
            png_read_end(r);
            // Looks at the next eight bytes without taking them, since read_rows below still finds
            // the signature at the start of the image.
            const unsigned char* sig = pm_need(s, 8);
            ASSERT_NE(sig, nullptr);
            EXPECT_TRUE(png_signature_at(sig));
            decoded d = read_rows(s, false, {});
            EXPECT_EQ(samples_of(d, false, 9), expected_form(second));
            EXPECT_EQ(pm_getc(s), 'P');
            EXPECT_EQ(pm_getc(s), '6');
            pm_close(s);
        }
}

// ---- padding ----

TEST(PngPadding, APaletteTakesTheEntryOfTheColourOrAddsOne)
{
    form_image img = pattern({3, 4, false}, 2, 2, 1);
    // Black, red and blue. At 4 bits there is room for 16 entries, so a colour can be added.
    img.palette = {0, 0, 0, 255, 0, 0, 0, 0, 255};
    const pm_colour red{255, 0, 0, 8, false};
    const pm_colour green{0, 255, 0, 8, false};
    png_facts f = img.facts();
    EXPECT_EQ(png_padding_samples(&f, &red, "'p.png'"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(png_padding_samples(&f, nullptr, "'p.png'"), std::vector<std::uint32_t>{0});
    // Green is not in the palette and becomes entry 3, changing the facts passed in: the palette
    // grows from 9 bytes to 12. Asking again finds that entry and adds nothing, and as green is
    // opaque no alpha list is begun.
    EXPECT_EQ(png_padding_samples(&f, &green, "'p.png'"), std::vector<std::uint32_t>{3});
    EXPECT_EQ(f.palette.size(), 12u);
    EXPECT_EQ(png_padding_samples(&f, &green, "'p.png'"), std::vector<std::uint32_t>{3});
    EXPECT_EQ(f.palette.size(), 12u);
    EXPECT_TRUE(f.alphas.empty());

    // With alpha: transparent is an entry of alpha 0, added after opaque ones.
    png_facts t = img.facts();
    // Two alphas for three entries. The transparent entry gets index 3, so the list must first be
    // filled up with an opaque 255 for entry 2; otherwise the 0 would land on blue.
    t.alphas = {255, 128};
    const pm_colour clear{0, 0, 0, 8, true};
    EXPECT_EQ(png_padding_samples(&t, &clear, "'p.png'"), std::vector<std::uint32_t>{3});
    EXPECT_EQ(t.alphas, std::vector<unsigned char>({255, 128, 255, 0}));
    // Without a colour the padding is now the transparent entry, although an opaque black stands
    // at index 0.
    EXPECT_EQ(png_padding_samples(&t, nullptr, "'p.png'"), std::vector<std::uint32_t>{3});
}

TEST(PngPadding, OtherColourTypesTakeTheColourAtTheirDepth)
{
    const pm_colour orange{255, 128, 0, 8, false};
    const pm_colour clear{0, 0, 0, 8, true};
    struct expectation {
        variant v;
        const pm_colour* colour;
        std::vector<std::uint32_t> samples;
    };
    // The gray of orange agrees with 0.299 * 255 + 0.587 * 128 = 151.38. At 16 bits that is 151.38
    // * 257, about 38905, and not the rounded 151 scaled up, which would be 38807. An 8-bit sample
    // scales exactly by 257, so 128 gives 32896. With an alpha channel, no colour means
    // transparent black and a colour is opaque.
    const expectation table[] = {
        {{0, 1, false}, nullptr, {0}},           {{0, 1, false}, &orange, {1}},
        {{0, 8, false}, &orange, {151}},         {{0, 16, false}, &orange, {38905}},
        {{2, 8, false}, &orange, {255, 128, 0}}, {{2, 16, false}, &orange, {65535, 32896, 0}},
        {{4, 8, false}, nullptr, {0, 0}},        {{4, 8, false}, &orange, {151, 255}},
        {{6, 16, false}, &clear, {0, 0, 0, 0}},  {{6, 8, false}, &orange, {255, 128, 0, 255}},
    };
    for (const expectation& e : table) {
        SCOPED_TRACE(variant_name(e.v));
        // Fresh facts for each case, because the call may change the ones it is given.
        png_facts f = pattern(e.v, 2, 2, 1).facts();
        EXPECT_EQ(png_padding_samples(&f, e.colour, "'p.png'"), e.samples);
    }
    // A key is the padding without a colour, and for transparent.
    form_image keyed = pattern({2, 16, true}, 3, 3, 4);
    keyed.key[0] = 1, keyed.key[1] = 2, keyed.key[2] = 3;
    png_facts f = keyed.facts();
    EXPECT_EQ(png_padding_samples(&f, nullptr, "'p.png'"), std::vector<std::uint32_t>({1, 2, 3}));
    EXPECT_EQ(png_padding_samples(&f, &clear, "'p.png'"), std::vector<std::uint32_t>({1, 2, 3}));
}

TEST(PngPadding, RefusalsNameTheColourAndTheImage)
{
    SKIP_WITHOUT_FORK();
    form_image full = pattern({3, 2, false}, 2, 2, 1);
    // Four entries at 2 bits leave no room for another. Black is the first of them, and no_black
    // turns it into (9, 0, 0).
    full.palette = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    form_image no_black = full;
    no_black.palette[0] = 9;
    const pm_colour colour{0x12, 0x34, 0x56, 8, false};
    const pm_colour clear{0, 0, 0, 8, true};
    const pm_colour key_colour{0, 0, 0, 8, false};
    form_image keyed = pattern({2, 8, true}, 2, 2, 1);
    keyed.key[0] = keyed.key[1] = keyed.key[2] = 0;
    struct refusal {
        form_image img;
        const pm_colour* colour;
        std::string message;
    };
    const refusal table[] = {
        {full, &colour,
         "-padcolor cannot pad 'x.png' with #123456: its palette of 4 colours has no such entry "
         "and no room for one."},
        {no_black, nullptr,
         "Cannot pad 'x.png' with black, the padding without -padcolor: its palette of 4 colours "
         "has no such entry and no room for one."},
        {full, &clear,
         "-padcolor cannot make the padding of 'x.png' transparent: its palette has no "
         "transparent entry (a tRNS chunk gives some)."},
        {pattern({2, 8, false}, 2, 2, 1), &clear,
         "-padcolor cannot make the padding of 'x.png' transparent: it has no alpha channel and "
         "no transparent colour (a tRNS chunk)."},
        {keyed, &key_colour,
         "-padcolor cannot pad 'x.png' with #000000: that is its transparent colour (its tRNS "
         "chunk), so the padding would be transparent."},
    };
    for (const refusal& c : table) {
        // A refusal ends the process with status 1, so each runs in a child, with its own copy of
        // the facts.
        child_result r = run_in_child([&] {
            png_facts f = c.img.facts();
            png_padding_samples(&f, c.colour, "'x.png'");
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    }
    // Transparent from a short hexadecimal form keeps its spelling's width.
    const pm_colour short_form{0x1, 0x2, 0x3, 4, false};
    // The 4 in short_form is the number of bits a digit group had, so the message must say #123
    // and not #112233.
    child_result r = run_in_child([&] {
        png_facts f = full.facts();
        png_padding_samples(&f, &short_form, "'x.png'");
    });
    EXPECT_NE(r.err.find(" with #123:"), std::string::npos) << r.err;
}

// ---- malformed files ----

// Reads every row and the end of a file named bad.png in a child; returns
// its standard error.
child_result read_bad(const std::string& bytes, bool piped = false)
{
    const std::string path = scratch_file("bad.png", bytes);
    return run_in_child([&] {
        pm_stream* s = nullptr;
        if (piped) {
            int fds[2];
            if (pipe(fds) != 0)
                std::exit(3);
            // A writer process of its own, since a big file would fill the pipe and block before
            // the reader starts. It leaves by _exit, so that buffers and exit handlers inherited
            // from the test program are not run twice.
            if (fork() == 0) {
                close(fds[0]);
                if (write(fds[1], bytes.data(), bytes.size()) < 0)
                    _exit(4);
                _exit(0);
            }
            // The reader's copy of the write end must go, or the end of the data would never
            // arrive after the writer has finished.
            close(fds[1]);
            s = open_as("/dev/fd/" + std::to_string(fds[0]), "bad.png");
        } else
            s = open_as(path, "bad.png");
        read_rows(s, true, {});
    });
}

TEST(PngMalformed, TruncatedAnywhereFailsNamingTheFile)
{
    SKIP_WITHOUT_FORK();
    const form_image img = pattern({2, 8, false}, 9, 7, 3);
    // With a chunk before the data and one after it, cuts fall inside each part of a file:
    // signature, header, text, image data, late text and IEND.
    const std::string whole = hand_png(img, false, text_chunk, "", chunk("tEXt", "After\0x"s));
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        // Odd lengths come through a pipe and even ones from a file, so both ways of finding the
        // end are tried without doubling the number of children. The whole length itself is not a
        // cut.
        child_result r = read_bad(whole.substr(0, cut), cut % 2 == 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("boxcarve: 'bad.png' is not a", 0), 0u) << r.err;
    }
}

TEST(PngMalformed, BadDataFailsWithItsReason)
{
    SKIP_WITHOUT_FORK();
    const form_image img = pattern({0, 8, false}, 4, 6, 3);
    const std::string head = signature + ihdr(4, 6, 8, 0, false);
    // Six rows of five bytes, a filter byte and four samples.
    std::string filtered = image_data(img, false);
    std::string bad_filter = filtered;
    bad_filter[5 * 3] = '\x07'; // the filter byte of row 3
    std::string bad_zlib = deflated(filtered);
    // Changes the second byte of the zlib header by 32. The header's 16-bit value must be a
    // multiple of 31, and 32 is not, so its check fails at once.
    bad_zlib[1] = char(bad_zlib[1] ^ 0x20);
    // Ten bytes are rows 0 and 1 complete, in a stream that ends properly, so the lack shows at
    // row 2.
    std::string cut_stream = deflated(filtered.substr(0, 10));
    const std::string iend = chunk("IEND", "");
    struct bad {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The last words of each message tell how far the reader got. A bad IDAT CRC is noticed only
    // in row 5, the last, because the CRC stands after the data. The IHDR case takes the 13 data
    // bytes at offset 8 and wraps them again with a bad CRC.
    const bad table[] = {
        {"signature", "\x89PNG\r\n\x1a\r"s + head.substr(8) + iend,
         "'bad.png' is not a PNG image: its first eight bytes are not the PNG signature."},
        {"IHDR CRC", signature + chunk("IHDR", ihdr(4, 6, 8, 0, false).substr(8, 13), true) + iend,
         "'bad.png' is not a valid PNG image: its IHDR chunk has a bad CRC (reading the chunks "
         "before the image data)."},
        {"IDAT CRC", head + chunk("IDAT", deflated(filtered), true) + iend,
         "'bad.png' is not a valid PNG image: its IDAT chunk has a bad CRC (reading row 5)."},
        {"filter byte", head + chunk("IDAT", deflated(bad_filter)) + iend,
         "'bad.png' is not a valid PNG image: bad adaptive filter value (reading row 3)."},
        {"zlib data", head + chunk("IDAT", bad_zlib) + iend,
         "'bad.png' is not a valid PNG image: IDAT: incorrect header check (reading row 0)."},
        {"too little data", head + chunk("IDAT", cut_stream) + iend,
         "'bad.png' is not a valid PNG image: not enough image data (reading row 2)."},
        {"chunk past the end", head + be32(1000) + "IDAT" + "xy",
         "'bad.png' is not a valid PNG image: its IDAT chunk of 1000 bytes runs past the end of "
         "the file (reading the chunks before the image data)."},
        {"huge ancillary", head + be32(8000001) + "zTXt",
         "'bad.png' is not a valid PNG image: its zTXt chunk of 8000001 bytes runs past the end "
         "of the file (reading the chunks before the image data)."},
        {"unknown critical", head + chunk("CRIT", "x") + chunk("IDAT", deflated(filtered)) + iend,
         "'bad.png' is not a valid PNG image: it has a critical chunk CRIT, which boxcarve does "
         "not know (reading the chunks before the image data)."},
        {"critical after the data",
         head + chunk("IDAT", deflated(filtered)) + chunk("PLTE", "abc") + iend,
         "'bad.png' is not a valid PNG image: it has a critical PLTE chunk after the image data "
         "(reading the chunks after the image data)."},
        {"no IDAT", head + iend,
         "'bad.png' is not a valid PNG image: it has no image data: IEND comes before any IDAT "
         "chunk (reading the chunks before the image data)."},
        {"no IEND", head + chunk("IDAT", deflated(filtered)),
         "'bad.png' is not a valid PNG image: the file ends before IEND, the chunk that closes a "
         "PNG image (reading the chunks after the image data)."},
    };
    for (const bad& c : table) {
        SCOPED_TRACE(c.name);
        child_result r = read_bad(c.bytes);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "boxcarve: " + c.message + "\n");
    }
    // From a pipe a chunk longer than the rest is found where the data ends.
    child_result r = read_bad(head + be32(1000) + "IDAT" + "xy", true);
    // A pipe's length is not known beforehand, so the same bytes that fail early as a file are
    // here found short only when row 0 needs them.
    EXPECT_EQ(r.err, "boxcarve: 'bad.png' is not a valid PNG image: the file ends inside its "
                     "IDAT chunk (reading row 0).\n");
    // An ancillary chunk too large for memory, in a file that holds it.
    const std::string big =
        head + chunk("zTXt", std::string(8000001, 'z')) + chunk("IDAT", deflated(filtered)) + iend;
    // Here the chunk is really present, so the check against the file's end passes and the limit
    // of 8000000 bytes is what refuses it.
    r = read_bad(big);
    EXPECT_EQ(r.err, "boxcarve: 'bad.png' is not a valid PNG image: its zTXt chunk of 8000001 "
                     "bytes is longer than the 8000000 bytes that an ancillary chunk may hold "
                     "(reading the chunks before the image data).\n");
}

TEST(PngMalformed, AnInterlacedCutTooLargeForMemoryIsRefusedNamingItsBytes)
{
    SKIP_WITHOUT_FORK();
    // An interlaced image is gathered as a whole cut, here 1000000 * 2147483647 bytes at one byte
    // a pixel. The data itself is just 100 zeros, as the refusal comes without needing more.
    const std::string bytes = signature + ihdr(1000000, 0x7fffffff, 8, 0, true) +
                              chunk("IDAT", deflated(std::string(100, '\0'))) + chunk("IEND", "");
    child_result r = read_bad(bytes);
    EXPECT_EQ(r.status, 1);
    // AddressSanitizer says first that it could not allocate.
    if (address_sanitized && r.err.rfind("==", 0) == 0)
        r.err.erase(0, r.err.find('\n') + 1);
    EXPECT_EQ(r.err, "boxcarve: Out of memory: the cut of the interlaced image 'bad.png' needs "
                     "2147483647000000 bytes.\n");
}

// ---- description ----

TEST(PngDescribe, SaysTheColourTypeDepthAndInterlacing)
{
    form_image palette = pattern({3, 4, true}, 2, 2, 1);
    palette.alphas = {255, 0, 255};
    png_facts f = palette.facts();
    // Set by hand, since facts() leaves it out. The alphas {255, 0, 255} contain one value below
    // 255, hence \"1 of them\".
    f.interlaced = true;
    EXPECT_EQ(png_describe(f), "palette of 16 colours, 4 bits a pixel, 1 of them less than "
                               "opaque, interlaced");
    EXPECT_EQ(png_describe(pattern({2, 8, false}, 2, 2, 1).facts()), "RGB, 8 bits a sample");
    EXPECT_EQ(png_describe(pattern({0, 1, false}, 2, 2, 1).facts()), "gray, 1 bit a sample");
    form_image keyed = pattern({0, 16, true}, 2, 2, 1);
    keyed.key[0] = 300;
    EXPECT_EQ(png_describe(keyed.facts()), "gray, 16 bits a sample, gray 300 transparent");
    EXPECT_EQ(png_describe(pattern({4, 8, false}, 2, 2, 1).facts()),
              "gray and alpha, 8 bits a sample");
}

// ---- other programs read what the writer writes ----

// The PNM-form samples of an image as RGBA scaled to 16 bits.
std::vector<std::uint32_t> as_rgba16(const form_image& img)
{
    image_info view;
    png_pnm_view(img.facts(), &view);
    const std::vector<std::uint32_t> s = expected_pnm(img);
    std::vector<std::uint32_t> out;
    const std::size_t per = std::size_t(view.depth);
    // Scales with rounding: 7 of 15 gives (7 * 65535 + 7) / 15 = 30583. The largest case, 65535 *
    // 65535 + 32767 = 4294868992, still fits in 32 unsigned bits.
    auto scale = [&](std::uint32_t v) { return (v * 65535 + view.maxval / 2) / view.maxval; };
    for (std::size_t i = 0; i < s.size(); i += per) {
        // In the bitmap form 1 is black, so it becomes 0 and a 0 becomes full white.
        if (view.format == RPBM_FORMAT) {
            const std::uint32_t v = s[i] ? 0 : 65535;
            out.insert(out.end(), {v, v, v, 65535});
            continue;
        }
        // One or two samples a pixel are gray, which is repeated for the three colours. An even
        // count has alpha as its last sample; the others are opaque.
        const bool gray = per <= 2;
        const bool alpha = per == 2 || per == 4;
        for (std::size_t j = 0; j < 3; ++j)
            out.push_back(scale(s[i + (gray ? 0 : j)]));
        out.push_back(alpha ? scale(s[i + per - 1]) : 65535);
    }
    return out;
}

TEST(PngPeers, ImageMagickReadsWhatTheWriterWrites)
{
    if (!have_program("convert"))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    std::uint32_t seed = 11;
    for (const variant& v : variants) {
        SCOPED_TRACE(variant_name(v));
        const form_image img = pattern(v, 13, 4, seed++);
        const std::string path = write_image("for-convert.png", img);
        // Asks for raw RGBA on standard output with 16 bits a sample, high byte first, which is
        // the form that as_rgba16 predicts.
        run_result r = run_command({"convert", path, "-depth", "16", "-endian", "MSB", "rgba:-"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::uint32_t> got;
        for (std::size_t i = 0; i + 1 < r.out.size(); i += 2)
            got.push_back(std::uint32_t(static_cast<unsigned char>(r.out[i])) << 8 |
                          static_cast<unsigned char>(r.out[i + 1]));
        EXPECT_EQ(got, as_rgba16(img));
    }
}

TEST(PngPeers, VipsReadsWhatTheWriterWrites)
{
    if (!have_program("vips") || !have_program("vipsheader"))
        GTEST_SKIP() << "vips and vipsheader (libvips-tools) are not installed";
    std::uint32_t seed = 12;
    for (const variant& v : variants) {
        SCOPED_TRACE(variant_name(v));
        const form_image img = pattern(v, 13, 4, seed++);
        const std::string path = write_image("for-vips.png", img);
        // An empty scratch file serves as a path for vips to write over.
        const std::string raw = scratch_file("from-vips.raw", "");
        run_result bands = run_command({"vipsheader", "-f", "bands", path});
        run_result format = run_command({"vipsheader", "-f", "format", path});
        run_result saved = run_command({"vips", "rawsave", path, raw});
        ASSERT_EQ(saved.status, 0) << saved.err;
        // vips widens depths below 8 to 8 bits.
        image_info view;
        png_pnm_view(img.facts(), &view);
        // vips says itself which width it chose, and that sets both the maximum and the bytes to
        // take for a sample.
        const bool wide = format.out.find("USHORT") != std::string::npos;
        const std::uint32_t full = wide ? 65535 : 255;
        EXPECT_EQ(bands.out, std::to_string(view.depth) + "\n");
        std::vector<std::uint32_t> want;
        // The bitmap's 1 for black turns into 0 and white into 255. The others are scaled with
        // rounding, for example 2 of 3 to (2 * 255 + 1) / 3 = 170.
        for (std::uint32_t s : expected_pnm(img))
            want.push_back(view.format == RPBM_FORMAT ? (s ? 0 : 255)
                                                      : (s * full + view.maxval / 2) / view.maxval);
        const std::string bytes = slurp(raw);
        // 16-bit samples come in the order of the machine that vips runs on,
        // which under an emulator is not the tests' own: either order will do.
        std::vector<std::uint32_t> got, swapped;
        for (std::size_t i = 0; i < bytes.size(); i += wide ? 2 : 1) {
            const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
            const std::uint32_t b = wide ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            got.push_back(wide ? a << 8 | b : a);
            swapped.push_back(wide ? b << 8 | a : a);
        }
        // Compared as whole lists, so one byte order must fit the entire image and not each sample
        // by itself. With 8-bit samples both lists are the same.
        EXPECT_TRUE(got == want || swapped == want);
    }
}

} // namespace
