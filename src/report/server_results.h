// The server's final lines on the client: collection into srvrbuf, the
// figures for the brief line, and the trailer.
#pragma once

// Reads the server's final lines until the control connection ends.
void read_server_results();

// A client whose server sent no result line (it failed after "OK", or the
// connection ended or went silent): shows the collected lines, then the
// failure pair, exit 1. Returns when the result line arrived.
void require_server_results();

// After the client's own results: relays or prints the server's lines, then
// closes descriptor 0, ctlconn and the control socket.
void print_server_trailer();
