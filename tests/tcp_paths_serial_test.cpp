// -ftcpinfo on real paths between two network namespaces joined through
// vde_switch and wirefilter (10 ms each way, the kernel has no netem): the
// minimum round trip against the configured one, no retransmits on the
// clean path, the verdict naming the rate limit, the receive window, and
// loss (1 % of the data segments dropped by nftables, reno chosen inside
// the sender's own namespace); and a CPU on loopback without limits.
// Serial: the figures depend on the CPUs being free.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

constexpr int delay_ms = 10;  // each way: a 20 ms round trip
const char* const addr_a = "198.19.77.1";
const char* const addr_b = "198.19.77.2";

// Two namespaces whose taps meet in a vde hub (in a) and a wirefilter (in b).
struct DelayedLink {
    zt::Netns a, b;
    std::string dir;
    zt::Proc filter;

    DelayedLink()
    {
        char t[] = "/tmp/zt-vde-XXXXXX";
        dir = mkdtemp(t);
        std::string sock = dir + "/sw";
        zt::Result sw = a.run({"vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", sock, "--pidfile",
                               dir + "/pid"});
        EXPECT_TRUE(sw.exited && sw.status == 0) << sw;
        // wirefilter reads commands from its standard input: keep it open.
        filter = b.exec({"/bin/sh", "-c",
                         "sleep 30 | exec wirefilter -v " + sock + ":tap://tapb -d " + std::to_string(delay_ms)});
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = a.run({"ip", "link", "show", "tapa"}).status == 0 && b.run({"ip", "link", "show", "tapb"}).status == 0;
            if (!up) usleep(20000);
        }
        EXPECT_TRUE(up) << "the taps did not come up";
        a.run({"ip", "addr", "add", std::string(addr_a) + "/24", "dev", "tapa"});
        a.run({"ip", "link", "set", "tapa", "up"});
        b.run({"ip", "addr", "add", std::string(addr_b) + "/24", "dev", "tapb"});
        b.run({"ip", "link", "set", "tapb", "up"});
    }
    ~DelayedLink()
    {
        zt::stop(filter);
        unlink((dir + "/pid").c_str());
        std::string rm = "rm -rf " + dir;
        (void)!std::system(rm.c_str());
    }
};

