// The gap histogram of sleep pacing: nanoseconds, exact below 128, then
// 128 steps per power of two. The paced writes count into it; the results
// read its quantiles. Writes run_config.pace_gaps.
#include "report/gap_histogram.h"

#include "config/run_config.h"
#include "report/log_buckets.h"

namespace {

constexpr int gap_bits = 7;
static_assert(PACE_GAP_BUCKETS == (1 << gap_bits) * (64 - gap_bits + 1));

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
        if (seen + n >= rank)
            return (log_bucket_low(b, gap_bits) + log_bucket_width(b, gap_bits) * (rank - seen) / n) /
                   1e9;
        seen += n;
    }
    return 0;
}

}  // namespace

void count_gap(uint64_t ns)
{
    ++run_config.pace_gaps[log_bucket(ns, gap_bits)];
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
