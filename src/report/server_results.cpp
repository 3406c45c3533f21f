// Placeholder until this step is built.
#include "report/server_results.h"

#include <cstdlib>
#include "config/run_config.h"

void read_server_results() {}
void print_server_trailer() {}
