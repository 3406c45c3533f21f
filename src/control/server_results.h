// The server's final lines on the client: collection into srvrbuf, the
// figures for the brief line, and the trailer.
#pragma once

#include <cstddef>

// Reads the server's final lines until the control connection ends.
void read_server_results();

// A client whose server sent no result line (it failed after "OK", or the
// connection ended or went silent): shows the collected lines, then the
// failure pair, exit 1. Returns when the result line arrived.
void require_server_results();

// After the client's own results: relays or prints the server's lines, then
// closes descriptor 0, ctlconn and the control socket.
void print_server_trailer();

// The verdict on one of the server's final lines.
struct ServerLine {
    size_t len = 0;              // bytes kept from the line on (the line and an added
                                 // line); with unfit, the length of the line set aside
    bool unfit = false;          // it does not fit: the collection ends without it
    bool stop = false;           // the collection ends behind this line
    const char* show = nullptr;  // text inside the line to show at once (brief mode)
};

// One line of n bytes read into srvrbuf (zero-terminated, room bytes from
// line on): takes the server's figures from it into run_config, inserts the
// identifier and adds a UDP transmitter's drop line, in place. No output.
ServerLine collect_server_line(char* line, size_t n, size_t room);
