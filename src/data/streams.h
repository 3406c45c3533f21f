// Stream set-up: sockets, connect with retries or listen/accept, the
// classic-mode fallback and the server's data-accept limit (the options are
// data/socket_options.h's, a server's control port server/listener.h's).
#pragma once

enum class StreamSetup {
    next,        // stream i is ready, go on with the next one
    restart,     // restart the stream loop at start_idx (control retry)
    leave_loop,  // skip_data: no data streams are opened
    abandon,     // server: the data connection failed, the test is abandoned
};

// Sets up stream i (0: the control connection).
StreamSetup setup_stream(int i);

// Whether this side opens stream i: data streams by the transmitter, unless
// -F flips it; the control connection always by the client.
bool is_connecting_side(int i);

// A server not started by inetd, before it goes to the background: the
// control socket bound and listening in listen_fd (and fd[0]), so a port
// that cannot be had fails in the process the user started. The variants
// that listen anew for each client close it after their first accept.
void open_control_listener();

// The listening side's data sockets, bound (TCP ones listening) before the
// test is agreed, so that no byte of it can reach a socket another test or
// program holds on one of its ports: a server calls it between the check of
// the request and its "OK", a client before it sends its request. A port
// that cannot be had ends a client (status 1, the port named); a server
// writes its refusal naming the port and returns false.
bool open_data_listeners();
