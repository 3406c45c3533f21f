// Placeholder until this step is built.
#include "data/transmit.h"

#include <cstdlib>
#include "config/run_config.h"

void pattern(char*, int) {}
void transmit() {}
void end_of_transfer() {}
