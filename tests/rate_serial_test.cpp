// Rate limits over TCP in classic mode: -R 50m (average) and -Ri 50m (per
// buffer) keep both sides' rates at or below 50 Mbps, and the kernel's
// pacing of --fq-rate 200m keeps the receiver's at or below 200 Mbps
// (one-sided, with a loose lower bound). Serial: the limits busy-wait a core
// and all of them measure a rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

// Mbps of the classic brief line of role "TX" or "RX"; -1 when there is none.
double brief_mbps(const std::string& out, const char* role)
{
    zt::Brief b = zt::find_classic_brief(out, role);
    return b.found ? b.mbps : -1;
}

// A classic receiver and a 2-second transmitter with these options; both
// results (the test fails unless both ended with status 0).
std::pair<zt::Result, zt::Result> classic_pair(const Args& limit)
{
    Args tx_args = {"-T", "2"};
    tx_args.insert(tx_args.end(), limit.begin(), limit.end());
    zt::ClassicPair p = zt::classic_pair({}, tx_args);
    zt::Result tx = p.tx, r = p.rx;
    EXPECT_TRUE(tx.exited && tx.status == 0) << tx;
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    return {tx, r};
}

class RateLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(RateLimit, TcpStaysAtOrBelowFiftyMbps)
{
    auto [tx, r] = classic_pair({GetParam(), "50m"});
    double t = brief_mbps(tx.out, "TX");
    double v = brief_mbps(r.out, "RX");
    EXPECT_GT(t, 25.0) << tx;
    EXPECT_LE(t, 50.0 * 1.02) << tx;
    EXPECT_GT(v, 25.0) << r;
    EXPECT_LE(v, 50.0 * 1.02) << r;
}

// The transmitter's own figure counts what its send buffer took at the
// start, so only the receiver's rate is the paced one.
TEST(FqRate, ReceiverStaysAtOrBelowTwoHundredMbps)
{
    auto [tx, r] = classic_pair({"--fq-rate", "200m"});
    double v = brief_mbps(r.out, "RX");
    EXPECT_GT(v, 100.0) << r;
    EXPECT_LE(v, 200.0 * 1.02) << r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RateLimit, ::testing::Values("-R", "-Ri"),
                         [](const auto& info) {
                             return std::string(info.param) == "-R" ? "aggregate" : "instantaneous";
                         });

}  // namespace
