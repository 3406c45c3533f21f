// The signal-safe formatter prints what snprintf prints for the report
// conversions, ties and negative values included.
#include "report/safe_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// The formats come from the table below.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::string safe(const char* fmt, double v)
{
    // safe_append continues at len, so the line has to start zeroed.
    SafeLine line = {};
    safe_append(line, fmt, v);
    // Built from len, because a full line has no room for a terminating null.
    return std::string(line.text, line.len);
}

std::string reference(const char* fmt, double v)
{
    char out[128];
    snprintf(out, sizeof out, fmt, v);
    return out;
}

const char* const double_formats[] = {"%10.4f", "%6.2f", "%9.4f", "%7.5f", "%5.2f",
                                      "%.4f",   "%.2f",  "%.5f",  "%f",    "%3.0f"};

TEST(SafeFormat, DoublesAsSnprintf)
{
    // Holds exact binary ties, where the half goes to the even digit: 0.125 gives 0.12 under %.2f,
    // 0.375 gives 0.38, and 2.5 gives 2 under %3.0f. -0.0 and -1e-7 keep their minus sign although
    // the printed digits are all zero.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, 0.125, 0.375, 0.03125,
                                  0.05, 2.0, 99.995, 100.0, 1e-7, -1e-7, 0.000001, 123456789.123,
                                  1e15, -3.0517578125e-05, 8.388608, 4294967296.0};
    // Megabyte figures of byte counts land exactly on ties (32768 bytes
    // are 0.03125 MB): every multiple of 1024 bytes up to 16 MB.
    for (int k = 0; k <= 16384; ++k) values.push_back(k * 1024 / 1048576.0);
    // The fixed seed repeats the same values on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(55);
    std::uniform_real_distribution<double> wide(-1e7, 1e7);
    std::uniform_real_distribution<double> small(-2, 2);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(wide(rng));
        values.push_back(small(rng));
    }
    for (double v : values)
        for (const char* f : double_formats) ASSERT_EQ(safe(f, v), reference(f, v)) << f << " " << v;
}

TEST(SafeFormat, IntegersStringsAndPercent)
{
    struct Case {
        // The lowest long long has no positive counterpart, so its digits cannot come from plain
        // negation.
        long long v;
        const char* expect;
    } cases[] = {
        {0, "[    0] 0 ~%loss"},
        {-3, "[   -3] -3 ~%loss"},
        {123456, "[123456] 123456 ~%loss"},
        {-9223372036854775807LL - 1, "[-9223372036854775808] -9223372036854775808 ~%loss"},
    };
    for (const Case& k : cases) {
        SafeLine line = {};
        safe_append(line, "[%5lld] %lld ~%%loss", k.v, k.v);
        EXPECT_EQ(std::string(line.text, line.len), k.expect);
    }
    SafeLine line = {};
    safe_append(line, "%s: x", "alpha");
    EXPECT_EQ(std::string(line.text, line.len), "alpha: x");
}

TEST(SafeFormat, CutAtCapacity)
{
    SafeLine line = {};
    // 51 appends of ten characters fill 510 bytes; the 52nd adds only two, so len ends at exactly
    // 512.
    for (int i = 0; i < 100; ++i) safe_append(line, "%10.4f", 1.0);
    EXPECT_EQ(line.len, sizeof line.text);
}

}  // namespace
