// Writing a whole buffer to a descriptor, for every writer that bypasses
// stdio: the JSON lines, the signal-safe report lines, the -s output, the
// --zerocopy pattern file.
#pragma once

#include <cstddef>

// Writes n bytes of p to fd, finishing partial writes and retrying
// interrupted ones. A full non-blocking descriptor (EAGAIN) is waited for
// with poll when wait_when_full, else it ends the write as any other error
// does (errno tells which). Returns the bytes written: n unless it failed.
// Async-signal-safe.
size_t write_whole(int fd, const char* p, size_t n, bool wait_when_full);
