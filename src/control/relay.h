// Relay of the server's lines on the client during and right after the transfer.
#pragma once

// Phase 1: relays the lines available now on the non-blocking descriptor 0;
// a "DONE" line stops the transmission.
void relay_server_lines();

// Phase 2: the rest of the interval lines up to "DONE" or end of file.
void relay_rest();

// A server line the client shows even in brief mode: it warns, fails or debugs.
bool server_line_alerts(const char* line);
