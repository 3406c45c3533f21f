// The parameter line: the client's preparations and line, the server's parse
// and checks.
#pragma once

// A UDP client fits its buffer length to the control connection's MSS.
void client_mss_check();

// The client's line: third party conversions, the whole-second timeout
// for old servers, the version-gated pieces with their notices, newline,
// flush, and abortconn's consequences.
void send_param_line();

// The server's parse of the line in buf: base keys, the version-gated keys,
// the third party host, the buffer and the value checks. False when refused
// (the refusal block is written).
bool parse_param_line();
