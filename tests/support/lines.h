// Captured output read line by line: the one place the tests split text.
#pragma once

#include <string>
#include <vector>

namespace zt {

// Every line of text without its newline, as std::getline reads them: a
// last piece without a newline counts as a line, an empty text has none.
std::vector<std::string> lines(const std::string& text);

// Only the lines that end with a newline: a piece still being written (the
// text of a process that runs) is left out.
std::vector<std::string> ended_lines(const std::string& text);

// The lines of text (as lines() reads them) that begin with start.
std::vector<std::string> lines_with(const std::string& text, const std::string& start);

}  // namespace zt
