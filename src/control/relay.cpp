// Placeholder until this step is built.
#include "control/relay.h"

#include <cstdlib>
#include "config/run_config.h"

void relay_server_lines() {}
void relay_rest() {}
