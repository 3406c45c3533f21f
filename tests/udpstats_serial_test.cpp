// -fudpstats over real paths between network namespaces, real client and
// server in both directions (rate limits busy-wait and delays are timed, so
// these run alone, short and with loose bounds): an nftables rule that drops
// one data datagram in a hundred (lost matches its counter, nothing is
// reordered or doubled); a wirefilter link with delay and jitter (jitter
// above 0 and below the configured one, p99 delay above p50); multicast.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

struct UdpLine {
    long rcvd = -1, lost = -1, reord = -1, dup = -1, late = -1;
    bool timed = false;
    double jitter = 0, p50 = 0, p99 = 0, max = 0;
};

// The client's final -fudpstats line.
bool final_line(const string& out, UdpLine& u)
{
    std::smatch m;
    static const std::regex re(
        R"((^|\n)zarvel-r: UDP: (\d+) rcvd (\d+) lost (\d+) reord (\d+) dup (\d+) late \d+\.\d+% lost)"
        R"((, (\d+\.\d{3}) ms jitter, (\d+\.\d{3}) / (\d+\.\d{3}) / (\d+\.\d{3}) ms p50/p99/max delay)?\n)");
    if (!std::regex_search(out, m, re)) return false;
    u.rcvd = std::stol(m[2].str());
    u.lost = std::stol(m[3].str());
    u.reord = std::stol(m[4].str());
    u.dup = std::stol(m[5].str());
    u.late = std::stol(m[6].str());
    u.timed = m[7].matched;
    if (u.timed) {
        u.jitter = std::stod(m[8].str());
        u.p50 = std::stod(m[9].str());
        u.p99 = std::stod(m[10].str());
        u.max = std::stod(m[11].str());
    }
    return true;
}

// The packets of the brief line (its drop/pkt part).
long brief_packets(const string& out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"( (-?\d+) / (\d+) drop/pkt )"))) return -1;
    return std::stol(m[2].str());
}

