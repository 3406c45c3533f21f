// Placeholder until this step is built.
#include "config/options.h"

#include <cstdlib>
#include "config/run_config.h"

const char usage_text[] = "Usage: zarvel or zarvel -h\tprints this usage info\n";
int parse_options(int, char**) { return 1; }
void usage_exit() { exit(1); }
