// A single-threaded or --nofork server outlives a failure in one client's
// test: the fatal path jumps back to main, which ends that client and
// serves the next one.
#pragma once

#include <csetjmp>

// Where err() resumes in the listening process: set by main before each
// client with sigsetjmp.
extern sigjmp_buf client_failure;

// True when this process is a listener that serves its clients itself
// (single-threaded or --nofork, not -1, not inetd): only then may a
// failure return to main.
bool serves_in_listener();

// Main, before the next client: records the descriptors the listener holds
// and the SIGALRM action, so that whatever the client's test opened can be
// let go.
void mark_listener_state();

// Once standard output is on the client's connection: failures from here on
// jump back instead of ending the process.
void arm_recovery();

// The client is finished normally: failures end the process again.
void disarm_recovery();

// Called by err() after the error lines: jumps to client_failure when
// armed, returns otherwise.
void resume_if_armed();

// Main, after the jump: stops the timers, restores SIGALRM, closes every
// descriptor the failed test opened and takes the end-of-client step.
void recover_from_failure();
