// Checking -fjson output with Python's json module.
#include "json_lines.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "zarvel_test.h"

namespace zt {

namespace {

// JSON output is checked by a Python script and picked apart by plain text search. json_faults
// writes each text to a temporary file and passes the paths to the script, which parses line by
// line, refuses repeated keys and NaN or Infinity, and checks the common fields. The other
// functions search the raw text without parsing it, so they expect no space between a key, its
// colon and a quoted value.
constexpr char checker_script[] = R"(
import json, sys
def refuse(name):
    raise ValueError('constant ' + name)
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError('repeated key')
    return dict(items)
faults = []
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    label = path.rsplit('/', 1)[-1]
    if data and not data.endswith(b'\n'):
        faults.append(label + ': text after the last line feed')
    for n, raw in enumerate(data.split(b'\n')[:-1], 1):
        try:
            o = json.loads(raw.decode('utf-8'), parse_constant=refuse, object_pairs_hook=pairs)
            if not isinstance(o, dict): raise ValueError('not an object')
            if o.get('schema') != 1: raise ValueError('schema')
            if not isinstance(o.get('type'), str): raise ValueError('type')
            if not isinstance(o.get('time'), float): raise ValueError('time')
            if o.get('role') not in ('t', 'r'): raise ValueError('role')
        except Exception as e:
            faults.append('%s:%d: %s: %r' % (label, n, e, raw[:300]))
print('\n'.join(faults[:20]))
)";

}  // namespace

// Each name becomes a file name and the label in fault messages, so names must be distinct and
// hold no slash. An empty result means no faults; otherwise at most 20 are listed.
std::string json_faults(const std::vector<std::pair<std::string, std::string>>& named_texts)
{
    char dir[] = "/tmp/zt-json-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
    std::vector<std::string> argv = {"python3", "-c", checker_script};
    for (const auto& [name, text] : named_texts) {
        std::string path = std::string(dir) + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes the file
        // before the script reads it.
        std::ofstream(path, std::ios::binary) << text;
        argv.push_back(path);
    }
    Result r = run_cmd(argv, 60000);
    // The paths start at index 3, after python3, -c and the script. rmdir needs the directory
    // emptied first.
    for (size_t i = 3; i < argv.size(); ++i) unlink(argv[i].c_str());
    rmdir(dir);
    if (!r.exited || r.status != 0) return "checker failed: " + r.err;
    // Python's print ends even an empty fault list with a newline.
    if (r.out == "\n") return "";
    return r.out;
}

std::vector<std::string> json_objects(const std::string& text, const std::string& type)
{
    std::vector<std::string> found;
    std::string want = "\"type\":\"" + type + "\"";
    for (const std::string& line : zt::lines(text))
        if (line.find(want) != std::string::npos) found.push_back(line);
    return found;
}

// Reads the first occurrence of key, at whatever depth. strtod stops at the following comma or
// brace; a quoted value or null gives NAN.
double json_number(const std::string& object, const std::string& key)
{
    std::string k = "\"" + key + "\":";
    size_t at = object.find(k);
    if (at == std::string::npos) return NAN;
    const char* start = object.c_str() + at + k.size();
    char* end = nullptr;
    double v = std::strtod(start, &end);
    if (end == start) return NAN;
    return v;
}

std::string json_string(const std::string& object, const std::string& key)
{
    std::string k = "\"" + key + "\":\"";
    size_t at = object.find(k);
    if (at == std::string::npos) return "";
    size_t from = at + k.size();
    size_t to = from;
    while (to < object.size() && object[to] != '"') to += object[to] == '\\' ? 2 : 1;
    return object.substr(from, to - from);
}

}  // namespace zt
