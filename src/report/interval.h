// SIGALRM: the transmitter's time limit (and, later, interval reports and
// the server receiver's idle-data checks).
#pragma once

// SIGALRM handler.
void sigalarm(int signum);

// A transmitter with a time limit: installs sigalarm and arms the one-shot timer.
void arm_time_limit();
