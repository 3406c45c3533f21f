// TCP figures of the data streams (-ftcpinfo), read from the kernel's
// TCP_INFO at the start, at interval ticks of a transmitting client and
// at the end of the transfer, never per buffer.
#pragma once

#include <cstdint>

// The transmitter's figures summed over the streams (RTTs averaged, the
// minimum RTT the least), with the transfer-time shares.
struct TcpSummary {
    bool valid = false;       // the streams were read
    bool has_shares = false;  // the kernel reports busy/rwnd/sndbuf time
    uint64_t retrans = 0;     // retransmitted segments
    uint64_t segs = 0;        // segments sent
    double rwnd_pct = 0;      // share of the time limited by the receive window
    double sndbuf_pct = 0;    // limited by the send buffer
    double busy_pct = 0;      // busy otherwise
    double idle_pct = 0;      // not sending
};

// Whether this side reads TCP figures in this test (-ftcpinfo, TCP, a transfer).
bool tcp_info_wanted();

// The baseline at the start of the transfer (after prep_timer); arms the
// interval lines of a transmitting client with -i.
void tcp_info_start();

// --omit: the end figures count from here (the interval lines go on).
void tcp_info_omit_edge();

// Whether the transmit loop (or, with workers, the main process's watch)
// must call tcp_info_tick; never in a worker.
bool tcp_info_ticks();

// A cheap clock check; when an interval has passed, reads the streams and
// prints the interval's TCP line.
void tcp_info_tick();

// Reads the streams at the end, before they are closed.
void tcp_info_end();

// The end line (and, with -v on a client or classic side, one per stream),
// after the results.
void print_tcp_info();

// The transmitter's end figures: this side's own, or those scanned from
// the server's TCP line (client receiver).
TcpSummary tcp_transmitter_summary();

// The client's collection of the server's lines hands every line here;
// true when it was the server's TCP line (kept for the trailer).
bool note_server_tcp_line(const char* line);

// After the server's lines: in brief mode the server's TCP line, or once
// the notice that the server sent none (a server that does not know the
// request).
void print_server_tcp_trailer();

// Figures of one kernel record, for the line builders and their tests.
struct TcpStream {
    uint32_t len = 0;  // bytes the kernel returned (fields past it are missing)
    uint64_t retrans = 0, segs = 0, cwnd_bytes = 0;
    uint32_t rtt_us = 0, rttvar_us = 0, min_rtt_us = 0, rcv_rtt_us = 0, rcv_space = 0;
    uint64_t pacing_Bps = 0, delivery_Bps = 0;
    uint64_t busy_us = 0, rwnd_us = 0, sndbuf_us = 0;
    bool has_pacing = false, has_min_rtt = false, has_delivery = false, has_times = false;
};

// Reads TCP_INFO of fd; len 0 when it cannot be read.
TcpStream read_tcp_stream(int fd);

// The transmitter line of `now` against `base` over `secs` seconds for
// `streams` streams: label "" (end), "interval" or "stream"; n is the
// interval length or the stream number. Plain or key=value by the format.
int format_tcp_tx(char* dst, int size, const TcpStream& now, const TcpStream& base, double secs,
                  int streams, const char* label, double n);
// The receiver line; stream_no 0 for the sum over `streams` streams.
int format_tcp_rx(char* dst, int size, const TcpStream& now, int streams, int stream_no);
