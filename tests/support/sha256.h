// SHA-256 of a byte string, as lower-case hex, for comparing decoded samples with digests.
#pragma once

#include <string>

std::string sha256_hex(const std::string& data);
