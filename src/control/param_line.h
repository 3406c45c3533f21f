// The parameter line: the client's preparations and line, the server's parse
// and checks.
#pragma once

// P1: a UDP client fits its buffer length to the control connection's MSS.
void client_mss_check();

// P2 to P5: version-gated line with its notices, newline, flush, abortconn.
void send_param_line();

// Q1 to Q7 on the line in buf. False when refused (the refusal block is written).
bool parse_param_line();
