// Option values: glued or next argument, the host-aware decision, and every
// conversion family with its suffixes, check order and refusals.
#include "config/option_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/run_config.h"

namespace {

// Owns a writable argument vector for one test. The pointers in ptrs point into the strings of
// text, so text must not be changed or reallocated once the constructor has run.
struct Argv {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    // The words are moved into text first and the pointers are taken afterwards, from the strings
    // in their final place.
    explicit Argv(std::vector<std::string> words) : text(std::move(words))
    {
        for (std::string& s : text) ptrs.push_back(s.data());
        // A real argv ends in a null pointer as well. For the lone "-l" case this null stands
        // directly behind the option.
        ptrs.push_back(nullptr);
    }
    char** argv() { return ptrs.data(); }
};

// One call of getoptvalp. index is the offset in args[0] where a glued value would start: 2 behind
// "-l", 3 behind "-Ri". reqval 1 takes the next word even where it could be the host. skip is 1
// when the value came from args[1], so that the caller steps over it.
struct OptvalCase {
    std::vector<std::string> args;  // from the option on
    int index;
    int reqval;
    const char* value;
    int skip;
};

// What follows the next word decides the host question. In "-T somehost" the name is the last
// word, so it is left as the host and the value is empty. In "-T somehost -r" an option comes
// after it, so the name is taken as the value and skip is 1.
TEST(Getoptvalp, GluedNextAndHostAware)
{
    const OptvalCase cases[] = {
        {{"-l8192", "host"}, 2, 0, "8192", 0},
        {{"-l", "8192", "host"}, 2, 0, "8192", 1},
        {{"-l"}, 2, 0, "", 0},                       // last argument: empty value
        {{"-T", "10", "somehost"}, 2, 0, "10", 1},
        {{"-T", "somehost"}, 2, 0, "", 0},           // a name is the host
        {{"-T", "Somehost"}, 2, 0, "", 0},
        {{"-T", "10.0.0.1"}, 2, 0, "", 0},           // an IPv4 address is the host
        {{"-T", "::1"}, 2, 0, "", 0},                // so is an IPv6 address
        {{"-T", "10"}, 2, 0, "10", 1},               // not an address, no letter
        {{"-T", "5", "-r", "host"}, 2, 0, "5", 1},   // another option follows
        {{"-T", "somehost", "-r"}, 2, 0, "somehost", 1},
        {{"-T", "-r", "host"}, 2, 0, "", 0},         // a following option is no value
        {{"-I", "name", "host"}, 2, 1, "name", 1},   // always takes the next
        {{"-I", "-x"}, 2, 1, "", 0},
        {{"-Ri", "5m", "host"}, 3, 0, "5m", 1},
        {{"-Ri5m", "host"}, 3, 0, "5m", 0},
        {{"-ws", "host"}, 3, 0, "", 0},
        {{"-ws64", "host"}, 3, 0, "64", 0},
    };
    for (const OptvalCase& tc : cases) {
        Argv a(tc.args);
        // -1 is neither of the expected flags, so a call that left skip unset would fail even in
        // the rows that expect 0.
        int skip = -1;
        const char* v = getoptvalp(a.argv(), tc.index, tc.reqval, &skip);
        // A missing value is reported as an empty string and never as null in these cases. The
        // option code depends on this where it tests *v without a null check.
        ASSERT_NE(v, nullptr);
        // Many rows share the option "-T", so the second word is printed too; the size test keeps
        // a one-word row from being indexed past its end.
        EXPECT_STREQ(v, tc.value) << tc.args[0] << " " << (tc.args.size() > 1 ? tc.args[1] : "");
        EXPECT_EQ(skip, tc.skip) << tc.args[0] << " " << (tc.args.size() > 1 ? tc.args[1] : "");
    }
}

// An absent value is not some separate empty string but the terminator of the option itself, two
// characters into "-T".
TEST(Getoptvalp, EmptyValuePointsIntoTheOption)
{
    Argv a({"-T", "somehost"});
    int skip = 0;
    const char* v = getoptvalp(a.argv(), 2, 0, &skip);
    // This compares addresses. A comparison of the text would pass for any empty string.
    EXPECT_EQ(v, a.argv()[0] + 2);
}

// Shared by the tables for buffer length, window and TOS. In a refused row value is only a filler
// and is not compared; error is the complete message with its newline.
struct IntCase {
    const char* text;
    int value;
    const char* error;  // nullptr: accepted
};

// Suffixes count in powers of 1024. The two refusals quote different things: a number below 1 is
// printed as read, so "-5k" reports -5, while a product too large for an int is reported with the
// whole text. 2047m is 2146435072 and still fits; 2048m is 2^31, one more than the largest int.
TEST(BuflenValue, SuffixesAndChecks)
{
    const IntCase cases[] = {
        {"8192", 8192, nullptr},
        {"8k", 8192, nullptr},
        {"8K", 8192, nullptr},
        {"2m", 2 * 1048576, nullptr},
        {"8kb", 8, nullptr},   // the last character b is no multiplier
        {"1", 1, nullptr},
        {"0", 0, "invalid buflen = 0\n"},
        {"", 0, "invalid buflen = 0\n"},
        {"-5k", 0, "invalid buflen = -5\n"},   // checked before the suffix
        {"abc", 0, "invalid buflen = 0\n"},
        {"2047m", 2047 * 1048576, nullptr},
        {"2048m", 0, "invalid buflen = 2048m\n"},   // does not fit an int
        {"3000000k", 0, "invalid buflen = 3000000k\n"},
        {"99999999999999999999", 0, "invalid buflen = 99999999999999999999\n"},
    };
    for (const IntCase& tc : cases) {
        Converted<int> r = buflen_value(tc.text);
        // An accepted text must leave error empty, because that is how callers tell success from
        // refusal.
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_EQ(r.value, tc.value) << tc.text;
        }
    }
}

