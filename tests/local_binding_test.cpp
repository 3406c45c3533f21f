// --bind and --cport between two namespaces, the client's side holding two
// addresses: the server sees the chosen source address on the control
// connection and on every data stream, and the chosen ports (read with ss,
// since the accept line names only the last stream's address); with -r the
// client listens on the bound address and the server connects back to it.
// A busy local port gives the bind error.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

struct TwoAddressPair {
    zt::Netns a, b;
    zt::Link link = zt::connect_netns(a, b);
    std::string second;  // the client's other address, 198.18.K.3

    TwoAddressPair()
    {
        second = link.ip4_a.substr(0, link.ip4_a.rfind('.')) + ".3";
        zt::Result r = a.run({"ip", "addr", "add", second + "/24", "dev", link.dev_a});
        EXPECT_TRUE(r.exited && r.status == 0) << r;
    }
};

// The established TCP connections in ns as "local peer" pairs (ss -Htn).
std::string established(const zt::Netns& ns)
{
    zt::Result r = ns.run({"ss", "-Htn", "state", "established"});
    return r.out;
}

TEST(LocalBinding, ServerSeesTheBoundAddressAndPorts)
{
    TwoAddressPair p;
    zt::Proc srv = p.b.start({"-1", "-P", "5000", "-p", "5001"});
    ASSERT_TRUE(p.b.wait_listen(5000, 5000));
    zt::Proc cl = p.a.start({"-v", "-T", "2", "-N", "2", "--bind", p.second, "--cport", "41000", "-P", "5000", "-p",
                             "5001", p.link.ip4_b});
    // Both data streams and the control connection come from the bound
    // address, the streams from ports 41000 and 41001.
    std::string want[] = {p.second + ":41000", p.second + ":41001"};
    std::string seen;
    bool all = false;
    for (int k = 0; k < 60 && !all; ++k) {
        seen = established(p.b);
        all = seen.find(want[0]) != std::string::npos && seen.find(want[1]) != std::string::npos;
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(all) << seen;
    EXPECT_NE(seen.find(p.link.ip4_b + ":5000 " + p.second + ":"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(p.link.ip4_a), std::string::npos) << seen;
    zt::Result r = zt::wait(cl, 20000);
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_NE(r.out.find("zarvel-r: accept from " + p.second + "\n"), std::string::npos) << r;
    zt::wait(srv, 10000);
}

TEST(LocalBinding, ReceivingClientListensOnTheBoundAddress)
{
    TwoAddressPair p;
    zt::Proc srv = p.b.start({"-1", "-P", "5000", "-p", "5001"});
    ASSERT_TRUE(p.b.wait_listen(5000, 5000));
    zt::Result r = p.a.zarvel({"-r", "-v", "-n", "100", "-l", "8192", "--bind", p.second, "-P", "5000", "-p", "5001",
                               p.link.ip4_b});
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_NE(r.out.find("zarvel-t: connect to " + p.second + " with mss="), std::string::npos) << r;
    EXPECT_NE(r.out.find("zarvel-r: accept from " + p.link.ip4_b + "\n"), std::string::npos) << r;
    zt::wait(srv, 10000);
}

TEST(LocalBinding, BusyPortAndRefusals)
{
    zt::RealServer srv;
    int busy = zt::port_block(1);
    int hold = zt::tcp_listen(busy);
    ASSERT_GE(hold, 0);
    zt::Result r = zt::run(srv.client({"-n", "4", "--cport", std::to_string(busy), "127.0.0.1"}));
    close(hold);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find("zarvel-t: v5.5.5: Error: bind: Address already in use\nerrno=98\n"), std::string::npos)
        << r;

    struct Case {
        Args args;
        const char* err;
    };
    const Case cases[] = {
        {{"--bind", "::1", "127.0.0.1"}, "invalid bind address ::1: not a numeric IPv4 address\n"},
        {{"--bind", "localhost", "127.0.0.1"}, "invalid bind address localhost: not a numeric IPv4 address\n"},
        {{"-r", "--cport", "6000", "127.0.0.1"},
         "--cport applies to data streams the client connects (it listens with -r, and with -F when "
         "transmitting)\n"},
        {{"-N", "3", "--cport", "65534", "127.0.0.1"}, "invalid cport/nstream = 65534/3\n"},
        {{"--cport", "0", "127.0.0.1"}, "invalid cport = 0\n"},
        {{"-S", "--bind", "127.0.0.1"}, "--bind and --cport are options of a client or a classic side\n"},
    };
    for (const Case& tc : cases) {
        zt::Result c = zt::run(tc.args);
        EXPECT_TRUE(c.exited && c.status == 1) << c;
        EXPECT_EQ(c.err, tc.err) << c;
    }
}

}  // namespace
