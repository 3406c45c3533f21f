// Relay of the server's lines on the client during and right after the transfer.
#pragma once

#include <cstddef>

// A client with --workers: takes the count from the server's header line
// "zarvel-r: workers=N ..." (zarvel-t when it transmits) into server_workers.
void note_server_workers(const char* line);

// After the results: says once that the server used one process when it
// never named its workers.
void worker_count_notice();

// Phase 1: relays the lines available now on the non-blocking descriptor 0;
// a "DONE" line stops the transmission.
void relay_server_lines();

// Phase 2: the rest of the interval lines up to "DONE" or end of file.
void relay_rest();

// A server line the client shows even in brief mode: it warns, fails or debugs.
bool server_line_alerts(const char* line);

// The verdict on one relayed server line.
struct RelayLine {
    bool done = false;  // the "DONE" line: the server's interval output has ended
    size_t len = 0;     // bytes of the text to show in dst; 0: the line is not shown
};

// Decides how the line of n bytes (zero-terminated, from line_reader) is
// shown during the transfer (rest false) or after it (rest true), and builds
// the text in dst (size bytes, zero-terminated, cut to fit): the line with
// the identifier's label before it, or inserted behind "zarvel-r". No output.
RelayLine relay_line(const char* line, size_t n, bool rest, char* dst, size_t size);