// Unlike a buffer length, a bare number is scaled by 1024 and an empty text or 0 is accepted. The
// sign is tested on the product, so "-1" reports -1024, but a product outside the int range on
// either side, such as -3g, is reported with the text as typed.
TEST(WindowValue, SuffixesAndChecks)
{
    const IntCase cases[] = {
        {"64", 65536, nullptr},      // kilobytes without a suffix
        {"64x", 65536, nullptr},     // any other last character too
        {"64k", 65536, nullptr},
        {"64b", 64, nullptr},
        {"64B", 64, nullptr},
        {"64kB", 64, nullptr},       // the number stops at k, B is the suffix
        {"2m", 2097152, nullptr},
        {"1g", 1073741824, nullptr},
        {"1G", 1073741824, nullptr},
        {"", 0, nullptr},
        {"0", 0, nullptr},
        {"-1", 0, "invalid sendwin = -1024\n"},   // the product is checked
        {"-5b", 0, "invalid sendwin = -5\n"},
        {"2g", 0, "invalid sendwin = 2g\n"},      // 2^31 does not fit an int
        {"-3g", 0, "invalid sendwin = -3g\n"},
        {"99999999999999999999b", 0, "invalid sendwin = 99999999999999999999b\n"},
    };
    for (const IntCase& tc : cases) {
        // The second argument is the name that appears in the message, which lets one reader serve
        // two options.
        Converted<int> r = window_value(tc.text, "sendwin");
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_EQ(r.value, tc.value) << tc.text;
        }
    }
    EXPECT_EQ(window_value("-1", "srvrwin").error, "invalid srvrwin = -1024\n");
}

