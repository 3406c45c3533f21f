// Placeholder until this step is built.
#include "report/clocks.h"

#include <cstdlib>
#include "config/run_config.h"

void prep_timer() {}
double read_timer(char*, int) { return 0; }
void render_rusage(const char*, const rusage&, const rusage&, const timeval&, const timeval&, char* out, size_t) { out[0] = 0; }
