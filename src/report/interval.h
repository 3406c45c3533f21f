// SIGALRM's reports: interval reports of receivers, the lost-client and
// idle-data watch of a server receiver, the transmitter's time limit. The
// handler is installed and the timer armed in report/timers.h.
#pragma once

struct SafeLine;

// SIGALRM handler.
void sigalarm(int signum);

// How long a receiving client waits for the next byte or datagram of its
// server: the handshake deadline plus the gap a rate limit leaves between
// two buffers of a stream; 0 when there is no deadline.
double silent_server_limit();

// A server receiver after its timer is stopped: the report lines its client
// has not taken yet go out before anything else is written (each send
// bounded by the control-write bound), or are dropped with the connection.
void flush_report_backlog();

// Empties the backlog: a new test's reports start with nothing of an
// earlier client's test.
void clear_report_backlog();

// A receiver in client/server mode with -i, once its transfer has ended and
// the timer is stopped: one more report for the stretch since the last one
// (its real length; for UDP up to the end marker or the last data datagram)
// when it is at least a tenth of the interval, so the last part of a test
// is reported too. Written to descriptor 1 like the others.
void last_interval_report();

// A server receiver's idle-data period: the interval, half the time limit,
// half the rate-limited duration or the default, raised to the minimum and
// capped at the maximum of --idle-data-timeout.
double idle_data_period();

// Adds the interval just ended to chk_interval; true (and chk_interval back
// to 0) when it has reached chk_idle_data and the idle-data check is due.
bool idle_check_due(double interval_length);

// Appends the interval report (line feed included, the stamp of
// --timestamps before it) for the counters as they stand, then moves pbytes and ptbytes to this report's figures.
void build_report(SafeLine& line);