// The flag bytes gives the unit of nbuf: "10" is 10 buffers, "10k" is 10240 bytes. A zero turns
// into 2048 buffers whatever its suffix. The limit is 64 bits: 16383p is 16383 * 2^50 and fits,
// 16384p is 2^64 and is refused.
TEST(CountValue, BuffersBytesAndZero)
{
    struct Case {
        const char* text;
        uint64_t nbuf;
        int bytes;
        const char* error;
    };
    // The large expected values are built from 1ull so that the shifts by 40 and 50 are done in 64
    // bits; an int could not hold them.
    const Case cases[] = {
        {"10", 10, 0, nullptr},
        {"10k", 10240, 1, nullptr},
        {"10K", 10240, 1, nullptr},
        {"10b", 10, 1, nullptr},
        {"10B", 10, 1, nullptr},
        {"1m", 1048576, 1, nullptr},
        {"1g", 1ull << 30, 1, nullptr},
        {"1t", 1ull << 40, 1, nullptr},
        {"1P", 1ull << 50, 1, nullptr},
        {"0x10", 16, 0, nullptr},      // hexadecimal, 16 buffers
        {"010", 8, 0, nullptr},        // octal
        {"10x", 10, 0, nullptr},       // any other last character: buffers
        {"0", 2048, 0, nullptr},
        {"0k", 2048, 0, nullptr},      // 0 is handled before the suffix
        {"", 0, 0, "invalid nbuf = \n"},
        {"abc", 0, 0, "invalid nbuf = abc\n"},
        {"-5", 0, 0, "invalid nbuf = -5\n"},
        {"99999999999999999999", 0, 0, "invalid nbuf = 99999999999999999999\n"},
        {"16384p", 0, 0, "invalid nbuf = 16384p\n"},   // 2^64 bytes
        {"16383p", 16383ull << 50, 1, nullptr},
    };
    for (const Case& tc : cases) {
        CountValue r = count_value(tc.text);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_EQ(r.nbuf, tc.nbuf) << tc.text;
            // The count alone cannot tell "10" from "10b", since both give 10; only this flag
            // separates buffers from bytes.
            EXPECT_EQ(r.bytes, tc.bytes) << tc.text;
        }
    }
}

// Here the suffixes are decimal. Without p the result is in Kbps, so "10m" is 10 * 1000 = 10000;
// with p it is in packets, so "3mp" is 3000000. The fraction is dropped before zero is taken as
// unlimited, which is why "0.5" is unlimited too. 4295g would be 4295000000 and exceeds the 32-bit
// field.
TEST(RateValue, KbpsPacketsAndUnlimited)
{
    struct Case {
        const char* text;
        uint32_t rate;
        int pps;
        const char* error;
    };
    const Case cases[] = {
        {"100", 100, 0, nullptr},
        {"10m", 10000, 0, nullptr},
        {"10M", 10000, 0, nullptr},
        {"1.5g", 1500000, 0, nullptr},
        {"100p", 100, 1, nullptr},
        {"2kp", 2000, 1, nullptr},
        {"2Kp", 2000, 1, nullptr},
        {"3mp", 3000000, 1, nullptr},
        {"100P", 100, 0, nullptr},     // upper-case P is no unit
        {"p", 0, 0, "invalid rate = p\n"},
        {"0", RATE_UNLIMITED, 0, nullptr},
        {"0.5", RATE_UNLIMITED, 0, nullptr},
        {"999.9", 999, 0, nullptr},    // truncated toward zero
        {"4294967295", RATE_UNLIMITED, 0, nullptr},
        {"4294967296", 0, 0, "invalid rate = 4294967296\n"},
        {"4295g", 0, 0, "invalid rate = 4295g\n"},
        {"-5", 0, 0, "invalid rate = -5\n"},
        {"", 0, 0, "invalid rate = \n"},
        {"abc", 0, 0, "invalid rate = abc\n"},
        {"1e300", 0, 0, "invalid rate = 1e300\n"},
        {"1e999", 0, 0, "invalid rate = 1e999\n"},
        {"inf", 0, 0, "invalid rate = inf\n"},
        {"nan", 0, 0, "invalid rate = nan\n"},
        {"-nanp", 0, 0, "invalid rate = -nanp\n"},
    };
    for (const Case& tc : cases) {
        RateValue r = rate_value(tc.text);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_EQ(r.rate, tc.rate) << tc.text;
            // "100p" and "100P" both give the number 100, so the unit has to be checked
            // separately.
            EXPECT_EQ(r.pps, tc.pps) << tc.text;
        }
    }
}