// A client in `client_ns` against a one-shot server in `server_ns` at
// `addr`; -ftcpinfo -v -fparse and the ports are added.
zt::Result run(const zt::Netns& client_ns, const zt::Netns& server_ns, const char* addr, Args options)
{
    zt::Proc srv = server_ns.start({"-1", "-P", "5100", "-p", "5101"});
    if (!server_ns.wait_listen(5100, 5000)) {
        ADD_FAILURE() << zt::stop(srv);
        return {};
    }
    Args args = {"-P", "5100", "-p", "5101", "-ftcpinfo", "-v", "-fparse"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(addr);
    zt::Result c = client_ns.zarvel(args, 30000);
    zt::wait(srv, 10000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    return c;
}

double value(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return NAN;
    return std::atof(line.c_str() + at + key.size() + 2);
}

std::string verdict(const std::string& out)
{
    std::vector<std::string> v = zt::lines_with(out, "zarvel-t: bottleneck=");
    if (v.size() != 1) return "<" + std::to_string(v.size()) + " verdict lines>";
    std::string rest = v[0].substr(std::string("zarvel-t: bottleneck=").size());
    return rest.substr(0, rest.find(' '));
}

TEST(TcpPaths, RateLimitOverTheDelayedCleanPath)
{
    DelayedLink link;
    zt::Result c = run(link.a, link.b, addr_b, {"-T", "2", "-R", "20m"});
    std::vector<std::string> tcp = zt::lines_with(c.out, "zarvel-t: tcp_retrans=");
    ASSERT_EQ(tcp.size(), 1u) << c;
    EXPECT_EQ(value(tcp[0], "tcp_retrans"), 0) << c;
    // Both directions are delayed: the least round trip is near 20 ms.
    double min_rtt = value(tcp[0], "min_rtt_ms");
    EXPECT_GT(min_rtt, 2 * delay_ms * 0.5) << c;
    EXPECT_LT(min_rtt, 2 * delay_ms * 1.5) << c;
    EXPECT_EQ(verdict(c.out), "rate_limit") << c;
}

TEST(TcpPaths, SmallReceiveWindowOverTheDelay)
{
    DelayedLink link;
    // The server's receive window: 16 KB against a 20 ms round trip.
    zt::Result c = run(link.a, link.b, addr_b, {"-T", "2", "-ws", "16k"});
    std::vector<std::string> tcp = zt::lines_with(c.out, "zarvel-t: tcp_retrans=");
    ASSERT_EQ(tcp.size(), 1u) << c;
    EXPECT_GE(value(tcp[0], "rwnd_pct"), 25) << c;
    EXPECT_EQ(verdict(c.out), "receive_window") << c;
}

TEST(TcpPaths, OnePercentLossWithReno)
{
    DelayedLink link;
    // bbr, this machine's default, barely reacts to 1 % loss: reno, in the
    // sender's namespace only.
    zt::Result cc = link.a.run({"sysctl", "-w", "net.ipv4.tcp_congestion_control=reno"});
    ASSERT_TRUE(cc.exited && cc.status == 0) << cc;
    std::string rule =
        "table inet zttcp {\n chain input {\n  type filter hook input priority 0;\n"
        "  tcp dport 5101 numgen random mod 100 < 1 counter drop\n }\n}\n";
    zt::Result nft = link.b.run({"nft", "-f", "-"}, 10000, {.stdin_data = rule});
    ASSERT_TRUE(nft.exited && nft.status == 0) << nft;
    zt::Result c = run(link.a, link.b, addr_b, {"-T", "2", "-i", "0.4"});
    std::vector<std::string> ticks = zt::lines_with(c.out, "zarvel-t: tcp_interval_sec=");
    ASSERT_GE(ticks.size(), 3u) << c;
    int growing = 0;
    double sum = 0;
    for (const std::string& t : ticks) {
        double r = value(t, "tcp_retrans");
        growing += r > 0;
        sum += r;
    }
    EXPECT_GE(growing, 2) << "the count grows in most intervals\n" << c;
    std::vector<std::string> tcp = zt::lines_with(c.out, "zarvel-t: tcp_retrans=");
    ASSERT_EQ(tcp.size(), 1u) << c;
    EXPECT_GT(value(tcp[0], "tcp_retrans"), 0) << c;
    EXPECT_GE(value(tcp[0], "tcp_retrans"), sum) << c;
    EXPECT_EQ(verdict(c.out), "loss") << c;
}

// Load per core from /proc/loadavg: above 1, no process gets a whole core.
double load_per_core()
{
    double load = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? load / static_cast<double>(cores) : load;
}

TEST(TcpPaths, LoopbackWithoutLimitsIsACpu)
{
    // The CPU shares are CPU time over real time: on a machine whose cores
    // are all taken by others neither side can reach 90 %.
    if (load_per_core() > 0.8) GTEST_SKIP() << "machine too loaded for a CPU-bound run: " << load_per_core();
    zt::Netns ns;
    zt::Result c = run(ns, ns, "127.0.0.1", {"-T", "1"});
    std::string v = verdict(c.out);
    // The verdict follows from the CPU shares on its own line: a side at
    // 90 % or more (the busier first) is the bottleneck. Whether a side
    // reaches 90 % depends on the machine, so the rule is what is checked.
    std::vector<std::string> line = zt::lines_with(c.out, "zarvel-t: bottleneck=");
    ASSERT_EQ(line.size(), 1u) << c;
    double tx = value(line[0], "tx_cpu"), rx = value(line[0], "rx_cpu");
    if (tx >= 90 || rx >= 90)
        EXPECT_EQ(v, tx >= rx ? "sender_cpu" : "receiver_cpu") << c;
    else
        EXPECT_TRUE(v != "sender_cpu" && v != "receiver_cpu") << c;
}

}  // namespace
