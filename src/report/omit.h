// --omit S: the first S seconds of a timed test are not counted. Each side
// finds the end of them (the edge) by a clock check in its data loop, takes
// its figures there, and starts its final results at the edge. The
// interval reports of the omitted seconds are marked.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "config/run_config.h"

struct SafeLine;
struct WorkerSlot;

// This side's measurement starts at `start` (time0 or later): the edge is
// omit seconds after it.
void omit_start(const timeval& start);

// Whether the clock has passed the edge.
bool omit_clock_passed();

// The data loops, after each buffer: true once the clock has passed the
// edge while it has not been taken. Inline, so a test without --omit pays
// one flag test per buffer.
inline bool omit_due()
{
    const RunConfig& c = run_config;
    return c.omit > 0 && !c.omit_passed && omit_clock_passed();
}

// The edge: `bytes` moved before it; numCalls, the transmitter count of a
// UDP receiver, the resource usage and the TCP baseline are taken now. In
// a worker process its figures go to its slot.
void omit_edge(uint64_t bytes);

// A worker's main process, once the workers are reaped: the edge figures
// are the sums of theirs, its CPU time theirs added to its own.
void omit_take_workers(const WorkerSlot* slots, int n);

// The end of the transfer, before read_timer: time0 and ru0 move to the
// edge. After it (omit_counts): nbytes and numCalls lose the omitted part.
void omit_clocks();
void omit_counts();

// Whether UDP data datagrams carry their count for the omit (a receiver
// cuts the transmitter's count at its edge).
bool omit_counts_datagrams();

// Async-signal-safe, for sigalarm: whether a report whose interval ends
// `elapsed` seconds after time0 is one of the omitted seconds (its end is
// less than half an interval past the edge), and the omit part of its line.
bool omitted_report(double elapsed);
void append_omit_mark(SafeLine& line, bool omitted);
// The same mark as text ("" without --omit), for lines of the main flow.
const char* omit_mark(bool omitted);

// The line the verbose results carry with --omit, after the result line:
// the seconds omitted (0 when the test ended before the edge), and for a
// UDP receiver the megabytes the transmitter sent after its edge, taken
// from the datagram counts.
void print_omit_line();

// A UDP client's drop and loss figures, transmitter megabytes t against
// receiver megabytes r, cut at one moment: the transmitter's after the
// receiver's edge when the datagram counts give them; both whole tests
// when the server omitted nothing. Unchanged otherwise.
void omit_loss_figures(double* t, double* r);

// -fudpstats on a client: the datagrams the transmitter sent after the
// receiver's edge (from the counts, as omit_loss_figures), else `fallback`.
uint64_t omit_datagrams_sent(uint64_t fallback);

// The client's collection of the server's lines hands every line here;
// true when it was the server's omit line.
bool scan_server_omit_line(const char* line, bool parse);

// After the server's lines: the note that the server omitted nothing
// although asked (a server that does not know the request).
void omit_server_notice();
