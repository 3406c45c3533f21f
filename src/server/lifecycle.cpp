// Placeholder until this step is built.
#include "server/lifecycle.h"

#include <cstdlib>
#include "config/run_config.h"

ServeStep server_control_setup() { return ServeStep::serve; }
void end_of_client() {}
void end_process() { exit(0); }
