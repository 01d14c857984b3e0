// Writes a deterministic test image of any size and maxval to standard output.
//
// The samples are a gradient with noise, so that no two rows are alike and
// nothing compresses into a constant; every sample lies in 0..MAXVAL, so an
// image with a maxval such as 200 or 4095 is valid and makes a reader check
// each sample against it.
//
// usage: make_image MAGIC COLS ROWS MAXVAL   (MAGIC 1 to 6; MAXVAL is ignored
// for a bitmap)
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what, const char* value)
{
    std::fprintf(stderr, "make_image: %s '%s' is not valid.\n", what, value);
    std::exit(2);
}

// The whole of TEXT as a number in LOW..HIGH, or the run ends naming it.
long number(const char* what, const char* text, long low, long high)
{
    long value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high)
        die(what, text);
    return value;
}

void put(const std::vector<unsigned char>& bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        std::perror("make_image: writing the image to standard output failed");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_image MAGIC COLS ROWS MAXVAL\n");
        return 2;
    }
    const int magic = int(number("The magic number", argv[1], 1, 6));
    const long cols = number("The width", argv[2], 1, 1L << 24);
    const long rows = number("The height", argv[3], 1, 1L << 24);
    const bool bitmap = magic == 1 || magic == 4;
    const unsigned maxval = bitmap ? 1 : unsigned(number("The maxval", argv[4], 1, 65535));
    const int channels = magic == 3 || magic == 6 ? 3 : 1;
    char header[80];
    int header_len =
        bitmap ? std::snprintf(header, sizeof header, "P%d\n%ld %ld\n", magic, cols, rows)
               : std::snprintf(header, sizeof header, "P%d\n%ld %ld\n%u\n", magic, cols, rows, maxval);
    put(std::vector<unsigned char>(header, header + header_len));

    std::uint32_t state = 12345;
    // Both terms are reduced modulo maxval + 1, so the sample never exceeds it.
    auto sample = [&](long x, long y, int c) {
        state = state * 1664525u + 1013904223u;
        std::uint32_t base = std::uint32_t((x * 7 + y * 3 + c * 50) % (long(maxval) + 1));
        return (base + (state >> 28)) % (maxval + 1);
    };
    std::vector<unsigned char> line;
    for (long y = 0; y < rows; ++y) {
        line.clear();
        if (magic == 4) {
            line.assign(std::size_t((cols + 7) / 8), 0);
            for (long x = 0; x < cols; ++x)
                line[std::size_t(x / 8)] |=
                    static_cast<unsigned char>(sample(x, y, 0) << (7 - x % 8));
        } else if (magic >= 5) {
            for (long x = 0; x < cols; ++x)
                for (int c = 0; c < channels; ++c) {
                    unsigned v = sample(x, y, c);
                    if (maxval > 255)
                        line.push_back(static_cast<unsigned char>(v >> 8));
                    line.push_back(static_cast<unsigned char>(v));
                }
        } else if (magic == 1) {
            // Bits without separators, 70 to a line.
            for (long x = 0; x < cols; ++x) {
                if (x > 0 && x % 70 == 0)
                    line.push_back('\n');
                line.push_back(static_cast<unsigned char>('0' + sample(x, y, 0)));
            }
            line.push_back('\n');
        } else {
            std::size_t len = 0;
            for (long x = 0; x < cols * channels; ++x) {
                std::string v = std::to_string(sample(x / channels, y, int(x % channels)));
                if (len > 0 && len + 1 + v.size() > 70) {
                    line.push_back('\n');
                    len = 0;
                } else if (len > 0) {
                    line.push_back(' ');
                    ++len;
                }
                line.insert(line.end(), v.begin(), v.end());
                len += v.size();
            }
            line.push_back('\n');
        }
        put(line);
    }
    if (std::fclose(stdout) != 0) {
        std::perror("make_image: closing standard output failed");
        return 1;
    }
    return 0;
}