// Client in a, one-shot server in b on the default ports.
zt::Result run_pair(const zt::Netns& a, const zt::Netns& b, const string& server_ip,
                    vector<string> args)
{
    zt::Proc server = b.start({"-1", "-P", "5000", "-p", "5001"});
    if (!b.wait_listen(5000, 5000)) {
        ADD_FAILURE() << "server did not listen: " << zt::stop(server);
        return {};
    }
    vector<string> full = {"-P", "5000", "-p", "5001", "-u", "-fudpstats"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(server_ip);
    zt::Result c = a.zarvel(full, 30000);
    zt::Result s = zt::wait(server, 10000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_TRUE(s.exited && s.status == 0) << s;
    return c;
}

TEST(UdpStatsPaths, LostMatchesTheLossRule)
{
    for (bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "client receives" : "client transmits, interval lines");
        zt::Netns a, b;
        zt::Link link = zt::connect_netns(a, b);
        const zt::Netns& receiver = receive ? a : b;
        for (const string& step :
             {string("add table inet ztloss"),
              string("add chain inet ztloss input { type filter hook input priority 0 ; }"),
              string("add rule inet ztloss input udp length > 12 numgen random mod 100 == 0 "
                     "counter drop")}) {
            zt::Result r = receiver.run({"nft", step});
            ASSERT_TRUE(r.exited && r.status == 0) << step << r;
        }
        vector<string> args = {"-R", "8m", "-T", "1"};
        if (receive)
            args.push_back("-r");
        else
            args.insert(args.end(), {"-i", "0.3"});
        zt::Result c = run_pair(a, b, link.ip4_b, args);

        zt::Result list = receiver.run({"nft", "list", "table", "inet", "ztloss"});
        std::smatch cm;
        ASSERT_TRUE(std::regex_search(list.out, cm, std::regex(R"(counter packets (\d+))"))) << list;
        long dropped = std::stol(cm[1].str());
        EXPECT_GT(dropped, 0) << list.out;

        UdpLine u;
        ASSERT_TRUE(final_line(c.out, u)) << c;
        EXPECT_LE(std::labs(u.lost - dropped), 1) << c.out << list.out;
        EXPECT_EQ(u.reord, 0) << c;
        EXPECT_EQ(u.dup, 0) << c;
        EXPECT_EQ(u.late, 0) << c;
        EXPECT_EQ(u.rcvd + u.lost, brief_packets(c.out)) << c;
        EXPECT_TRUE(u.timed) << c;

        if (!receive) {
            // The server's interval lines reach the client in brief mode;
            // none counts more than the final line.
            std::regex line(R"(\nUDP: +(\d+) rcvd +(\d+) lost +0 reord +0 dup +0 late +\d+\.\d{2} %lost +\d+\.\d{3} ms jitter)");
            long intervals = 0, lost = 0;
            for (auto it = std::sregex_iterator(c.out.begin(), c.out.end(), line);
                 it != std::sregex_iterator(); ++it) {
                ++intervals;
                lost += std::stol((*it)[2].str());
            }
            EXPECT_GE(intervals, 2) << c;
            EXPECT_LE(lost, u.lost) << c;
        }
    }
}

// A link through vde_switch and wirefilter in a third namespace w:
// a - bridge - tap tA - vde_switch - wirefilter - tap tB - bridge - b.
struct WireLink {
    zt::Netns a, b, w;
    string ip_a = "198.19.250.1", ip_b = "198.19.250.2";
    string dir;
    int hold[2] = {-1, -1};  // standard input of the vde programs: they end at its end
    zt::Proc sw, filter;

    explicit WireLink(const string& delay)
    {
        char tmpl[] = "/tmp/zt-vde-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        vector<vector<string>> steps = {
            {"ip", "tuntap", "add", "tA", "mode", "tap"},
            {"ip", "tuntap", "add", "tB", "mode", "tap"},
            {"ip", "link", "add", "brA", "type", "bridge"},
            {"ip", "link", "add", "brB", "type", "bridge"},
            {"ip", "link", "add", "wa", "type", "veth", "peer", "name", "a0", "netns", a.name},
            {"ip", "link", "add", "wb", "type", "veth", "peer", "name", "b0", "netns", b.name},
            {"ip", "link", "set", "tA", "master", "brA"},
            {"ip", "link", "set", "wa", "master", "brA"},
            {"ip", "link", "set", "tB", "master", "brB"},
            {"ip", "link", "set", "wb", "master", "brB"},
        };
        for (const char* dev : {"tA", "tB", "brA", "brB", "wa", "wb"})
            steps.push_back({"ip", "link", "set", dev, "up"});
        for (const auto& s : steps) {
            zt::Result r = w.run(s);
            EXPECT_TRUE(r.exited && r.status == 0) << r;
        }
        for (auto [ns, ip, dev] : {std::tuple{&a, ip_a, "a0"}, std::tuple{&b, ip_b, "b0"}}) {
            zt::Result r = ns->run({"ip", "addr", "add", ip + "/24", "dev", dev});
            EXPECT_TRUE(r.exited && r.status == 0) << r;
            r = ns->run({"ip", "link", "set", dev, "up"});
            EXPECT_TRUE(r.exited && r.status == 0) << r;
        }
        EXPECT_EQ(pipe(hold), 0);
        sw = w.exec({"vde_switch", "--hub", "--tap", "tA", "--sock", dir + "/sw"},
                    {.stdin_fd = hold[0]});
        string ctl = dir + "/sw/ctl";
        for (int i = 0; i < 100 && access(ctl.c_str(), F_OK) != 0; ++i) usleep(20000);
        filter = w.exec({"wirefilter", "-v", dir + "/sw:tap://tB", "-d", delay},
                        {.stdin_fd = hold[0]});
        // Frames pass once the filter has plugged into the switch.
        usleep(300000);
    }
    ~WireLink()
    {
        zt::stop(filter);
        zt::stop(sw);
        close(hold[0]);
        close(hold[1]);
        if (!dir.empty()) zt::run_cmd({"rm", "-rf", dir});
    }
};

// 10 ms delay with a uniform 5 ms jitter: the RFC 3550 jitter lies between
// 0 and the configured spread, and the delay above the minimum spreads, so
// p99 lies above p50. Loose bounds: the machine may be busy.
TEST(UdpStatsPaths, JitterOnADelayedLink)
{
    WireLink l("10+5");
    for (bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "client receives" : "client transmits");
        vector<string> args = {"-R", "2m", "-T", "1"};
        if (receive) args.push_back("-r");
        zt::Result c = run_pair(l.a, l.b, l.ip_b, args);
        UdpLine u;
        ASSERT_TRUE(final_line(c.out, u)) << c;
        ASSERT_TRUE(u.timed) << c;
        EXPECT_GT(u.rcvd, 100) << c;
        EXPECT_GT(u.jitter, 0.2) << c;
        EXPECT_LT(u.jitter, 5.0) << c;
        EXPECT_GT(u.p99, u.p50) << c;
        EXPECT_GT(u.max, 2.0) << c;
    }
}

// A multicast receiver tracks the group's datagrams like unicast ones.
TEST(UdpStatsPaths, MulticastReceiverCounts)
{
    for (bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "client receives" : "client transmits");
        zt::Netns a, b;
        zt::Link link = zt::connect_netns(a, b);
        zt::route_multicast(a, b, link);
        vector<string> args = {"-m", "1", "-R", "2m", "-T", "1"};
        if (receive) args.push_back("-r");
        zt::Result c = run_pair(a, b, link.ip4_b, args);
        UdpLine u;
        ASSERT_TRUE(final_line(c.out, u)) << c;
        EXPECT_GT(u.rcvd, 100) << c;
        EXPECT_EQ(u.rcvd + u.lost, brief_packets(c.out)) << c;
        EXPECT_EQ(u.reord + u.dup + u.late, 0) << c;
        EXPECT_TRUE(u.timed) << c;
    }
}

}  // namespace
