// -fudpstats: the send time a transmitter stamps into each data datagram
// and a receiver's tracking of every data datagram by its number.
#pragma once

#include <cstdint>

#include "config/run_config.h"

// Writes the send time, CLOCK_MONOTONIC nanoseconds in network byte order,
// at bytes 32..39 of the datagram.
void stamp_send_time(char* datagram);

// Whether a transmitter writes its count into each UDP data datagram
// (bytes 24..31): for the interval reports' loss, -fudpstats or --omit,
// each only with a buflen that has room for it.
bool datagrams_carry_counts();

// Clears the tracking before a UDP receive loop.
void udp_stats_start();

// --omit: the figures start again at the edge (the interval lines go on).
void udp_stats_omit_edge();

// Takes the data datagram of n bytes now in buf, read from stream
// stream_idx, whose count (byte order already applied) is `count`.
// `arrived_ns` is its arrival on CLOCK_MONOTONIC, 0 to read the clock now.
void udp_stats_take(uint64_t count, int n, uint64_t arrived_ns = 0);

// The figures of the transfer. With `sent` (datagrams the transmitter
// sent, 0 when unknown) lost is sent minus received; without it, what the
// windows saw: the tail after the highest datagram that arrived is unseen.
UdpSummary udp_stats_summary(uint64_t sent);
