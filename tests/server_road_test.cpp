// Client against a real forking server on loopback, one short test per
// direction, protocol, stream count and address family: both ends run to
// completion, the client prints the brief line with the server's figures,
// and the listening process keeps listening.
#include "server_peers.h"

namespace {

struct RoadCase {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::string> client_args;
    const char* host;
    // Only tells brief_figures which form of line to expect; it adds no option, so it must agree
    // with -u in client_args.
    bool udp;
    // Only steers the wait_listen probes; -6 still has to be given in both argument lists, with an
    // IPv6 host.
    bool v6;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoadCase.
void PrintTo(const RoadCase& k, std::ostream* os) { *os << k.name; }

class ServerRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ServerRoad, ShortTestRunsEndToEnd)
{
    const RoadCase& k = GetParam();
    // If p is 5000, control uses 5000 and -p names 5001; the block reaches 5004.
    int p = zt::port_block(5);
    std::string P = std::to_string(p), d = std::to_string(p + 1);

    std::vector<std::string> sargs = {"-S", "-P", P, "-p", d};
    sargs.insert(sargs.end(), k.server_args.begin(), k.server_args.end());
    pid_t listener = peers::start_daemon(sargs);
    ASSERT_GT(listener, 0);
    // The client starts only once the port listens, so a slow server start is not taken for a
    // failed test.
    ASSERT_TRUE(zt::wait_listen(p, 5000, k.v6));

    std::vector<std::string> cargs = {"-T", "1", "-P", P, "-p", d};
    cargs.insert(cargs.end(), k.client_args.begin(), k.client_args.end());
    cargs.push_back(k.host);
    zt::Result c = zt::run(cargs, 20000);
    ASSERT_TRUE(c.exited) << c;
    EXPECT_EQ(c.status, 0) << c;
    // Starting at zero makes a figure that was never filled in fail the lower bounds below.
    double mb = 0, sec = 0;
    EXPECT_TRUE(peers::brief_figures(c.out, k.udp, mb, sec))
        << c;
    EXPECT_GT(mb, 0.0) << c;
    // Wide bounds around the one second asked for with -T 1: 1.2 passes, 0.5 or 3.0 fails.
    EXPECT_GT(sec, 0.5) << c;
    EXPECT_LT(sec, 3.0) << c;
    EXPECT_EQ(c.err.find("Error"), std::string::npos) << c;

    EXPECT_TRUE(peers::alive(listener));
    EXPECT_TRUE(zt::wait_listen(p, 5000, k.v6));
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRoad,
    ::testing::Values(RoadCase{"transmit", {}, {}, "127.0.0.1", false, false},
                      RoadCase{"receive", {}, {"-r"}, "127.0.0.1", false, false},
                      RoadCase{"flip_transmit", {}, {"-F"}, "127.0.0.1", false, false},
                      RoadCase{"flip_receive", {}, {"-r", "-F"}, "127.0.0.1", false, false},
                      RoadCase{"udp_transmit", {}, {"-u"}, "127.0.0.1", true, false},
                      RoadCase{"udp_receive", {}, {"-u", "-r"}, "127.0.0.1", true, false},
                      RoadCase{"four_streams", {}, {"-N", "4"}, "127.0.0.1", false, false},
                      RoadCase{"four_streams_receive", {}, {"-N", "4", "-r"}, "127.0.0.1", false, false},
                      RoadCase{"ipv6", {"-6"}, {"-6"}, "::1", false, true},
                      RoadCase{"ipv6_receive", {"-6"}, {"-6", "-r"}, "::1", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
