// Traceroute mode with real peers: the client's own trace, an empty line,
// the server's trace of the client's address and its empty line. Real
// traceroute and traceroute6 run between two network namespaces (no route
// leaves them, so the tracers' name lookups stay local); stand-ins on PATH
// show the interrupted local trace and the multicast tracer's argument.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

std::string quoted(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.()\[\]])"), R"(\$&)");
}

// The report of a one-hop trace to addr.
std::string one_hop(const std::string& addr, int packet_bytes)
{
    std::string a = quoted(addr);
    return "traceroute to " + a + " \\(" + a + "\\), 30 hops max, " + std::to_string(packet_bytes) +
           " byte packets\n 1  " + a + " \\(" + a + "\\)  [^\n]*\n";
}

const char missing6[] = "execvp failed: No such file or directory\nfailed to execute traceroute6\n";

using peers::StandIns;

// A --nofork server on ports of its own whose PATH finds the stand-ins
// first; ports gets its -P/-p arguments once it listens.
zt::Proc server_with(const StandIns& tracers, Args& ports)
{
    int ctl = zt::port_block(2);
    Args p{"-P", std::to_string(ctl), "-p", std::to_string(ctl + 1)};
    Args sargs{"-S", "--nofork"};
    sargs.insert(sargs.end(), p.begin(), p.end());
    zt::Proc srv = zt::start(sargs, {.env = {tracers.path()}});
    if (zt::wait_listen(ctl, 5000)) ports = p;
    return srv;
}

TEST(Traceroute, BothDirectionsBetweenTwoNamespaces)
{
    zt::Netns a, b;
    zt::Link link = zt::connect_netns(a, b);
    zt::Proc srv4 = b.start({"-S", "--nofork"});
    zt::Proc srv6 = b.start({"-6", "-S", "--nofork", "-P", "5100"});
    ASSERT_TRUE(b.wait_listen(5000, 5000));
    ASSERT_TRUE(b.wait_listen(5100, 5000, true));
    struct Case {
        Args args;
        std::string server, client;
        int packet_bytes;
    };
    const Case cases[] = {
        {{"-xt"}, link.ip4_b, link.ip4_a, 60},
        {{"-6", "-P", "5100", "-xt"}, link.ip6_b, link.ip6_a, 80},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.server);
        Args args = tc.args;
        args.push_back(tc.server);
        zt::Result r = a.zarvel(args, 60000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        std::regex want(one_hop(tc.server, tc.packet_bytes) + "\n" + one_hop(tc.client, tc.packet_bytes) + "\n");
        EXPECT_TRUE(std::regex_match(r.out, want)) << r;
        EXPECT_EQ(r.err, "") << r;
    }
    EXPECT_TRUE(zt::running(srv4) && zt::running(srv6));
    zt::stop(srv4);
    zt::stop(srv6);
}

TEST(Traceroute, SideWithoutItsProgramShowsTheTwoLines)
{
    // traceroute6 lives only in /usr/bin: a PATH without it leaves nothing
    // to run on that side; the other side's trace is still shown.
    zt::Netns ns;
    const std::string no_bin = "PATH=/nonexistent";
    struct Case {
        const char* name;
        std::string server_path, client_path;
        std::string want;
    };
    const std::string hop = one_hop("::1", 80);
    const Case cases[] = {
        {"client without", "", no_bin, quoted(missing6) + "\n" + hop + "\n"},
        {"server without", no_bin, "", hop + "\n" + quoted(missing6) + "\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        zt::StartOptions so{.netns = ns.name};
        if (!tc.server_path.empty()) so.env = {tc.server_path};
        zt::Proc srv = zt::start({"-6", "-S", "--nofork"}, so);
        ASSERT_TRUE(ns.wait_listen(5000, 5000, true));
        zt::StartOptions co{.netns = ns.name};
        if (!tc.client_path.empty()) co.env = {tc.client_path};
        zt::Result r = zt::run({"-6", "-xt", "::1"}, 60000, co);
        // Either side's failed trace is a failed run.
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(tc.want))) << r;
        zt::stop(srv);
    }
}

