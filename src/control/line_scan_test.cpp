// Scanning control lines: scanf's blank rule, and numbers that do not fit
// their field stopping the scan instead of wrapping.
#include "control/line_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "config/option_values.h"

namespace {

TEST(LineScan, BlankInTextMatchesAnyRunOfWhiteSpaceNoneIncluded)
{
    struct Case {
        const char* line;
        bool matches;
    };
    // The last two rows fail inside the literal: at ':' where '=' must stand, and at the end of
    // the line.
    const Case cases[] = {
        {"buflen = 7", true},
        {"buflen=7", true},
        {"buflen \t =   7", true},
        {"buflen:7", false},
        {"bufle", false},
    };
    for (const Case& tc : cases) {
        LineScan s{tc.line};
        int v = -1;
        scan_text(s, "buflen =");
        scan_num(s, &v);
        EXPECT_EQ(s.matched == 1, tc.matches) << tc.line;
        if (tc.matches) {
            EXPECT_EQ(v, 7) << tc.line;
        }
    }
}

TEST(LineScan, NumbersAreRangeCheckedForTheirField)
{
    struct Case {
        const char* text;
        int kind;  // 0 int, 1 u64, 2 u32, 3 u16, 4 hex
        bool stored;
        bool out_of_range;
        // Compared only when stored is true; the 0 in the other rows is a filler.
        unsigned long long value;
    };
    // Several rows pair a field's largest value with the next one up, which must stop the scan
    // with out_of_range set. Text without a digit stops it with the flag clear.
    const Case cases[] = {
        {" 2147483647", 0, true, false, 2147483647},
        {"2147483648", 0, false, true, 0},
        {"-2147483649", 0, false, true, 0},
        {"99999999999999999999999", 0, false, true, 0},
        {"abc", 0, false, false, 0},
        {"-", 0, false, false, 0},
        {"18446744073709551615", 1, true, false, 18446744073709551615ull},
        {"18446744073709551616", 1, false, true, 0},
        {"-1", 1, false, true, 0},
        {"+-1", 1, false, false, 0},
        {"4294967295", 2, true, false, 4294967295u},
        {"4294967296", 2, false, true, 0},
        {"65535", 3, true, false, 65535},
        {"65536", 3, false, true, 0},
        {"70000", 3, false, true, 0},
        {"FF", 4, true, false, 255},
        {"0x1f", 4, true, false, 31},
        {"FFFFFFFF", 4, true, false, 0xFFFFFFFFu},
        {"1FFFFFFFF", 4, false, true, 0},
        {"zz", 4, false, false, 0},
    };
    for (const Case& tc : cases) {
        LineScan s{tc.text};
        unsigned long long got = 0;
        switch (tc.kind) {
        case 0: {
            int v = 0;
            scan_num(s, &v);
            got = static_cast<unsigned long long>(static_cast<long long>(v));
            break;
        }
        case 1: {
            uint64_t v = 0;
            scan_num(s, &v);
            got = v;
            break;
        }
        case 2: {
            uint32_t v = 0;
            scan_num(s, &v);
            got = v;
            break;
        }
        case 3: {
            uint16_t v = 0;
            scan_num(s, &v);
            got = v;
            break;
        }
        default: {
            int v = 0;
            scan_hex(s, &v);
            // The int holds -1 for FFFFFFFF. Widening it directly would extend the sign to 64 bits
            // and miss the expected 4294967295.
            got = static_cast<uint32_t>(v);
            break;
        }
        }
        EXPECT_EQ(s.matched == 1, tc.stored) << tc.text;
        // Checked for every row, since matched alone cannot tell "abc" from a number that is too
        // large.
        EXPECT_EQ(s.out_of_range, tc.out_of_range) << tc.text;
        if (tc.stored) {
            EXPECT_EQ(got, tc.value) << tc.text;
        }
    }
}

TEST(LineScan, RealsTakeWholeNumbersAndKeepOverflowForTheCaller)
{
    double v = 0;
    LineScan a{" 3"};
    scan_num(a, &v);
    EXPECT_EQ(a.matched, 1);
    EXPECT_EQ(v, 3.0);
    // 1e400 is beyond the largest double, about 1.8e308, so strtod gives infinity, and the scan
    // still counts it.
    LineScan b{"1e400"};
    scan_num(b, &v);
    EXPECT_EQ(b.matched, 1);
    EXPECT_TRUE(std::isinf(v));
    LineScan c{"x"};
    scan_num(c, &v);
    EXPECT_EQ(c.matched, 0);
}

TEST(LineScan, WordStopsAtWidthOrWhiteSpace)
{
    char word[6];
    LineScan s{"  abcdefgh rest"};
    scan_word(s, word, 5);
    EXPECT_STREQ(word, "abcde");
    // The cut word's remainder is still unread, so a following step would start at 'f'.
    EXPECT_STREQ(s.p, "fgh rest");
    LineScan e{"   "};
    scan_word(e, word, 5);
    EXPECT_EQ(e.matched, 0);
}

TEST(LineScan, AStoppedScanStoresNothingMore)
{
    int a = 1, b = 2;
    LineScan s{"x = 5, y = oops, z = 6"};
    scan_text(s, "x =");
    scan_num(s, &a);
    scan_text(s, ", y =");
    scan_num(s, &b);
    scan_text(s, ", z =");
    // "oops" has already stopped the scan, so the 6 is never reached. A scan that went on could
    // leave 6 in b instead of 2.
    scan_num(s, &b);
    EXPECT_EQ(s.matched, 1);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 2);
}

TEST(LineScan, VersionsAndTheirIntegers)
{
    int ma = -1, mi = -1, de = -1;
    EXPECT_EQ(scan_version("HELO zarvel v3.3.1\n", "HELO zarvel v", &ma, &mi, &de), 3);
    // 3 * 10000 + 3 * 100 + 1 = 30301.
    EXPECT_EQ(version_integer(ma, mi, de), 30301);
    // The blank in the lead takes the newline, then 'v' meets the end of the string, so no number
    // is tried.
    EXPECT_EQ(scan_version("OK\n", "OK v", &ma, &mi, &de), 0);
    // 5 is stored and the dot matches, but 'x' is no digit, so the count stays at 1.
    EXPECT_EQ(scan_version("OK v5.x", "OK v", &ma, &mi, &de), 1);
    EXPECT_EQ(scan_version("HELO zarvel v99999999999.0.0", "HELO zarvel v", &ma, &mi, &de), 0);
    // Extreme parts must give the int limits here, rather than a wrapped value.
    EXPECT_EQ(version_integer(INT_MAX, INT_MAX, INT_MAX), INT_MAX);
    EXPECT_EQ(version_integer(INT_MIN, 0, 0), INT_MIN);
}

}  // namespace
