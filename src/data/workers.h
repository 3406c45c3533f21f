// Worker processes for the data streams (--workers).
#pragma once

// Runs the transfer's loop in run_config.workers processes forked now
// (the streams are set up and the timers armed), waits for them while it
// watches the control connection and passes stops on, and leaves the sums
// of their counts in nbytes and numCalls and of their usage in worker_ru.
// A worker that dies or fails ends the test through the fatal path.
void run_workers();
