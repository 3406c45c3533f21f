// The server's life: control-connection set-up, forking, end of a client.
#pragma once

enum class ServeStep {
    serve,        // this process serves the client
    next_client,  // the listening process after its child; end of client done
};

// True when this process is a listener that serves its clients itself
// (single-threaded or --nofork, not -1, not inetd): only then may a
// failure return to main.
bool serves_in_listener();

// Moves standard output (and error) onto the control connection and forks
// the serving process as the server variant asks.
ServeStep server_control_setup();

// End-of-client step: disarms the way back of err(), restores the standard
// streams, closes the control connection, runs the per-client reset; ends
// the process when oneshot.
void end_of_client();
