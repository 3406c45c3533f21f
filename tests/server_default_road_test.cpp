// The default road: a forking server in the background and a client with
// every default but the ports, a 10-second transfer on loopback.
#include "server_peers.h"

namespace {

TEST(ServerDefaultRoad, TenSecondTestAgainstForkingServer)
{
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    pid_t listener = peers::start_daemon({"-S", "-P", P, "-p", d});
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    zt::Result c = zt::run({"-P", P, "-p", d, "127.0.0.1"}, 30000);
    ASSERT_TRUE(c.exited) << c;
    EXPECT_EQ(c.status, 0) << c;
    double mb = 0, sec = 0;
    ASSERT_TRUE(peers::brief_figures(c.out, false, mb, sec)) << c;
    // The server's figures: the ten seconds of the time limit, data moved.
    EXPECT_GT(mb, 0.0);
    EXPECT_GE(sec, 9.5);
    EXPECT_LE(sec, 11.0);
    EXPECT_EQ(c.err, "");

    // The listening process goes on listening for the next client.
    EXPECT_TRUE(peers::alive(listener));
    EXPECT_TRUE(zt::wait_listen(p, 5000));
    zt::Result again = zt::run({"-T", "1", "-P", P, "-p", d, "127.0.0.1"}, 15000);
    EXPECT_TRUE(again.exited && again.status == 0) << again;
    EXPECT_TRUE(peers::alive(listener));
}

}  // namespace
