// Congestion control and kernel pacing of the data streams (--congestion,
// --fq-rate): the check of a name against the kernel, the socket options and
// their read-back, and the client's note of a server that ignored them.
#pragma once

#include <string>

// Empty when a TCP socket here takes `name` as its congestion control, else
// the reason: the system error and the names the kernel allows. For a
// client's request (`peer`) the name must also be in the kernel's list for
// unprivileged processes, so a server run as root gives a client no more
// than an unprivileged one would.
std::string congestion_refusal(const char* name, bool peer);

// Client and classic sides at the start: a congestion control the kernel
// refuses, or one asked for UDP streams, is a command-line error. Nothing is
// connected before this check.
void check_tcp_tuning();

// Then, on each side that tests (each --bidir direction): pacing of UDP
// gets a notice.
void tcp_tuning_notice();

// Sets the congestion control (TCP) and, on a transmitter, the pacing rate
// of data socket fd, and reads both back into congestion_used/fq_rate_used.
void set_tcp_tuning(int fd);

// Client: notes a server line that shows the server's settings.
void note_server_tuning(const char* line);

// Client, after the server's lines: says once that a server which showed no
// settings (an older version, which ignores the keys) used its defaults.
void report_ignored_tuning();
