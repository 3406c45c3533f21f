// Placeholder until this step is built.
#include "control/param_line.h"

#include <cstdlib>
#include "config/run_config.h"

void client_mss_check() {}
void send_param_line() {}
bool parse_param_line() { return false; }
