// Death-test patterns that match one boxcarve message exactly.
#pragma once

#include <string>

// A POSIX extended regular expression fragment matching text literally.
inline std::string literal_pattern(const std::string& text)
{
    std::string pattern;
    for (char c : text) {
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// A pattern matching exactly "boxcarve: ", message and a newline on
// standard error.
inline std::string exact_message(const std::string& message)
{
    return "^boxcarve: " + literal_pattern(message) + "\n$";
}
