// Splitting captured output into lines.
#include "lines.h"

#include <utility>

namespace zt {

namespace {

// ended_only decides the fate of a last piece without a newline. "a\n\nb" gives "a", "", "b", or
// just "a", "" with ended_only. "a\n" gives "a" alone, since pos then equals the size.
std::vector<std::string> split(const std::string& text, bool ended_only)
{
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            if (!ended_only) got.push_back(text.substr(pos));
            break;
        }
        got.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return got;
}

}  // namespace

std::vector<std::string> lines(const std::string& text) { return split(text, false); }

std::vector<std::string> ended_lines(const std::string& text) { return split(text, true); }

std::vector<std::string> lines_with(const std::string& text, const std::string& start)
{
    std::vector<std::string> got;
    // The temporary vector lives through the loop, so matching lines can be moved out of it.
    for (std::string& line : lines(text))
        if (line.compare(0, start.size(), start) == 0) got.push_back(std::move(line));
    return got;
}

}  // namespace zt