// previous is the setting held before the option is read; it matters in the rows whose text
// contains no number.
struct TimeCase {
    const char* text;
    double previous;
    double value;
    const char* error;
};

// The order is: read the number or keep the previous one, turn 0 into 10, refuse negatives, apply
// the suffix, then check the upper limit. That is why "0m" is 10 * 60 = 600 and "-2m" reports -2,
// while "24856d" reports the product 24856 * 86400 = 2147558400, which is above 2147483647.
TEST(TimeoutValue, SuffixesZeroAndChecks)
{
    const TimeCase cases[] = {
        {"5", 0, 5, nullptr},
        {"2.5", 0, 2.5, nullptr},
        {"2m", 0, 120, nullptr},
        {"1h", 0, 3600, nullptr},
        {"1H", 0, 3600, nullptr},
        {"1d", 0, 86400, nullptr},
        {"0", 0, 10, nullptr},
        {"0m", 0, 600, nullptr},          // 0 becomes 10 before the suffix
        {"", 0, 10, nullptr},             // no number: previous value 0, then 10
        {"", 7, 7, nullptr},              // no number keeps the previous value
        {"x", 7, 7, nullptr},
        {"-1", 0, 0, "invalid timeout = -1.000000\n"},
        {"-2m", 0, 0, "invalid timeout = -2.000000\n"},   // the number, before the suffix
        {"nan", 0, 0, "invalid timeout = nan\n"},
        {"inf", 0, 0, "invalid timeout = inf\n"},
        {"2147483647", 0, 2147483647, nullptr},
        {"2147483648", 0, 0, "invalid timeout = 2147483648.000000\n"},
        {"24856d", 0, 0, "invalid timeout = 2147558400.000000\n"},
    };
    for (const TimeCase& tc : cases) {
        Converted<double> r = timeout_value(tc.text, tc.previous);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_DOUBLE_EQ(r.value, tc.value) << tc.text;
        }
    }
    // Printed in full, 1e300 has 301 digits, and those far to the right depend on the nearest
    // double, so only the start of the message is compared.
    EXPECT_NE(timeout_value("1e300", 0).error.find("invalid timeout = 1000000000"), std::string::npos);
}

// Works like the timeout table, but zero becomes 1 instead of 10 and days are not scaled. "0m" is
// therefore 1 * 60 = 60. A number too large for a double is read as infinity, so "1e999" is
// refused with the text inf.
TEST(IntervalValue, SuffixesZeroAndChecks)
{
    const TimeCase cases[] = {
        {"5", 0, 5, nullptr},
        {"0.5", 0, 0.5, nullptr},
        {"2m", 0, 120, nullptr},
        {"1h", 0, 3600, nullptr},
        {"1d", 0, 1, nullptr},            // d is no unit of an interval
        {"0", 0, 1, nullptr},
        {"0m", 0, 60, nullptr},
        {"", 0, 1, nullptr},
        {"", 3, 3, nullptr},
        {"-1", 0, 0, "invalid interval = -1.000000\n"},
        {"nan", 0, 0, "invalid interval = nan\n"},
        {"inf", 0, 0, "invalid interval = inf\n"},
        {"1e999", 0, 0, "invalid interval = inf\n"},
    };
    for (const TimeCase& tc : cases) {
        Converted<double> r = interval_value(tc.text, tc.previous);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_DOUBLE_EQ(r.value, tc.value) << tc.text;
        }
    }
}

