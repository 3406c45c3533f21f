// Rate limits over TCP in classic mode: -R 50m (average) and -Ri 50m (per
// buffer) keep both sides' rates at or below 50 Mbps (one-sided, with a
// loose lower bound). Serial: the limits busy-wait a core.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brief_line.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

// Mbps of the classic brief line of role "TX" or "RX"; -1 when there is none.
double brief_mbps(const std::string& out, const char* role)
{
    zt::Brief b = zt::find_classic_brief(out, role);
    return b.found ? b.mbps : -1;
}

class RateLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(RateLimit, TcpStaysAtOrBelowFiftyMbps)
{
    int base = zt::port_block(1);
    Args ports = {"-P", std::to_string(base), "-p", std::to_string(base + 1)};
    Args rx_args = {"-r"};
    rx_args.insert(rx_args.end(), ports.begin(), ports.end());
    zt::Proc rx = zt::start(rx_args);
    ASSERT_TRUE(zt::wait_listen(base + 1, 5000));
    Args tx_args = ports;
    tx_args.insert(tx_args.end(), {"-T", "2", GetParam(), "50m", "127.0.0.1"});
    zt::Result tx = zt::run(tx_args, 20000);
    zt::Result r = zt::wait(rx, 20000);
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    double t = brief_mbps(tx.out, "TX");
    double v = brief_mbps(r.out, "RX");
    EXPECT_GT(t, 25.0) << tx;
    EXPECT_LE(t, 50.0 * 1.02) << tx;
    EXPECT_GT(v, 25.0) << r;
    EXPECT_LE(v, 50.0 * 1.02) << r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RateLimit, ::testing::Values("-R", "-Ri"),
                         [](const auto& info) {
                             return std::string(info.param) == "-R" ? "aggregate" : "instantaneous";
                         });

}  // namespace
