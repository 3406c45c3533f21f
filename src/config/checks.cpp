// Placeholder until this step is built.
#include "config/checks.h"

#include <cstdlib>
#include "config/run_config.h"

void check_arguments(int, char**) {}
void sigpipe(int) {}
