// Placeholder until this step is built.
#include "report/results.h"

#include <cstdlib>
#include "config/run_config.h"

void finish_times() {}
double own_mb() { return 0; }
void print_results() {}
void print_drops(FILE*, double, double) {}
void print_loss(FILE*, double, double, bool) {}
