// Placeholder until this step is built.
#include "data/streams.h"

#include <cstdlib>
#include "config/run_config.h"

StreamSetup setup_stream(int) { return StreamSetup::next; }
void ignore_alarm(int) {}