// Three forms end up in one byte. A bare number is a DSCP of 0 to 63, shifted left by 2: 46 * 4 =
// 184. With p it is a precedence of 0 to 7, shifted left by 5: 5 * 32 = 160. With t it is the byte
// itself, 0 to 255. Each refusal names its own form and leaves the suffix out.
TEST(TosValue, DscpPrecedenceAndWholeByte)
{
    const IntCase cases[] = {
        {"46", 184, nullptr},
        {"0", 0, nullptr},
        {"63", 252, nullptr},
        {"0x2e", 184, nullptr},         // base from the prefix
        {"5p", 160, nullptr},
        {"7P", 224, nullptr},
        {"0xb8t", 184, nullptr},
        {"255T", 255, nullptr},
        {"", 0, nullptr},
        {"64", 0, "invalid dscp = 64\n"},
        {"-1", 0, "invalid dscp = -1\n"},
        {"8p", 0, "invalid precedence = 8\n"},
        {"-1p", 0, "invalid precedence = -1\n"},
        {"256t", 0, "invalid tos = 256\n"},
        {"-1t", 0, "invalid tos = -1\n"},
        {"99999999999t", 0, "invalid tos = 99999999999\n"},
    };
    for (const IntCase& tc : cases) {
        Converted<int> r = tos_value(tc.text);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_EQ(r.value, tc.value) << tc.text;
        }
    }
}

TEST(PlainValue, ReadsLikeAtoiWithoutOverflow)
{
    EXPECT_EQ(plain_value("42"), 42);
    EXPECT_EQ(plain_value(" 42x"), 42);
    EXPECT_EQ(plain_value("-7"), -7);
    EXPECT_EQ(plain_value(""), 0);
    EXPECT_EQ(plain_value("abc"), 0);
    EXPECT_EQ(plain_value("0x10"), 0);   // decimal only
    // A huge number has to stay huge, so that an upper limit such as the port check refuses it; a
    // wrapped result might land inside the range. The comparison also needs a long wider than 32
    // bits.
    EXPECT_GT(plain_value("99999999999999999999999"), 2147483647L);
}

// A single number fills minimum, default and maximum alike. Otherwise exactly three numbers with
// slashes between them are needed, each finite and above zero, and the maximum may not be below
// the minimum. "1/2" fails on its number of slashes, "1/2/" while its third number is scanned, so
// their messages differ.
TEST(IdleDataValue, SingleAndTripleForms)
{
    struct Case {
        const char* text;
        double previous_min;
        // For a refused text these three are fillers and are not compared.
        double min, def, max;
        const char* error;
    };
    const Case cases[] = {
        {"10", 5, 10, 10, 10, nullptr},
        {"0.5", 5, 0.5, 0.5, 0.5, nullptr},
        {"x", 5, 5, 5, 5, nullptr},     // no number keeps the previous minimum
        {"5/50/20", 5, 5, 50, 20, nullptr},   // the default is not compared
        {"1/2/3", 5, 1, 2, 3, nullptr},
        {"0", 5, 0, 0, 0, "invalid value for idle-data-timeout = 0.000000\n"},
        {"-3", 5, 0, 0, 0, "invalid value for idle-data-timeout = -3.000000\n"},
        {"nan", 5, 0, 0, 0, "invalid value for idle-data-timeout = nan\n"},
        {"inf", 5, 0, 0, 0, "invalid value for idle-data-timeout = inf\n"},
        {"1/2", 5, 0, 0, 0, "invalid idle-data-timeout parameter = 1/2\n"},
        {"1/2/", 5, 0, 0, 0, "error scanning idle-data-timeout parameter = 1/2/\n"},
        {"a/2/3", 5, 0, 0, 0, "error scanning idle-data-timeout parameter = a/2/3\n"},
        {"1 /2/3", 5, 0, 0, 0, "error scanning idle-data-timeout parameter = 1 /2/3\n"},
        {"0/2/3", 5, 0, 0, 0, "invalid value for idle-data-timeout minimum = 0.000000\n"},
        {"1/0/3", 5, 0, 0, 0, "invalid value for idle-data-timeout default = 0.000000\n"},
        {"1/2/-3", 5, 0, 0, 0, "invalid value for idle-data-timeout maximum = -3.000000\n"},
        {"1/2/inf", 5, 0, 0, 0, "invalid value for idle-data-timeout maximum = inf\n"},
        {"2/3/1", 5, 0, 0, 0,
         "error: idle-data-timeout maximum of 1.000000 < minimum of 2.000000\n"},
    };
    for (const Case& tc : cases) {
        IdleDataValue r = idle_data_value(tc.text, tc.previous_min);
        EXPECT_EQ(r.error, tc.error ? tc.error : "") << tc.text;
        if (!tc.error) {
            EXPECT_DOUBLE_EQ(r.min, tc.min) << tc.text;
            EXPECT_DOUBLE_EQ(r.def, tc.def) << tc.text;
            EXPECT_DOUBLE_EQ(r.max, tc.max) << tc.text;
        }
    }
}

