// Placeholder until this step is built.
#include "report/interval.h"

#include <cstdlib>
#include "config/run_config.h"

void sigalarm(int) {}
void arm_time_limit() {}
