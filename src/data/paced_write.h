// Paced writes: the aggregate and the instantaneous rate limit, and the send.
#pragma once

#include <cstdint>

// Every data and marker write. Returns what write/sendto returned, or 0 when
// the instantaneous limit skipped the write because intr was set.
int Nwrite(int fd, const char* buf, int count);

// The data writes of a batching UDP transmitter (see data/batch.h): k
// datagrams held back by the aggregate limit as k consecutive slots, which
// run_config.nbytes already counts. Returns the datagrams sent (0 when a
// stop came during the wait), or -1.
int Nwrite_batch(int fd, int k, uint64_t first_count);

// Packet time of the instantaneous limit, computed just before the transfer.
void prep_pkt_time();

// Sleep pacing (--pacing sleep): clears the gap record and the lateness
// estimate before a transfer and asks the kernel for exact wake-ups.
void prep_pacing();
