// A single-threaded or --nofork server outlives a failure in one client's
// test: err() throws ClientFailure back to main (config/messages.h), which
// lets go of what the test held here and then ends that client.
#pragma once

// Main, before the next client: records the descriptors the listener holds
// and the SIGALRM action, so that whatever the client's test opened can be
// let go.
void mark_listener_state();

// Main, after a ClientFailure: stops the timers, restores SIGALRM and
// closes every descriptor the failed test opened. The end-of-client step
// follows.
void recover_from_failure();
