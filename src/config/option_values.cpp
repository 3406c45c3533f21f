// Placeholder until this step is built.
#include "config/option_values.h"

#include <cstdlib>
#include "config/run_config.h"

const char* getoptvalp(char** argv, int index, int, int* skiparg) { *skiparg = 0; return argv[0] + index; }
