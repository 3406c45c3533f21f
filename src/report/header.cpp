// Placeholder until this step is built.
#include "report/header.h"

#include <cstdlib>
#include "config/run_config.h"

void print_header() {}
