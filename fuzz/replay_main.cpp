// Runs a fuzz target over saved inputs without libFuzzer: every file named
// on the command line, and every regular file in a named directory, in name
// order. Fails when an input aborts (the target's checks, a sanitizer) or
// when there is no input at all, so an empty corpus is noticed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

std::vector<std::string> inputs(const char* path)
{
    std::vector<std::string> files;
    struct stat st;
    if (stat(path, &st) != 0) return files;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return files;
    }
    DIR* dir = opendir(path);
    if (!dir) return files;
    while (dirent* e = readdir(dir)) {
        std::string file = std::string(path) + "/" + e->d_name;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(file);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& file : inputs(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            ++count;
        }
    }
    printf("%zu inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
