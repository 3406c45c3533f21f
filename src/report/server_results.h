// The server's final lines on the client: collection into srvrbuf, the
// figures for the brief line, and the trailer.
#pragma once

// Reads the server's final lines until the control connection ends.
void read_server_results();

// After the client's own results: relays or prints the server's lines, then
// closes descriptor 0, ctlconn and the control socket.
void print_server_trailer();
