// The one home of SIGALRM: the handler each phase installs and every use of
// the real-time timer (report/timers.cpp opens with the table).
#pragma once

// Installs sigalarm through sigact with an empty mask; with restart,
// SA_RESTART resumes interrupted calls, without it an interrupted wait
// returns EINTR (the time limit, and a server waiting for a third party
// run, for which sigalarm returns at once).
void install_sigalarm(bool restart);

// A transmitter with a time limit: installs sigalarm and arms the one-shot
// timer at timeout.
void arm_time_limit();

// A receiver: the periodic report timer with -i, else on a server receiver
// the idle-data timer at chk_idle_data; sigalarm installed with SA_RESTART.
void arm_receiver_timer();

// A UDP receiver whose measurement (re)starts: the report period begins again.
void rearm_interval_timer();

// A server's handshake deadline: armed for seconds > 0 with a handler that
// sets handshake_expired and ends the reading of the control connection;
// 0 disarms it and puts back the default action.
void set_handshake_deadline(double seconds);

// A server's wait for a data connection: 5 seconds, after which the blocked
// accept fails with EINTR. The SIGALRM action before is kept in savesigact;
// stop_accept_alarm stops the timer and puts it back.
void start_accept_alarm();
void stop_accept_alarm();

// A server's wait for an outside program: sigalarm without SA_RESTART and
// one alarm in 10 seconds, so the wait looks at the client in between.
void watch_outside_program();

// Stops the timer (itimer cleared); the handler stays.
void stop_alarm_timer();

// The end of a server's client: the timer stopped, SIGALRM's default action.
void reset_alarm();

// A single-threaded or --nofork listener: keep_listener_alarm records the
// SIGALRM action before a client; restore_listener_alarm, after a failed
// client, stops the timer and puts that action back.
void keep_listener_alarm();
void restore_listener_alarm();
