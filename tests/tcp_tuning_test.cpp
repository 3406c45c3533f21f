// --congestion and --fq-rate end to end: the congestion control read back in
// both sides' header lines, a root client's choice outside the kernel's
// allowed list (cubic here) refused by the server, a name the kernel lacks
// refused before anything is connected, an older server that ignores the
// keys, and the notice that UDP is not paced without the fq discipline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using zt::Args;
using zt::FakeServer;
using zt::RealServer;

TEST(Congestion, ReadBackOnBothSides)
{
    RealServer srv;
    auto list = [](const char* name) {
        std::ifstream f(std::string("/proc/sys/net/ipv4/tcp_") + name + "_congestion_control");
        std::string text;
        std::getline(f, text);
        return " " + text + " ";
    };
    // Every algorithm the kernel allows (reno always, the default too).
    std::vector<std::string> allowed;
    {
        std::istringstream words(list("allowed"));
        for (std::string w; words >> w;) allowed.push_back(w);
    }
    ASSERT_FALSE(allowed.empty());
    for (const std::string& cc : allowed) {
        for (const char* role : {"-t", "-r"}) {
            SCOPED_TRACE(cc + " " + role);
            zt::Result r = zt::run(srv.client({role, "-v", "-n", "64", "-l", "8192", "--congestion", cc, "127.0.0.1"}));
            ASSERT_TRUE(r.exited && r.status == 0) << r;
            std::string own = std::string("zarvel") + role + ": congestion = " + cc + "\n";
            std::string peer = std::string("zarvel") + (role[1] == 't' ? "-r" : "-t") + ": congestion = " + cc + "\n";
            EXPECT_NE(r.out.find(own), std::string::npos) << r;
            EXPECT_NE(r.out.find(peer), std::string::npos) << r;
            EXPECT_EQ(r.out.find("Info"), std::string::npos) << r;
        }
    }
    // Root may set cubic on its own sockets; a server holds its client to
    // the allowed list all the same.
    if (geteuid() == 0 && list("available").find(" cubic ") != std::string::npos &&
        list("allowed").find(" cubic ") == std::string::npos) {
        zt::Result r = zt::run(srv.client({"-n", "64", "-l", "8192", "--congestion", "cubic", "127.0.0.1"}));
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err.rfind("server zarvel-r: v5.5.5: invalid congestion\n"
                              "congestion control \"cubic\" refused: Operation not permitted; allowed: ",
                              0),
                  0u)
            << r;
    }
    // Pacing shows on both sides, whichever transmits: the transmitter's
    // read back, the receiver's as asked.
    zt::Result r;
    for (const char* role : {"-t", "-r"}) {
        SCOPED_TRACE(role);
        r = zt::run(srv.client({role, "-v", "-fparse", "-n", "64", "-l", "8192", "--fq-rate", "1g", "127.0.0.1"}));
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_NE(r.out.find("zarvel-t: fq_rate=1000.000\n"), std::string::npos) << r;
        EXPECT_NE(r.out.find("zarvel-r: fq_rate=1000.000\n"), std::string::npos) << r;
    }
    // UDP: paced by the kernel only through fq, which loopback lacks; the
    // test runs as without the option.
    r = zt::run(srv.client({"-u", "-n", "4", "-l", "1000", "--fq-rate", "100m", "127.0.0.1"}));
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.rfind("zarvel-t: Info: UDP is paced by the kernel only through the fq queueing discipline of "
                          "the outgoing device\n",
                          0),
              0u)
        << r;
    EXPECT_NE(r.out.find(" 0 / 4 drop/pkt"), std::string::npos) << r;
}

TEST(Congestion, NameTheKernelLacksIsRefusedBeforeConnecting)
{
    FakeServer s;
    zt::Result r = zt::run(zt::client_args(s.ctl, s.data, {"-n", "4", "--congestion", "nosuchcc"}));
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err.rfind("congestion control \"nosuchcc\" refused: No such file or directory; allowed: ", 0), 0u)
        << r;
    EXPECT_NE(r.err.find("reno"), std::string::npos) << r;
    EXPECT_LT(zt::accept_timeout(s.lfd, 200), 0);
    // UDP streams have no congestion control.
    r = zt::run(zt::client_args(s.ctl, s.data, {"-u", "-n", "4", "--congestion", "reno"}));
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "--congestion applies to TCP data streams only\n") << r;
}

TEST(Congestion, ServerRefusesWithAReasonLine)
{
    // A client that skips its own check (a hand-made peer): the server
    // tries the name during its checks and refuses the request.
    RealServer srv;
    zt::ParamLine pl;
    pl.port = srv.data;
    std::string line = pl.text();
    line.pop_back();
    zt::Exchange e = zt::fake_client_test(srv, true, line + " , congestion = nosuchcc\n", 0);
    EXPECT_EQ(e.verdict, "KO\n");
    EXPECT_EQ(e.rest.rfind("zarvel-r: v5.5.5: invalid congestion\n"
                           "congestion control \"nosuchcc\" refused: No such file or directory; allowed: ",
                           0),
              0u)
        << e.rest;
}

TEST(Congestion, OldServerThatIgnoresTheKeysIsNamedOnce)
{
    FakeServer s;
    s.listen_data();
    zt::Proc p = zt::start(zt::client_args(s.ctl, s.data, {"-n", "4", "-l", "1000", "--congestion", "reno",
                                                          "--fq-rate", "100m"}));
    ASSERT_TRUE(s.accept_client());
    s.line();
    s.send("HELO zarvel v5.5.5\n");
    std::string line = s.line();
    EXPECT_EQ(line.substr(line.size() - 40), " , congestion = reno , fq_rate = 100000\n") << line;
    s.send("OK\n");
    EXPECT_EQ(s.drain_data(), 4000);
    s.finish();
    zt::Result r = zt::wait(p, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "zarvel-t: Info: server ignored --congestion and --fq-rate: it used its default\n")
        << r;
}

}  // namespace
