// Placeholder until this step is built.
#include "data/paced_write.h"

#include <cstdlib>
#include "config/run_config.h"

int Nwrite(int, const char*, int) { return -1; }
void prep_pkt_time() {}
