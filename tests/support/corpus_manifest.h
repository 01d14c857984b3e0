// The corpus manifests: one row a file, with what it must decode to, and the samples' digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A manifest row: the file, its magic, width, height and maxval as written
// ("-" where there are none), "valid" or why not, a note, and the digest.
struct manifest_row {
    std::string file, magic, width, height, maxval, expect, note, digest;
};

// The rows of the tab-separated manifest at path, after its line of column
// names; empty when the file cannot be read.
std::vector<manifest_row> read_manifest(const std::string& path);

// The digest a manifest gives for decoded samples: SHA-256, in lower-case
// hex, of every sample in order written as two big-endian bytes, whatever
// the maxval.
std::string samples_digest(const std::vector<std::uint32_t>& samples);
