// Clocks and resource usage: start and end readings, the rusage text.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <cstddef>

// Seconds from earlier to later (microseconds over 1000000, with a borrow).
double seconds_between(const timeval& later, const timeval& earlier);

// Seconds on CLOCK_MONOTONIC, for deadlines and waits that no change of
// the wall clock may stretch.
double monotonic_seconds();

// A poll timeout in milliseconds for the seconds from `now` to `deadline`,
// both on monotonic_seconds(): rounded up, so the wait never ends before the
// deadline; 0 once it has passed, at most INT_MAX.
int poll_ms_until(double deadline, double now = monotonic_seconds());

// Start readings: time0 (copied into timep and timepk) and ru0.
void prep_timer();

// End readings: renders the resource usage into str (len bytes), sets realt
// and cput (the reaped workers' usage added to this process's), returns cput.
double read_timer(char* str, int len);

// Adds r to sum: CPU times, faults, block I/O and context switches; the
// larger peak resident size.
void add_rusage(rusage& sum, const rusage& r);

// The CPU share (the "%d%%" field) of a resource-usage text as
// render_rusage writes it, in the parse form when parse, with or without
// hours in the elapsed time: written to *util when found, else untouched.
void scan_cpu_share(const char* stats, bool parse, int* util);

// Renders tmpl for the readings (r0, t0) at the start and (r1, t1) at the end.
void render_rusage(const char* tmpl, const rusage& r0, const rusage& r1, const timeval& t0,
                   const timeval& t1, char* out, size_t outsize);
