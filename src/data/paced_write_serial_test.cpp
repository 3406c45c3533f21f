// Rate limits measured: both kinds, spinning or sleeping, keep a pattern
// transfer at or below the limit (one-sided, with a loose lower bound), and
// an interrupt ends an instantaneous wait early.
#include "data/paced_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "config/run_config.h"
#include "report/gap_histogram.h"
#include "unit_support.h"
#include "data/transmit.h"

namespace {

void reset(int buflen, int pacing_sleep)
{
    reset_record(buflen, 'p');
    run_config.pacing_sleep = pacing_sleep;
    if (pacing_sleep) prep_pacing();
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Parameters: run_config.irate, run_config.pacing_sleep.
class RateLimit : public ::testing::TestWithParam<std::tuple<int, int>> {};

// 60 buffers of 10000 bytes at 8000 Kbps (1,000,000 bytes/s) need at least
// 0.6 s; the first buffer already waits its packet time under both kinds.
TEST_P(RateLimit, PatternTransferStaysAtOrBelowRate)
{
    reset(10000, std::get<1>(GetParam()));
    int sink = open("/dev/null", O_WRONLY);
    run_config.fd[1] = sink;
    run_config.nbuf = 60;
    run_config.rate = 8000;
    run_config.irate = std::get<0>(GetParam());
    if (run_config.irate) prep_pkt_time();
    gettimeofday(&run_config.time0, nullptr);
    run_config.timepk = run_config.time0;
    auto t0 = std::chrono::steady_clock::now();
    transmit();
    double took = seconds_since(t0);
    EXPECT_EQ(run_config.nbytes, 600000u);
    double rate_bytes = static_cast<double>(run_config.nbytes) / took;
    EXPECT_LE(rate_bytes, 1000000 * 1.02);
    EXPECT_GE(rate_bytes, 1000000 / 4.0);
    if (run_config.pacing_sleep) {
        // 60 releases, 59 gaps; most of them a whole 10 ms packet time.
        PacedGaps g = paced_gaps();
        EXPECT_EQ(g.count, 59u);
        EXPECT_GE(g.p50, 0.0099);
    }
    close(sink);
}

std::string pacing_name(int pacing_sleep)
{
    return pacing_sleep ? "sleep" : "spin";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RateLimit,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "instantaneous" : "aggregate") +
                                    "_" + pacing_name(std::get<1>(info.param));
                         });

void set_intr(int)
{
    run_config.intr = 1;
}

// An interrupt during an instantaneous wait ends it: the 1-second slot is
// cut short and the buffer is not written. The parameter is pacing_sleep.
class InstantaneousLimit : public ::testing::TestWithParam<int> {};

TEST_P(InstantaneousLimit, InterruptEndsWait)
{
    reset(1000, GetParam());
    int sink = open("/dev/null", O_WRONLY);
    run_config.irate = 1;
    run_config.rate = 8;
    prep_pkt_time();
    gettimeofday(&run_config.timepk, nullptr);
    signal(SIGALRM, set_intr);
    itimerval it = {{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Nwrite(sink, run_config.buf, 1000), 0);
    EXPECT_LT(seconds_since(t0), 0.9);
    EXPECT_EQ(run_config.numCalls, 0);
    signal(SIGALRM, SIG_DFL);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Pacing, InstantaneousLimit, ::testing::Values(0, 1),
                         [](const auto& info) { return pacing_name(info.param); });

}  // namespace
