// A parameter line with one key's value replaced, for the unit tests beside
// the control code (through control_sides.h) and the end-to-end tests alike.
// Header only: the unit tests do not link the support library.
#pragma once

#include <string>

namespace zt {

// line with the value of "key = value" replaced; line as it was when it has
// no such key.
inline std::string with(std::string line, const std::string& key, const std::string& value)
{
    size_t at = line.find(key + " = ");
    if (at == std::string::npos) return line;
    at += key.size() + 3;
    size_t end = line.find_first_of(", \n", at);
    return line.replace(at, end - at, value);
}

}  // namespace zt
