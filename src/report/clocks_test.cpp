// Start and end readings and the resource-usage template language.
#include "report/clocks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "config/run_config.h"

namespace {

// Checks the renderer on hand-made readings, so that each expected string can be worked out on
// paper, and checks the clock functions partly on the real clock. The two templates repeat those
// private to clocks.cpp and have to follow any change there. Tests that go through prep_timer and
// read_timer share the global run_config and reset it first, which keeps them independent of their
// order.
constexpr const char* plain_tmpl = "%Uuser %Ssys %Ereal %P %Xi+%Dd %Mmaxrss %F+%Rpf %Ccsw";
constexpr const char* parse_tmpl =
    "user=%U system=%S elapsed=%E cpu=%P memory=%Xi+%Dd-%Mmaxrss io=%F+%Rpf swaps=%Ccsw";

// Everything starts at zero, so a test sets just the fields it is about and the others add
// nothing.
struct Reading {
    rusage r0 = {};
    rusage r1 = {};
    timeval t0 = {};
    timeval t1 = {};
};

// size must be from 1 to 256: at 0 nothing is written, and the string made from out would have no
// terminator.
std::string render(const char* tmpl, const Reading& g, size_t size = 256)
{
    char out[256];
    // The filler makes a missing terminator or an unwritten character show up as Z in the result.
    memset(out, 'Z', sizeof out);
    render_rusage(tmpl, g.r0, g.r1, g.t0, g.t1, out, size);
    return out;
}

Reading elapsed(long sec, long usec)
{
    Reading g;
    // A start other than zero shows that the difference is rendered and not the end reading.
    g.t0 = {1000, 0};
    g.t1 = {1000 + sec, usec};
    return g;
}

TEST(RenderRusage, ElapsedTime)
{
    // The rows sit at the edges: 9999 us is still 0 centiseconds, 3599 and 3600 s lie on either
    // side of the change to hours, and 36061.99 s drops its fraction.
    struct Case {
        long sec, usec;
        const char* expect;
    } cases[] = {
        {0, 9999, "0:00"},   {5, 0, "0:05"},     {75, 0, "1:15"},  {3599, 0, "59:59"},
        {3600, 0, "1:00:00"}, {3725, 0, "1:02:05"}, {36000 + 61, 990000, "10:01:01"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(render("%E", elapsed(k.sec, k.usec)), k.expect) << k.sec << "s " << k.usec;
}

TEST(RenderRusage, CpuTimesTruncateToTenths)
{
    // 1.95 s and 0.099999 s lie just below the next tenth, so rounding instead of truncating would
    // fail these rows.
    struct Case {
        timeval u0, u1;
        const char* expect;
    } cases[] = {
        {{0, 0}, {1, 950000}, "1.9"},
        {{0, 0}, {0, 99999}, "0.0"},
        {{0, 900000}, {2, 100000}, "1.2"},  // borrow of one second
        {{5, 0}, {5, 0}, "0.0"},
    };
    for (const Case& k : cases) {
        Reading g;
        g.r0.ru_utime = k.u0;
        g.r1.ru_utime = k.u1;
        g.r0.ru_stime = k.u0;
        g.r1.ru_stime = k.u1;
        EXPECT_EQ(render("%U", g), k.expect);
        EXPECT_EQ(render("%S", g), k.expect);
    }
}

TEST(RenderRusage, CpuShareAndMemoryDivideByCentiseconds)
{
    Reading g;
    g.r1.ru_utime = {1, 0};  // c = 100 centiseconds
    g.t1 = {10, 0};          // r = 1000
    g.r1.ru_ixrss = 500;
    g.r1.ru_idrss = 300;
    g.r1.ru_isrss = 100;
    // With c = 100 and r = 1000: 100 * 100 / 1000 = 10, 500 / 100 = 5, (300 + 100) / 100 = 4, and
    // all three memory fields give 900 / 100 = 9.
    EXPECT_EQ(render("%P %X %D %K", g), "10% 5 4 9");

    g.t1 = {0, 9999};  // r = 0: no division
    EXPECT_EQ(render("%P", g), "10000%");

    Reading idle;  // c = 0
    idle.t1 = {3, 0};
    idle.r1.ru_ixrss = 500;
    idle.r1.ru_idrss = 300;
    EXPECT_EQ(render("%P %X %D %K", idle), "0% 0 0 0");
}

TEST(RenderRusage, Counters)
{
    // The values differ from one another, so a letter wired to the wrong field shows. The nonzero
    // starts prove the subtraction: 667 - 100 = 567 and 100 - 11 = 89.
    Reading g;
    g.r0.ru_minflt = 100;
    g.r1.ru_minflt = 667;
    g.r1.ru_majflt = 3;
    g.r1.ru_inblock = 8;
    g.r1.ru_oublock = 9;
    g.r1.ru_nswap = 2;
    g.r0.ru_nvcsw = 11;
    g.r1.ru_nvcsw = 100;
    g.r1.ru_nivcsw = 12;
    g.r0.ru_maxrss = 999999;  // no difference is taken
    g.r1.ru_maxrss = 1025;
    EXPECT_EQ(render("%F %R %I %O %W %C %M", g), "3 567 8 9 2 89+12 512");
}

TEST(RenderRusage, UnknownPairsVanish)
{
    Reading g;
    // Unlike in printf, a doubled percent sign prints nothing; the lone one at the end just stops
    // the rendering.
    EXPECT_EQ(render("a%%b%Gc%", g), "abc");
    EXPECT_EQ(render("%", g), "");
    EXPECT_EQ(render("x%%%%y", g), "xy");
}

TEST(RenderRusage, BothTemplates)
{
    Reading g;
    g.r1.ru_utime = {0, 100000};
    g.r1.ru_stime = {0, 200000};
    g.t1 = {10, 0};
    g.r1.ru_maxrss = 1024;
    g.r1.ru_minflt = 567;
    g.r1.ru_nvcsw = 89;
    g.r1.ru_nivcsw = 12;
    // The share is (10 + 20) * 100 / 1000 = 3 percent, and the peak is 1024 / 2 = 512.
    EXPECT_EQ(render(plain_tmpl, g), "0.1user 0.2sys 0:10real 3% 0i+0d 512maxrss 0+567pf 89+12csw");
    EXPECT_EQ(render(parse_tmpl, g),
              "user=0.1 system=0.2 elapsed=0:10 cpu=3% memory=0i+0d-512maxrss io=0+567pf "
              "swaps=89+12csw");
}

TEST(RenderRusage, CutAtBufferSize)
{
    Reading g;
    g.t1 = {5, 0};
    EXPECT_EQ(render("abcdefghijklmnop%E", g, 10), "abcdefghi");
    // Size 10 leaves nine characters. After seven letters and the minutes "0" there is room for
    // one more, so the piece ":05" is cut to its colon.
    EXPECT_EQ(render("abcdefg%E", g, 10), "abcdefg0:");
    EXPECT_EQ(render("abc", g, 1), "");
}

TEST(Clocks, ScanCpuShareBothFormsWithAndWithoutHours)
{
    struct Row {
        const char* stats;
        bool parse;
        int util;  // -1: not found, left as it was
    };
    const Row rows[] = {
        {"0.1user 0.2sys 0:10real 3% 0i+0d 512maxrss", false, 3},
        {"0.1user 0.2sys 1:00:10real 97% 0i+0d", false, 97},
        {"user=0.1 system=0.2 elapsed=0:10 cpu=3% memory=0i+0d-512maxrss", true, 3},
        {"user=0.1 system=0.2 elapsed=1:00:10 cpu=97% memory=0i+0d", true, 97},
        {"user=0.1 system=0.2 elapsed=0:10 cpu=3%", false, -1},  // form not asked for
        {"0.1user 0.2sys 0:10real", false, -1},
        {"", true, -1},
    };
    for (const Row& r : rows) {
        // Set anew for each row, because a failed scan must leave the value as it was.
        int util = -1;
        scan_cpu_share(r.stats, r.parse, &util);
        EXPECT_EQ(util, r.util) << r.stats;
    }
}

// A wait that ends before its deadline would report a timeout too early:
// the milliseconds round up, never down.
TEST(Clocks, PollTimeoutRoundsUpToTheDeadline)
{
    // A fixed now makes this plain arithmetic. Rows should stay clear of fractional values that
    // are whole milliseconds, such as 0.003, since the sum may come out slightly above and round
    // up by one more.
    const double now = 1000.0;
    struct Row {
        double left;  // seconds from now to the deadline
        int ms;
    };
    const Row rows[] = {
        {-1.0, 0},   {0.0, 0},    {0.0004, 1}, {0.0015, 2},
        {1.0, 1000}, {2000000.0, 2000000000}, {1e12, INT_MAX},
    };
    for (const Row& r : rows) EXPECT_EQ(poll_ms_until(now + r.left, now), r.ms) << r.left;
    // On the clock itself.
    EXPECT_EQ(poll_ms_until(monotonic_seconds() - 1), 0);
    // 1e7 s are 1e10 ms, beyond INT_MAX. The margins here and above are wide enough that the time
    // between the two clock readings does not matter.
    EXPECT_EQ(poll_ms_until(monotonic_seconds() + 1e7), INT_MAX);
}

TEST(Clocks, PrepTimerStartsEveryPeriod)
{
    run_config = RunConfig{};
    prep_timer();
    const RunConfig& c = run_config;
    // The reset left zero here, so any other value shows that the clock was read.
    EXPECT_NE(c.time0.tv_sec, 0);
    EXPECT_EQ(c.timep.tv_sec, c.time0.tv_sec);
    EXPECT_EQ(c.timep.tv_usec, c.time0.tv_usec);
    EXPECT_EQ(c.timepk.tv_sec, c.time0.tv_sec);
    EXPECT_EQ(c.timepk.tv_usec, c.time0.tv_usec);
}

TEST(Clocks, ReadTimerSetsTimesAndText)
{
    for (bool parse : {false, true}) {
        run_config = RunConfig{};
        if (parse) run_config.format |= FMT_PARSE;
        prep_timer();
        usleep(30000);
        double r = read_timer(run_config.stats, sizeof run_config.stats);
        const RunConfig& c = run_config;
        EXPECT_EQ(r, c.cput);
        EXPECT_GE(c.cput, 0.00001);
        // Slightly less than the 30 ms slept, to tolerate clock differences. The upper limit is
        // loose, but the literal 0:00 in the patterns below already requires a run of under one
        // second.
        EXPECT_GE(c.realt, 0.025);
        EXPECT_LT(c.realt, 5.0);
        // Every conversion came out as a number in its place.
        long v[12];
        // %n stores the position only when everything before it matched, so -1 remains after a
        // mismatch, and equality with the length shows that no text is left over.
        int end = -1;
        if (parse)
            sscanf(c.stats,
                   "user=%ld.%ld system=%ld.%ld elapsed=0:00 cpu=%ld%% memory=%ldi+%ldd-%ldmaxrss "
                   "io=%ld+%ldpf swaps=%ld+%ldcsw%n",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                   &v[11], &end);
        else
            sscanf(c.stats,
                   "%ld.%lduser %ld.%ldsys 0:00real %ld%% %ldi+%ldd %ldmaxrss %ld+%ldpf %ld+%ldcsw%n",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                   &v[11], &end);
        EXPECT_EQ(end, static_cast<int>(strlen(c.stats))) << c.stats;
    }
}

TEST(Clocks, ReadTimerFloorsCpuAndHonoursLength)
{
    run_config = RunConfig{};
    prep_timer();
    // Start readings in the future: the CPU difference is negative.
    run_config.ru0.ru_utime.tv_sec += 1000;
    char small[8];
    memset(small, 'Z', sizeof small);
    double r = read_timer(small, sizeof small);
    EXPECT_EQ(r, 0.00001);
    EXPECT_EQ(run_config.cput, 0.00001);
    // The user time alone, about -1000 s, is longer than the seven characters that fit, so the
    // text must fill the buffer up to its terminator.
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

}  // namespace
