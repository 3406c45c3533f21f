// The control handshake: greeting, versions, retries, OK/KO verdict.
#pragma once

#include <string>

enum class Handshake {
    ok,       // go on with stream 1
    restart,  // reconnect: restart the stream loop
};

// The client's half. Refusals and failures exit.
Handshake client_handshake();

// The server's half up to the check of the request. False when the client
// was refused or the connection ended early; the end-of-client step follows.
bool server_handshake();

// The greeting a server sends first.
std::string server_greeting();

// The server's "OK" to a request it checked (and whose data ports it holds),
// and the version-gated features it turns on.
void server_agree();

// The server ended the connection where a verdict or data connection was
// expected: shows the server's buffered lines, then the failure pair
// ("error from server", "server aborted connection"), exit 1.
[[noreturn]] void server_aborted();
