// The corpus manifests: one row a file, with what it must decode to, and the samples' digest.
#include "corpus_manifest.h"

#include <fstream>
#include <sstream>

#include "sha256.h"

std::vector<manifest_row> read_manifest(const std::string& path)
{
    std::ifstream in(path);
    std::vector<manifest_row> rows;
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            f.push_back(cell);
        if (f.size() >= 12)
            rows.push_back({f[0], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
    }
    return rows;
}

std::string samples_digest(const std::vector<std::uint32_t>& samples)
{
    std::string bytes;
    bytes.reserve(2 * samples.size());
    for (std::uint32_t v : samples) {
        bytes += char(v >> 8);
        bytes += char(v & 0xff);
    }
    return sha256_hex(bytes);
}
