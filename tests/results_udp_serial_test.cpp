// UDP results of a client against a real one-shot server on loopback at a
// modest rate (a busy-waiting rate limit, so these run alone): the drop/pkt
// and %loss parts of the brief line and the format options that drop them,
// the line a UDP transmitter adds behind the server's result, and drops
// that match an nftables rule's counter when data datagrams are lost, in
// the brief line and in the interval reports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

// Runs the client (host last) against a one-shot server at -u -R 4m -T 1;
// returns its result.
zt::Result run_client(const vector<string>& client_args)
{
    vector<string> args = {"-u", "-R", "4m", "-T", "1"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    return reports::run_against_oneshot(args);
}

const string main_part = R"( *\d+\.\d{4} MB / +\d+\.\d{2} sec = +\d+\.\d{4} Mbps \d+ %TX \d+ %RX)";

// 4000 Kbps of 8192-byte datagrams for one second: about 61 packets.
void expect_packets(const std::smatch& m, size_t group)
{
    long pkt = std::stol(m[group].str());
    EXPECT_GE(pkt, 30);
    EXPECT_LE(pkt, 80);
}

TEST(ClientResultsUdp, BriefLineCarriesDropsAndLoss)
{
    struct Case {
        const char* what;
        vector<string> args;
        string line;  // the whole brief line; group 1 is pkt when it is there
        bool has_pkt;
    } cases[] = {
        {"transmitter", {}, main_part + R"( 0 / (\d+) drop/pkt 0\.00 %loss\n)", true},
        {"receiver", {"-r"}, main_part + R"( 0 / (\d+) drop/pkt 0\.00 %loss\n)", true},
        {"-f-drops", {"-f-drops"}, main_part + R"( 0\.00 %loss\n)", false},
        {"-f-percentloss", {"-f-percentloss", "-I", "u1"},
         "u1: " + main_part + R"( 0 / (\d+) drop/pkt\n)", true},
        {"parse, -fxmitstats", {"-fparse", "-fxmitstats"},
         R"(megabytes=\d+\.\d{4} real_seconds=\d+\.\d{2} rate_Mbps=\d+\.\d{4} tx_cpu=\d+ rx_cpu=\d+)"
         R"( drop=0 pkt=(\d+) data_loss=0\.00000 tx_megabytes=\d+\.\d{4}\n)",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zt::Result c = run_client(k.args);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(c.out, m, std::regex(k.line))) << c;
        if (k.has_pkt) expect_packets(m, 1);
        EXPECT_EQ(c.err, "");
    }
}

// With -v a UDP transmitter shows the server's result line and, behind it,
// the drops and loss it derives from its own count and the server's.
TEST(ClientResultsUdp, TransmitterAddsTheDropLine)
{
    zt::Result c = run_client({"-v", "-I", "x"});
    std::smatch m;
    std::regex pair(
        R"(\nzarvel-r-x: (\d+\.\d{4}) MB in \d+\.\d{2} real seconds = \d+\.\d{2} KB/sec = \d+\.\d{4} Mbps\n)"
        R"(zarvel-r-x: 0 / (\d+) drop/pkt 0\.00% data loss\n)");
    ASSERT_TRUE(std::regex_search(c.out, m, pair)) << c;
    expect_packets(m, 2);
    // The client's own line carries the same megabytes: nothing was lost.
    std::regex own(R"((^|\n)zarvel-t-x: (\d+\.\d{4}) MB in )");
    std::smatch o;
    ASSERT_TRUE(std::regex_search(c.out, o, own)) << c;
    EXPECT_EQ(o[2].str(), m[1].str());
}

// A receiving client prints the drop line among its own verbose lines.
TEST(ClientResultsUdp, ReceiverVerboseDropLine)
{
    zt::Result c = run_client({"-r", "-v"});
    std::regex line(R"((^|\n)zarvel-r: 0 / (\d+) drop/pkt 0\.00% data loss\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(c.out, m, line)) << c;
    expect_packets(m, 2);
}

// Client and server in two namespaces joined by a veth; a rule in the
// receiving namespace's input hook drops about one data datagram in ten, or
// one in a hundred (the 4-byte markers, udp length 12, always pass). The
// reported drops are the rule's count within one (megabytes carry four
// decimals), in both directions. With interval reports, the drops of the
// intervals add up to no more than the count, nor do those of the last
// running total: datagrams after the last report appear in none.
TEST(ClientResultsUdp, DropsMatchTheLossRule)
{
    struct Case {
        bool receive;
        bool reports;
        int one_in;        // the rule drops one datagram in this many
        const char* rate;  // enough datagrams in the second for several drops
        long min_pkts, max_pkts;
    } cases[] = {
        // About 244 datagrams of 1024 bytes go out in the second.
        {false, false, 10, "2m", 150, 300},
        {true, false, 10, "2m", 150, 300},
        {false, true, 10, "2m", 150, 300},
        {true, true, 10, "2m", 150, 300},
        // About 976: some ten drops, none at all is most unlikely.
        {false, false, 100, "8m", 600, 1200},
        {true, false, 100, "8m", 600, 1200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.receive ? "client receives" : "client transmits") +
                     (k.reports ? ", interval reports" : "") + ", one in " + std::to_string(k.one_in) +
                     " dropped");
        zt::Netns a, b;
        zt::Link link = zt::connect_netns(a, b);
        const zt::Netns& receiver = k.receive ? a : b;
        string rule = "add rule inet ztloss input udp length > 12 numgen random mod " +
                      std::to_string(k.one_in) + " == 0 counter drop";
        for (const string& step : {string("add table inet ztloss"),
                                   string("add chain inet ztloss input { type filter hook input priority 0 ; }"),
                                   rule}) {
            zt::Result r = receiver.run({"nft", step});
            ASSERT_TRUE(r.exited && r.status == 0) << step << r;
        }

        zt::Proc server = b.start({"-1", "-P", "5000", "-p", "5001"});
        ASSERT_TRUE(b.wait_listen(5000, 5000));
        vector<string> args = {"-P", "5000", "-p", "5001", "-u", "-R", k.rate, "-T", "1"};
        if (k.receive) args.push_back("-r");
        if (k.reports) args.insert(args.end(), {"-i", "0.3", "-frunningtotal"});
        args.push_back(link.ip4_b);
        zt::Result c = a.zarvel(args, 30000);
        zt::Result s = zt::wait(server, 10000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        EXPECT_TRUE(s.exited && s.status == 0) << s;

        string brief = c.out;
        vector<reports::Report> got;
        if (k.reports) {
            reports::Shape shape{true, true, false, false, false, ""};
            for (const string& l : reports::lines_before_blank(c.out)) {
                reports::Report r;
                EXPECT_TRUE(reports::parse_report(l, shape, r)) << "[" << l << "]\n" << c;
                got.push_back(r);
            }
            EXPECT_GE(got.size(), 2u) << c;
            size_t blank = c.out.find("\n\n");
            ASSERT_NE(blank, string::npos) << c;
            brief = c.out.substr(blank + 2);
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            brief, m, std::regex(main_part + R"( (-?\d+) / (\d+) drop/pkt (\d+\.\d+) %loss\n)")))
            << c;
        long drops = std::stol(m[1].str());
        long pkts = std::stol(m[2].str());

        zt::Result list = receiver.run({"nft", "list", "table", "inet", "ztloss"});
        std::smatch cm;
        ASSERT_TRUE(std::regex_search(list.out, cm, std::regex(R"(counter packets (\d+))"))) << list;
        long counted = std::stol(cm[1].str());
        EXPECT_GT(counted, 0) << list.out;
        EXPECT_LE(std::labs(drops - counted), 1) << c.out << list.out;
        EXPECT_GE(pkts, k.min_pkts);
        EXPECT_LE(pkts, k.max_pkts);
        // The rule's share, loosely: a fifth to three times the expected count.
        EXPECT_GE(counted * k.one_in * 5, pkts) << list.out;
        EXPECT_LE(counted * k.one_in, pkts * 3) << list.out;
        double loss = std::stod(m[3].str());
        EXPECT_NEAR(loss, 100.0 * drops / pkts, 0.5);

        long long summed = 0;
        for (const reports::Report& r : got) summed += r.drop;
        if (!got.empty()) {
            EXPECT_GT(summed, 0) << c.out;
            EXPECT_LE(summed, counted) << c.out << list.out;
            EXPECT_LE(got.back().tot_drop, counted) << c.out << list.out;
            EXPECT_GE(got.back().tot_drop, 0) << c.out;
        }
    }
}

}  // namespace
