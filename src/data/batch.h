// More per system call: batched UDP sends and receives (UDP_SEGMENT and
// UDP_GRO, or sendmmsg and recvmmsg) and the TCP paths that skip a copy
// (sendfile of the pattern, MSG_TRUNC receives). Local choices of each
// side: nothing changes on the wire.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Chooses this transfer's batch size and method from --udp-batch, --no-gso
// and the test, and makes its buffers (and the pattern file of --zerocopy).
// Called once the data streams are set up, before the clocks start.
void prepare_batching();

// Sends k (at most batch_n) data datagrams, copies of buf, to the current
// stream in as few calls as the method allows; datagram j carries
// first_count + j * buflen at offset 24 when counts are sent. A UDP_SEGMENT
// send the socket or path refuses falls back to sendmmsg for the rest of
// the transfer and sends the same batch again. Returns the datagrams sent,
// -1 (errno set) when none was.
int send_batch(int fd, int k, uint64_t first_count);

// The next datagram of the current stream for a batching receiver, reading
// a new batch when the last is used up: its first bytes (the markers, the
// count at offset 24 and what follows) are copied into buf, where the
// receive loop and the interval reports read them. Returns its length
// (at most count), or what the failing receive call returned.
int next_datagram(int fd, char* buf, int count);

// --zerocopy: count bytes of the pattern from offset `from` to a TCP stream.
ssize_t send_pattern(int fd, int count, int from);

// Gives back the batch buffers and the pattern file at the end of a transfer.
void end_batching();
