// Test helper: runs a step with standard output (or standard error) sent to
// a temporary file and returns what it wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// fd is 1 or 2; both streams are flushed around the step so nothing
// buffered before or during it lands on the wrong side.
template <typename Step>
std::string capture_output(int fd, Step step)
{
    fflush(stdout);
    fflush(stderr);
    int saved = dup(fd);
    FILE* tmp = tmpfile();
    if (saved < 0 || !tmp) {
        if (saved >= 0) close(saved);
        if (tmp) fclose(tmp);
        return "<capture failed>";
    }
    dup2(fileno(tmp), fd);
    step();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    rewind(tmp);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp)) > 0) out.append(chunk, n);
    fclose(tmp);
    return out;
}

template <typename Step>
std::string capture_stdout(Step step)
{
    return capture_output(1, step);
}
