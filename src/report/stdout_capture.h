// Test helper: runs a step with standard output sent to a temporary file and
// returns what it wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

template <typename Step>
std::string capture_stdout(Step step)
{
    fflush(stdout);
    int saved = dup(1);
    FILE* tmp = tmpfile();
    if (saved < 0 || !tmp) return "<capture failed>";
    dup2(fileno(tmp), 1);
    step();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp)) > 0) out.append(chunk, n);
    fclose(tmp);
    return out;
}
