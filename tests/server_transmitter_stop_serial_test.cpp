// A server transmitter (the client runs with -r) stops when its client goes
// away: the client is interrupted early in a 30-second test, and the server
// that serves it ends long before the 30 seconds. Serial: the UDP case
// paces its writes with a busy rate limit.
#include <signal.h>

#include "server_peers.h"

namespace {

struct StopCase {
    const char* name;
    std::vector<std::string> client_options;
    bool nofork;
};

void PrintTo(const StopCase& k, std::ostream* os) { *os << k.name; }

class ServerTransmitterStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerTransmitterStop, EndsSoonAfterTheClientIsInterrupted)
{
    const StopCase& k = GetParam();
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc server;
    pid_t listener = -1;
    if (k.nofork) {
        server = zt::start({"-1", "--nofork", "-P", P, "-p", d});
    } else {
        listener = peers::start_daemon({"-1", "-P", P, "-p", d});
        ASSERT_GT(listener, 0);
    }
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    std::vector<std::string> args = {"-r", "-T", "30", "-P", P, "-p", d};
    args.insert(args.end(), k.client_options.begin(), k.client_options.end());
    args.push_back("127.0.0.1");
    zt::Proc c = zt::start(args);
    bool udp = !k.client_options.empty() && k.client_options.front() == "-u";
    ASSERT_TRUE(udp ? zt::wait_udp(p + 1, 5000) : zt::wait_established(p + 1, 5000)) << zt::peek_err(c);
    usleep(500000);  // let the transfer run a little before the interrupt
    ASSERT_TRUE(zt::running(c)) << zt::peek_out(c) << zt::peek_err(c);
    auto t0 = peers::Clock::now();
    kill(c.pid, SIGINT);

    zt::Result r = zt::wait(c, 15000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    if (k.nofork) {
        zt::Result s = zt::wait(server, 15000);
        EXPECT_TRUE(s.exited && s.status == 0) << s;
    } else {
        // Every server process (listener, grandchild) has ended.
        for (int i = 0; i < 750 && !zt::children().empty(); ++i) usleep(20000);
        EXPECT_TRUE(zt::children().empty());
    }
    EXPECT_LT(peers::seconds_since(t0), 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerTransmitterStop,
    ::testing::Values(StopCase{"udp_forking", {"-u", "-R", "500m"}, false},
                      StopCase{"udp_nofork", {"-u", "-R", "500m"}, true},
                      StopCase{"tcp_forking", {}, false},
                      StopCase{"tcp_nofork", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
