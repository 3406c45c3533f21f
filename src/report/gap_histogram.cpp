// The gap histogram of sleep pacing: nanoseconds, exact below 128, then
// 128 steps per power of two. The paced writes count into it; the results
// read its quantiles. Writes run_config.pace_gaps.
#include "report/gap_histogram.h"

#include <cmath>

#include "config/run_config.h"

namespace {

int gap_bucket(uint64_t ns)
{
    if (ns < 128) return static_cast<int>(ns);
    int e = 63 - __builtin_clzll(ns);
    return 128 + (e - 7) * 128 + static_cast<int>((ns >> (e - 7)) & 127);
}

// Lower end and width of a bucket, in nanoseconds.
double bucket_low(int b)
{
    return b < 128 ? b : std::ldexp(128 + (b - 128) % 128, (b - 128) / 128);
}

double bucket_width(int b)
{
    return b < 128 ? 1 : std::ldexp(1, (b - 128) / 128);
}

// The gap below which a share q of all gaps lies, seconds; the gaps of a
// bucket are taken as spread evenly over it.
double gap_quantile(uint64_t count, double q)
{
    const RunConfig& c = run_config;
    double rank = q * static_cast<double>(count);
    double seen = 0;
    for (int b = 0; b < PACE_GAP_BUCKETS; ++b) {
        double n = static_cast<double>(c.pace_gaps[b]);
        if (n == 0) continue;
        if (seen + n >= rank) return (bucket_low(b) + bucket_width(b) * (rank - seen) / n) / 1e9;
        seen += n;
    }
    return 0;
}

}  // namespace

void count_gap(uint64_t ns)
{
    ++run_config.pace_gaps[gap_bucket(ns)];
}

PacedGaps paced_gaps()
{
    PacedGaps g;
    for (uint64_t n : run_config.pace_gaps) g.count += n;
    if (g.count == 0) return g;
    g.p50 = gap_quantile(g.count, 0.50);
    g.p99 = gap_quantile(g.count, 0.99);
    return g;
}
