// Death-test patterns that match one boxcarve message exactly.
#pragma once

#include <string>

// A POSIX extended regular expression matching exactly "boxcarve: ",
// message and a newline on standard error, with every character of the
// message taken literally.
inline std::string exact_message(const std::string& message)
{
    std::string pattern = "^boxcarve: ";
    for (char c : message) {
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "\n$";
}
