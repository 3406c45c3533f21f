// Placeholder until this step is built.
#include "control/line_reader.h"

#include <cstdlib>
#include "config/run_config.h"

int ctl_read_line(char*, int) { return -1; }
bool ctl_line_buffered() { return false; }
void ctl_reader_reset() {}
int ctl_fill() { return -1; }