// The fraction is cut to whole microseconds, not rounded: 0.0000015 s is 1.5 microseconds and
// gives 1. MAX_SECONDS has to come through with its seconds unchanged.
TEST(SplitTime, SecondsAndMicroseconds)
{
    timeval tv = split_time(2.5);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    tv = split_time(10);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 0);
    tv = split_time(0.0000015);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 1);
    tv = split_time(MAX_SECONDS);
    EXPECT_EQ(tv.tv_sec, 2147483647);
}

// The two users of the pps conversion differ only at the ends of the
// 32-bit field; inside it both truncate the exact figure.
TEST(UnitConversions, KbpsOfPpsBothClamps)
{
    // 1000 packets of 1024 bytes are 8192000 bits a second, or 8192 Kbps.
    EXPECT_EQ(kbps_of_pps(1000, 1024, false), 8192u);
    EXPECT_EQ(kbps_of_pps(1000, 1024, true), 8192u);
    EXPECT_EQ(kbps_of_pps(375, 9, false), 27u);  // 27.0 exactly, not 26.99...
    EXPECT_EQ(kbps_of_pps(375, 9, true), 27u);
    EXPECT_EQ(kbps_of_pps(10, 8, false), 1u);  // 0.64 Kbps: held to 1
    EXPECT_EQ(kbps_of_pps(10, 8, true), 0u);
    // The exact figure is about 2.1 * 10^12 Kbps, far beyond 32 bits. With true the result stops
    // one below RATE_UNLIMITED, so it cannot be mistaken for "no limit".
    EXPECT_EQ(kbps_of_pps(4000000000u, 65536, false), RATE_UNLIMITED);
    EXPECT_EQ(kbps_of_pps(4000000000u, 65536, true), RATE_UNLIMITED - 1);
    // A limit is compared with the unrounded figure: 1.5 Kbps is above 1.
    EXPECT_DOUBLE_EQ(exact_kbps_of_pps(375, 4), 12.0);
    // 187 bytes are 1496 bits, or 1.496 Kbps; a truncated figure would be 1 and would seem to keep
    // within a limit of 1.
    EXPECT_DOUBLE_EQ(exact_kbps_of_pps(1, 187), 1.496);
    // 1000 Kbps are 1000000 bits, and 8 bits make a byte.
    EXPECT_EQ(bytes_per_second(1000), 125000u);
}

TEST(UnitConversions, BuffersAndSecondsAtRate)
{
    // Only full buffers count: 10000 / 4096 is 2.44 and gives 2, and one byte less than a buffer
    // gives 0.
    EXPECT_EQ(buffers_of_bytes(10000, 4096), 2u);
    EXPECT_EQ(buffers_of_bytes(4095, 4096), 0u);
    EXPECT_DOUBLE_EQ(seconds_at_rate(125000, 1000), 1.0);  // 1 Mbps moves 125000 bytes a second
    // 1024 bytes are 8192 bits, and 8192 Kbps moves 8192000 bits a second, which makes a
    // thousandth of a second.
    EXPECT_DOUBLE_EQ(seconds_at_rate(1024, 8192), 0.001);
}

}  // namespace
