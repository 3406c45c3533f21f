// Connects that nobody answers (an nftables rule in the test's namespace
// drops the SYNs) end at the handshake deadline: a client names the address
// and port and exits 1 without trying classic mode; a server whose data
// connect to its client times out abandons that test and serves the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;
using peers::Clock;
using peers::seconds_since;

// Drops every TCP packet to the ports in the namespace.
void drop_ports(const zt::Netns& ns, const std::vector<int>& ports)
{
    std::string rules = "table inet zt_drop {\n chain in {\n  type filter hook input priority 0; policy accept;\n";
    for (int p : ports) rules += "  tcp dport " + std::to_string(p) + " drop\n";
    rules += " }\n}\n";
    zt::Result r = ns.run({"nft", "-f", "-"}, 5000, {.stdin_data = rules});
    ASSERT_TRUE(r.exited && r.status == 0) << r;
}

TEST(ConnectDeadline, ClientControlAndDataConnects)
{
    zt::Netns ns;
    drop_ports(ns, {5300, 5401});
    zt::Proc server = ns.start({"-S", "--nofork", "-P", "5400", "-p", "5401"});
    ASSERT_TRUE(ns.wait_listen(5400, 5000)) << zt::peek_err(server);
    struct Case {
        const char* name;
        Args args;
        const char* message;
    };
    const Case cases[] = {
        {"control, transmitting", {"-P", "5300"},
         "zarvel-t: v5.5.5: Error: connect to 127.0.0.1 port 5300: Connection timed out\nerrno=110\n"},
        {"control, receiving", {"-r", "-P", "5300"},
         "zarvel-r: v5.5.5: Error: connect to 127.0.0.1 port 5300: Connection timed out\nerrno=110\n"},
        {"data", {"-P", "5400", "-p", "5401", "-T", "1"},
         "zarvel-t: v5.5.5: Error: connect to 127.0.0.1 port 5401: Connection timed out\nerrno=110\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Args args = {"--handshake-timeout", "1"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        args.push_back("127.0.0.1");
        auto t0 = Clock::now();
        zt::Result r = ns.zarvel(args, 20000);
        EXPECT_LT(seconds_since(t0), 2.5) << r;
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r;
        EXPECT_EQ(r.err.find("classic"), std::string::npos) << r;
    }
    EXPECT_TRUE(zt::running(server));
    zt::stop(server);
}

// -r: the server connects to the client's data port. When that connect
// times out the server gives the test up with an error message, the client
// ends with status 1, and the next client is served.
TEST(ConnectDeadline, ServerDataConnectAbandonsTheTest)
{
    zt::Netns ns;
    drop_ports(ns, {5501});
    for (const char* variant : {"--nofork", "--single-threaded"}) {
        SCOPED_TRACE(variant);
        zt::Proc server = ns.start({"-S", variant, "--handshake-timeout", "1", "-P", "5500"});
        ASSERT_TRUE(ns.wait_listen(5500, 5000)) << zt::peek_err(server);
        auto t0 = Clock::now();
        zt::Result lost = ns.zarvel({"-r", "-P", "5500", "-p", "5501", "-T", "1", "127.0.0.1"}, 20000);
        EXPECT_LT(seconds_since(t0), 3.0) << lost;
        EXPECT_TRUE(lost.exited && lost.status == 1) << lost;
        // A --nofork server writes its errors on its own standard error,
        // the others on the control connection, which the client shows.
        const std::string message = "zarvel-t: v5.5.5: Error: connect to 127.0.0.1 port 5501: Connection timed out\n";
        std::string where = std::string(variant) == "--nofork" ? zt::peek_err(server) : lost.err;
        EXPECT_NE(where.find(message), std::string::npos) << lost << where;
        peers::expect_good_test(ns.zarvel({"-r", "-P", "5500", "-p", "5601", "-T", "1", "127.0.0.1"}, 20000));
        zt::stop(server);
    }
}

}  // namespace
