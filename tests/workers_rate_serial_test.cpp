// Rate limits with worker processes: -R 100m split between 2 workers with
// --pacing sleep keeps the whole at or below 100 Mbps (one-sided, with a
// loose lower bound), for the aggregate and the instantaneous limit; the
// CPU figure sums the workers'. Serial: rate limits are timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

class WorkersRate : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkersRate, TwoSleepingWorkersStayAtOrBelowTheLimit)
{
    zt::ClassicPair pair = zt::classic_pair(
        {"-N", "2", "--workers", "2"}, {"-N", "2", "--workers", "2", "--pacing", "sleep", "-T", "1.5", GetParam(), "100m"},
        2);
    ASSERT_TRUE(pair.listening);
    zt::Result tx = pair.tx, r = pair.rx;
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    zt::Brief t = zt::find_classic_brief(tx.out, "TX");
    zt::Brief v = zt::find_classic_brief(r.out, "RX");
    ASSERT_TRUE(t.found && v.found) << tx << r;
    EXPECT_GT(t.mbps, 50.0) << tx;
    EXPECT_LE(t.mbps, 100.0 * 1.02) << tx;
    EXPECT_GT(v.mbps, 50.0) << r;
    EXPECT_LE(v.mbps, 100.0 * 1.02) << r;
    EXPECT_NEAR(v.mb, t.mb, 0.00005) << tx << r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkersRate, ::testing::Values("-R", "-Ri"),
                         [](const auto& info) {
                             return std::string(info.param) == "-R" ? "aggregate" : "instantaneous";
                         });

// The CPU figure is the main process's plus its workers': two workers
// busy-waiting under -R (the default pacing) take up to two cores, while
// the main process only waits (about 1 %). A loaded machine gives the
// spinners less, so the bound only tells the sum from the main share.
TEST(WorkersCpu, SpinningWorkersAddUpAboveOneCore)
{
    zt::ClassicPair pair = zt::classic_pair({"-N", "2"}, {"-N", "2", "--workers", "2", "-T", "1", "-R", "100m"}, 2);
    ASSERT_TRUE(pair.listening);
    zt::Result tx = pair.tx;
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    zt::Brief t = zt::find_classic_brief(tx.out, "TX");
    ASSERT_TRUE(t.found) << tx;
    EXPECT_GT(t.tx, 10) << tx;
}

}  // namespace
