// Rate limits measured: both kinds keep a pattern transfer at or below the
// limit (one-sided, with a loose lower bound), and an interrupt ends an
// instantaneous wait early.
#include "data/paced_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <vector>

#include "config/run_config.h"
#include "unit_support.h"
#include "data/transmit.h"

namespace {

void reset(int buflen)
{
    reset_record(buflen, 'p');
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class RateLimit : public ::testing::TestWithParam<int> {};

// 60 buffers of 10000 bytes at 8000 Kbps (1,000,000 bytes/s) need at least
// 0.6 s; the first buffer already waits its packet time under both kinds.
TEST_P(RateLimit, PatternTransferStaysAtOrBelowRate)
{
    reset(10000);
    int sink = open("/dev/null", O_WRONLY);
    run_config.fd[1] = sink;
    run_config.nbuf = 60;
    run_config.rate = 8000;
    run_config.irate = GetParam();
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
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RateLimit, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "instantaneous" : "aggregate"; });

void set_intr(int)
{
    run_config.intr = 1;
}

// An interrupt during an instantaneous wait ends it: the 1-second slot is
// cut short and the buffer is not written.
TEST(InstantaneousLimit, InterruptEndsWait)
{
    reset(1000);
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

}  // namespace
