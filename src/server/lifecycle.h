// The server's life: control-connection set-up, forking, end of a client.
#pragma once

enum class ServeStep {
    serve,        // this process serves the client
    next_client,  // the listening process after its child; end of client done
};

// Moves standard output (and error) onto the control connection and forks
// the serving process as the server variant asks.
ServeStep server_control_setup();

// End-of-client step: restores the standard streams, closes the control
// connection, runs the per-client reset; ends the process when oneshot.
void end_of_client();
