// -fudpstats: the send time a transmitter stamps into each data datagram
// and a receiver's tracking of every data datagram by its number.
#pragma once

#include <cstdint>

#include "config/run_config.h"

// Writes the send time, CLOCK_MONOTONIC nanoseconds in network byte order,
// at bytes 32..39 of the datagram.
void stamp_send_time(char* datagram);

// Clears the tracking before a UDP receive loop.
void udp_stats_start();

// Takes the data datagram of n bytes now in buf, read from stream
// stream_idx, whose count (byte order already applied) is `count`.
void udp_stats_take(uint64_t count, int n);

// The figures of the transfer. With `sent` (datagrams the transmitter
// sent, 0 when unknown) lost is sent minus received; without it, what the
// windows saw: the tail after the highest datagram that arrived is unseen.
UdpSummary udp_stats_summary(uint64_t sent);
