// Traceroute mode: each side traces the route to the other with the
// system's route tracer; the client shows its own trace, then the server's.
#pragma once

// Client: the local trace, then the relay of the server's trace; exits 1
// when either trace failed (an interrupted one has not), else 0.
[[noreturn]] void traceroute_client();

// Server: the trace of the client's address, then (unless started by
// inetd) "DONE". The end-of-client step follows.
void traceroute_server();
