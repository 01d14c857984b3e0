// Writes a deterministic test image of any size to standard output: a
// gradient with noise, so that no two rows are alike and nothing compresses
// into a constant.
//
// usage: make_image MAGIC COLS ROWS MAXVAL   (MAGIC 1 to 6)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_image MAGIC COLS ROWS MAXVAL\n");
        return 2;
    }
    const int magic = std::atoi(argv[1]);
    const long cols = std::atol(argv[2]);
    const long rows = std::atol(argv[3]);
    const unsigned maxval = magic == 1 || magic == 4 ? 1 : unsigned(std::atol(argv[4]));
    const int channels = magic == 3 || magic == 6 ? 3 : 1;
    char header[80];
    int header_len =
        magic == 1 || magic == 4
            ? std::snprintf(header, sizeof header, "P%d\n%ld %ld\n", magic, cols, rows)
            : std::snprintf(header, sizeof header, "P%d\n%ld %ld\n%u\n", magic, cols, rows, maxval);
    std::fwrite(header, 1, std::size_t(header_len), stdout);

    std::uint32_t state = 12345;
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
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
            return 1;
    }
    return std::fclose(stdout) == 0 ? 0 : 1;
}
