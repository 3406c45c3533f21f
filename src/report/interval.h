// SIGALRM: interval reports of receivers, the lost-client and idle-data
// watch of a server receiver, the transmitter's time limit, and the timers.
#pragma once

struct SafeLine;

// SIGALRM handler.
void sigalarm(int signum);

// Installs sigalarm through sigact with an empty mask; with restart,
// SA_RESTART resumes interrupted calls, without it an interrupted wait
// returns EINTR (the time limit, and a server waiting for a third party
// run, for which sigalarm returns at once).
void install_sigalarm(bool restart);

// A receiver in client/server mode with -i, once its transfer has ended and
// the timer is stopped: one more report for the stretch since the last one
// (its real length; for UDP up to the end marker or the last data datagram)
// when it is at least a tenth of the interval, so the last part of a test
// is reported too. Written straight to descriptor 1 like the others.
void last_interval_report();

// A transmitter with a time limit: installs sigalarm and arms the one-shot timer.
void arm_time_limit();

// A receiver: the periodic report timer with -i, else on a server receiver
// the idle-data timer at chk_idle_data; sigalarm installed with SA_RESTART.
void arm_receiver_timer();

// A UDP receiver whose measurement (re)starts: the report period begins again.
void rearm_interval_timer();

// A server receiver's idle-data period: the interval, half the time limit,
// half the rate-limited duration or the default, raised to the minimum and
// capped at the maximum of --idle-data-timeout.
double idle_data_period();

// Adds the interval just ended to chk_interval; true (and chk_interval back
// to 0) when it has reached chk_idle_data and the idle-data check is due.
bool idle_check_due(double interval_length);

// Appends the interval report (line feed included) for the counters as
// they stand, then moves pbytes and ptbytes to this report's figures.
void build_report(SafeLine& line);
