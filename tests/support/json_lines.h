// Checking -fjson output: every line one JSON object (Python's json module,
// told to refuse NaN, Infinity and repeated keys), with "schema" 1, a
// "type" and a "time"; and reading figures back from the objects.
#pragma once

#include <string>
#include <vector>

namespace zt {

// "" when every line of every text is a valid object of the schema, else
// the faults, one per line (text name, line number, reason, the line).
std::string json_faults(const std::vector<std::pair<std::string, std::string>>& named_texts);

// The lines of text (without line feeds) whose "type" is `type`.
std::vector<std::string> json_objects(const std::string& text, const std::string& type);

// The number under "key" in one object line; NAN when absent or not a number.
double json_number(const std::string& object, const std::string& key);

// The string under "key" (escapes left as they are); "" when absent.
std::string json_string(const std::string& object, const std::string& key);

}  // namespace zt
