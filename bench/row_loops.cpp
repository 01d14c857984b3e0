// The inner loops of row reading and writing, one row of 16384 pixels at a
// time, in bytes of image data per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plain_samples.h"
#include "raw_samples.h"

namespace {

// Times the conversions between encoded bytes and rows of pixels, in both directions, and the
// scanning and printing of plain decimal samples. Each benchmark builds its input from noise
// before the timed loop, so that the loop holds just the routine under test and a DoNotOptimize
// that keeps its result alive. The rate reported is the iterations times the size of the encoded
// side, not of the pixels. The captures at the end choose sample width, channels and direction.
constexpr std::size_t cols = 16384;

std::vector<std::uint8_t> noise(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    // The fixed seed gives the same bytes on each run, which keeps timings comparable.
    std::uint32_t state = 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top eight bits are taken because the low bits of a generator modulo 2^32 repeat
        // after short periods.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

void unpack(benchmark::State& state, std::size_t sample_bytes, int channels)
{
    // Three channels of two bytes make 16384 * 2 * 3 = 98304 bytes.
    auto in = noise(cols * sample_bytes * std::size_t(channels));
    std::vector<pixel> row(cols);
    for (auto _ : state) {
        if (sample_bytes == 1)
            unpack_bytes(in.data(), row.data(), cols, channels);
        else
            unpack_words(in.data(), row.data(), cols, channels);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void pack(benchmark::State& state, std::size_t sample_bytes, int channels)
{
    auto in = noise(cols * sample_bytes * std::size_t(channels));
    std::vector<pixel> row(cols);
    // Packing needs a filled row to read, so one is unpacked here, outside the timing, with the
    // same sample width.
    sample_bytes == 1 ? unpack_bytes(in.data(), row.data(), cols, channels)
                      : unpack_words(in.data(), row.data(), cols, channels);
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        if (sample_bytes == 1)
            pack_bytes(row.data(), out.data(), cols, channels);
        else
            pack_words(row.data(), out.data(), cols, channels);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}

void bits(benchmark::State& state, bool packing)
{
    // 16384 is a multiple of 8, so the row is 2048 whole bytes with no partly used last byte.
    auto in = noise(cols / 8);
    std::vector<pixel> row(cols);
    unpack_bits(in.data(), row.data(), cols);
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        if (packing)
            pack_bits(row.data(), out.data(), cols);
        else
            unpack_bits(in.data(), row.data(), cols);
        // Which buffer the loop writes depends on the direction, so both are kept alive.
        benchmark::DoNotOptimize(row.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void plain_text(benchmark::State& state, bool printing)
{
    auto values = noise(3 * cols);
    std::string text;
    // The length is taken before the number is appended: at 65 the number is followed by a
    // newline, at 70 by a space.
    for (std::uint8_t v : values)
        text += std::to_string(v) + (text.size() % 70 > 60 ? "\n" : " ");
    text += std::string(80, ' ');
    std::vector<std::uint32_t> samples(3 * cols);
    std::vector<unsigned char> out(text.size() + 16);
    for (auto _ : state) {
        if (printing) {
            unsigned char* at = out.data();
            for (std::uint8_t v : values) {
                // The returned pointer is where the next byte goes, so the separator lands
                // straight after the sample.
                at = print_sample(at, v);
                *at++ = ' ';
            }
            benchmark::DoNotOptimize(out.data());
        } else {
            plain_scan got =
                scan_plain_samples(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   samples.data(), 1, samples.size(), 255);
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

// The arguments after the name are bytes per sample and channels.
BENCHMARK_CAPTURE(unpack, ppm8, 1, 3);
BENCHMARK_CAPTURE(unpack, ppm16, 2, 3);
BENCHMARK_CAPTURE(unpack, pgm8, 1, 1);
BENCHMARK_CAPTURE(unpack, pgm16, 2, 1);
BENCHMARK_CAPTURE(pack, ppm8, 1, 3);
BENCHMARK_CAPTURE(pack, ppm16, 2, 3);
BENCHMARK_CAPTURE(pack, pgm8, 1, 1);
BENCHMARK_CAPTURE(pack, pgm16, 2, 1);
BENCHMARK_CAPTURE(bits, unpack, false);
BENCHMARK_CAPTURE(bits, pack, true);
BENCHMARK_CAPTURE(plain_text, scan, false);
BENCHMARK_CAPTURE(plain_text, print, true);

} // namespace
