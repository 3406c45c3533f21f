// Placeholder until this step is built.
#include "data/receive.h"

#include <cstdlib>
#include "config/run_config.h"

int Nread(int, char*, int) { return -1; }
int mread(int, char*, int) { return -1; }
void receive() {}
void sigint(int) {}
