// The parameter line: the client's preparations and line, the server's parse
// and checks.
#pragma once

#include <string>

// A UDP client fits its buffer length to the control connection's MSS.
void client_mss_check();

// The client's line: third party conversions, the whole-second timeout
// for old servers, the version-gated pieces with their notices, newline,
// flush, and abortconn's consequences.
void send_param_line();

// The server's verdict on a client's parameter line.
struct ParamVerdict {
    bool accepted = false;
    std::string refusal;  // when refused: the block from "KO" to "KO" to send
};

// The server's parse of a complete line: base keys, the version-gated keys,
// the third party host, the buffer length and the value checks, in order.
// Takes the client's settings into run_config (trans inverted); no output,
// no buffer change.
ParamVerdict check_param_line(const char* line);

// The workers a server grants its client's request: what it asked for, at
// most --max-workers (default: the CPUs this process may run on) and the
// streams. A third party run gets as many as a test here would.
int granted_workers();

// A full server's answer to a request: the refusal block "too many
// clients", from the client's process or from the listener itself.
std::string busy_refusal();

// check_param_line on the line in buf; writes a refusal block and returns
// false. The data buffer of an accepted request is made when its transfer
// starts.
bool parse_param_line();
