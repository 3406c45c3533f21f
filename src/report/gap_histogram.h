// The histogram of the gaps between the releases of data writes under
// sleep pacing (run_config.pace_gaps): recording and quantiles.
#pragma once

#include <cstdint>

// Counts one gap of ns nanoseconds.
void count_gap(uint64_t ns);

// Gaps between the releases of data writes under sleep pacing, seconds.
struct PacedGaps {
    uint64_t count = 0;
    double p50 = 0.0;
    double p99 = 0.0;
};
PacedGaps paced_gaps();
