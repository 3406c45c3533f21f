// -fudpstats lines: the interval line of a UDP receiver, the final line of
// every side, and the client's reading of the server's lines.
#pragma once

#include <cstdint>

#include "config/run_config.h"

struct SafeLine;

// Appends the datagram figures since the previous interval line (line feed
// included) and moves udp_reported on. Async-signal-safe.
void build_udp_report(SafeLine& line);

// Takes the server's final UDP line or its "sent" line into srvr_udp or
// srvr_sent; false when the line is neither.
bool scan_server_udp_line(const char* line);

// The final figures of this side after its results: a receiver's own, a
// transmitting server's count of datagrams sent, a client transmitter's
// taken from its server, or the note that the peer gave none.
void print_udp_figures();

// The final line of the figures s, after the prefix "zarvel-r<ident>:".
void print_udp_summary(const UdpSummary& s);
