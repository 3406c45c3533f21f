// Log-linear histogram buckets of a count (nanoseconds): exact below 2^bits,
// then 2^bits buckets per power of two, so a bucket is at most 2^-bits of its
// value wide. The pacing gaps and the one-way delays use them.
#pragma once

#include <cmath>
#include <cstdint>

inline int log_bucket(uint64_t v, int bits)
{
    const uint64_t steps = 1ULL << bits;
    if (v < steps) return static_cast<int>(v);
    int e = 63 - __builtin_clzll(v);
    return static_cast<int>(steps) + (e - bits) * static_cast<int>(steps) +
           static_cast<int>((v >> (e - bits)) & (steps - 1));
}

// Lower end and width of bucket b.
inline double log_bucket_low(int b, int bits)
{
    const int steps = 1 << bits;
    return b < steps ? b : std::ldexp(steps + (b - steps) % steps, (b - steps) / steps);
}

inline double log_bucket_width(int b, int bits)
{
    const int steps = 1 << bits;
    return b < steps ? 1 : std::ldexp(1, (b - steps) / steps);
}