TEST(Traceroute, InterruptedLocalTraceStillShowsTheServerReport)
{
    StandIns client_side, server_side;
    // Marks that it runs, then sleeps far beyond the test.
    client_side.add("traceroute", "echo tracing $1\nexec sleep 60\n");
    server_side.add("traceroute", "echo server trace to $1\n");
    Args ports;
    zt::Proc srv = server_with(server_side, ports);
    ASSERT_FALSE(ports.empty());
    // Its own session: SIGINT to the process group reaches the tracer too,
    // as a terminal's interrupt would.
    Args cargs{"/usr/bin/setsid", zt::zarvel_bin()};
    cargs.insert(cargs.end(), ports.begin(), ports.end());
    cargs.insert(cargs.end(), {"-xt", "127.0.0.1"});
    zt::Proc c = zt::start_cmd(cargs, {.env = {client_side.path()}});
    ASSERT_TRUE(zt::wait_output(c, "tracing 127.0.0.1\n", 10000)) << zt::peek_out(c);
    kill(-c.pid, SIGINT);
    zt::Result r = zt::wait(c, 15000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "tracing 127.0.0.1\n\n*** transfer interrupted ***\n\n\nserver trace to 127.0.0.1\n\n") << r;
    EXPECT_TRUE(zt::running(srv));
    zt::stop(srv);
}

// A server's tracer that starts but fails: the client shows its lines and
// exits 1; the same tracer succeeding leaves the exit status 0.
TEST(Traceroute, FailedServerTraceExitsOne)
{
    struct Case {
        const char* script;
        int status;
    };
    const Case cases[] = {{"echo cannot trace $1\nexit 2\n", 1}, {"echo cannot trace $1\n", 0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.status);
        StandIns client_side, server_side;
        client_side.add("traceroute", "echo local trace to $1\n");
        server_side.add("traceroute", tc.script);
        Args ports;
        zt::Proc srv = server_with(server_side, ports);
        ASSERT_FALSE(ports.empty());
        Args cargs = ports;
        cargs.insert(cargs.end(), {"-xt", "127.0.0.1"});
        zt::Result r = zt::run(cargs, 15000, {.env = {client_side.path()}});
        EXPECT_TRUE(r.exited && r.status == tc.status) << r;
        EXPECT_EQ(r.out, "local trace to 127.0.0.1\n\ncannot trace 127.0.0.1\n\n") << r;
        EXPECT_TRUE(zt::running(srv));
        zt::stop(srv);
    }
}

// An IPv4 client of a dual-stack server: the server traces it with the IPv4
// tracer and its plain address, not traceroute6 and ::ffff:127.0.0.1.
TEST(Traceroute, MappedIpv4ClientOfAnIpv6Server)
{
    StandIns tracers;
    tracers.add("traceroute", "echo traceroute $1\n");
    tracers.add("traceroute6", "echo traceroute6 $1\n");
    int ctl = zt::port_block(2);
    Args ports{"-P", std::to_string(ctl), "-p", std::to_string(ctl + 1)};
    Args sargs{"-S", "--nofork", "-6"};
    sargs.insert(sargs.end(), ports.begin(), ports.end());
    zt::Proc srv = zt::start(sargs, {.env = {tracers.path()}});
    ASSERT_TRUE(zt::wait_listen(ctl, 5000, true));
    Args cargs = ports;
    cargs.insert(cargs.end(), {"-xt", "127.0.0.1"});
    zt::Result r = zt::run(cargs, 20000, {.env = {tracers.path()}});
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "traceroute 127.0.0.1\n\ntraceroute 127.0.0.1\n\n") << r;
    zt::stop(srv);
}

TEST(Traceroute, MulticastTracerOnBothSides)
{
    // Debian has no multicast route tracer: a stand-in shows what it got.
    StandIns tracers;
    tracers.add("mtrace", "echo mtrace $# $1\n");
    Args ports;
    zt::Proc srv = server_with(tracers, ports);
    ASSERT_FALSE(ports.empty());
    Args cargs = ports;
    cargs.insert(cargs.end(), {"-m", "1", "-xt", "127.0.0.1"});
    zt::Result r = zt::run(cargs, 20000, {.env = {tracers.path()}});
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "mtrace 1 127.0.0.1\n\nmtrace 1 127.0.0.1\n\n") << r;
    zt::stop(srv);
}

}  // namespace
