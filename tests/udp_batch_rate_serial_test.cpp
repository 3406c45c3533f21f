// A rate limit over batched UDP: -R 1g with --udp-batch 16 on loopback keeps
// the receiver at or below 1 Gbps (one-sided, with a loose lower bound),
// the batches held back as whole slots of the aggregate schedule. Serial:
// the limit busy-waits a core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brief_line.h"
#include "zarvel_test.h"

namespace {

TEST(UdpBatchRate, StaysAtOrBelowTheLimit)
{
    for (const char* direction : {"-t", "-r"}) {
        SCOPED_TRACE(direction);
        int p = zt::port_block(2);
        std::string P = std::to_string(p), d = std::to_string(p + 1);
        zt::Proc server = zt::start({"-1", "-P", P, "-p", d, "--udp-batch", "16"});
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Result c = zt::run({"-P", P, "-p", d, direction, "-u", "-l", "1472", "-R", "1g", "-T", "1", "-w",
                                "4m", "--udp-batch", "16", "127.0.0.1"},
                               20000);
        zt::Result s = zt::wait(server, 10000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        EXPECT_TRUE(s.exited && s.status == 0) << s;
        // The brief line's rate is the receiver's.
        zt::Brief b = zt::find_brief(c.out, "", [](const zt::Brief&) { return true; });
        ASSERT_TRUE(b.found) << c;
        EXPECT_LE(b.mbps, 1000.0 * 1.02) << c;
        EXPECT_GT(b.mbps, 500.0) << c;
    }
}

}  // namespace
