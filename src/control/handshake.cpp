// Placeholder until this step is built.
#include "control/handshake.h"

#include <cstdlib>
#include "config/run_config.h"

Handshake client_handshake() { return Handshake::ok; }
bool server_handshake() { return false; }
void server_aborted() { exit(1); }
