// Batched UDP and the copy-free TCP paths end to end, with real clients and
// servers: count-limited UDP runs in both directions deliver exactly the
// datagrams one-by-one sending delivers, whichever way each side batches
// (UDP_SEGMENT/UDP_GRO, sendmmsg/recvmmsg, the fallback when a path is too
// small to segment, one side only, several streams); the drops over an
// nftables loss rule match its counter; TCP with --zerocopy and
// --skip-rx-copy moves exact byte counts and keeps -T and a killed peer's
// handling; the option refusals and warnings.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "brief_line.h"
#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

// A one-shot server with server_args and a client with client_args against
// it on loopback; both must end with status 0. Returns the client.
zt::Result run_pair(const vector<string>& server_args, const vector<string>& client_args)
{
    return reports::run_against_oneshot(client_args, server_args);
}

// The same between two namespaces: the server in b, the client in a aimed at
// b's address over the link.
zt::Result run_between(const zt::Netns& a, const zt::Netns& b, const zt::Link& link,
                       const vector<string>& server_args, vector<string> client_args)
{
    vector<string> s_args = {"-1", "-P", "5000", "-p", "5001"};
    s_args.insert(s_args.end(), server_args.begin(), server_args.end());
    zt::Proc server = b.start(s_args);
    if (!b.wait_listen(5000, 5000)) {
        ADD_FAILURE() << "server did not listen: " << zt::stop(server);
        return {};
    }
    client_args.insert(client_args.begin(), {"-P", "5000", "-p", "5001"});
    client_args.push_back(link.ip4_b);
    zt::Result c = a.zarvel(client_args, 30000);
    zt::Result s = zt::wait(server, 10000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_TRUE(s.exited && s.status == 0) << s;
    return c;
}

zt::Brief brief_of(const zt::Result& c)
{
    return zt::find_brief(c.out, "", [](const zt::Brief&) { return true; });
}

bool has_line(const string& out, const string& line)
{
    return out.find(line + "\n") != string::npos;
}

// True when a line of out starts with prefix and holds needle.
bool line_with(const string& out, const string& prefix, const string& needle)
{
    for (const string& line : zt::lines_with(out, prefix))
        if (line.find(needle) != string::npos) return true;
    return false;
}

const string batch16 = "udp batch = 16 datagrams per call";

TEST(UdpBatch, CountLimitedRunsDeliverEveryDatagram)
{
    struct Case {
        const char* what;
        vector<string> server, client;
        string tx_line, rx_line;  // verbose lines of the transmitter and the receiver
    } cases[] = {
        {"client sends, UDP_SEGMENT to UDP_GRO", {"--udp-batch", "16"}, {"--udp-batch", "16"},
         "zarvel-t: " + batch16 + " (UDP_SEGMENT)", "zarvel-r: " + batch16 + " (UDP_GRO)"},
        {"client sends, sendmmsg to recvmmsg", {"--udp-batch", "16", "--no-gso"},
         {"--udp-batch", "16", "--no-gso"}, "zarvel-t: " + batch16 + " (sendmmsg)",
         "zarvel-r: " + batch16 + " (recvmmsg)"},
        {"client receives, UDP_SEGMENT to UDP_GRO", {"--udp-batch", "16"}, {"-r", "--udp-batch", "16"},
         "zarvel-t: " + batch16 + " (UDP_SEGMENT)", "zarvel-r: " + batch16 + " (UDP_GRO)"},
        {"client receives, sendmmsg to recvmmsg", {"--udp-batch", "16", "--no-gso"},
         {"-r", "--udp-batch", "16", "--no-gso"}, "zarvel-t: " + batch16 + " (sendmmsg)",
         "zarvel-r: " + batch16 + " (recvmmsg)"},
        {"only the client batches", {}, {"--udp-batch", "16"}, "zarvel-t: " + batch16 + " (UDP_SEGMENT)",
         ""},
        {"only the server batches", {"--udp-batch", "16"}, {}, "", "zarvel-r: " + batch16 + " (UDP_GRO)"},
        {"two streams go one by one", {"--udp-batch", "16"}, {"-N", "2", "--udp-batch", "16"},
         "zarvel-t: udp batch = 1 datagram per call (several streams)",
         "zarvel-r: udp batch = 1 datagram per call (several streams)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vector<string> server = k.server;
        server.insert(server.end(), {"--pacing", "sleep"});
        vector<string> client = {"-u", "-n", "1001", "-l", "1472", "-R", "100m", "-w", "4m", "-v",
                                 "--pacing", "sleep"};
        client.insert(client.end(), k.client.begin(), k.client.end());
        zt::Result c = run_pair(server, client);
        EXPECT_TRUE(has_line(c.out, "zarvel-r: 0 / 1001 drop/pkt 0.00% data loss")) << c;
        if (!k.tx_line.empty()) {
            EXPECT_TRUE(has_line(c.out, k.tx_line)) << c;
        }
        if (!k.rx_line.empty()) {
            EXPECT_TRUE(has_line(c.out, k.rx_line)) << c;
        }
        if (k.tx_line.empty() || k.rx_line.empty()) {
            // Only the side with the option says how it batched.
            EXPECT_EQ(c.out.find("udp batch"), c.out.rfind("udp batch")) << c;
        }
    }
}

// Between two namespaces over a veth (MTU 1500): 2048-byte datagrams cannot
// be segmented on this path, so the transmitter falls back to sendmmsg (the
// kernel fragments them) and every datagram still arrives; 1024-byte ones
// are segmented. Both directions.
TEST(UdpBatch, PathTooSmallToSegmentFallsBack)
{
    struct Case {
        bool receive;
        const char* buflen;
        const char* method;
    } cases[] = {
        {false, "2048", "(sendmmsg)"},
        {true, "2048", "(sendmmsg)"},
        {false, "1024", "(UDP_SEGMENT)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(string(k.receive ? "client receives" : "client sends") + ", -l " + k.buflen);
        zt::Netns a, b;
        zt::Link link = zt::connect_netns(a, b);
        vector<string> args = {"-u", "-l", k.buflen, "-n", "301", "-R", "50m", "-w", "4m", "-v",
                               "--udp-batch", "16", "--pacing", "sleep"};
        if (k.receive) args.push_back("-r");
        zt::Result c = run_between(a, b, link, {"--udp-batch", "16", "--pacing", "sleep"}, args);
        EXPECT_TRUE(has_line(c.out, "zarvel-t: " + batch16 + " " + k.method)) << c;
        EXPECT_TRUE(has_line(c.out, "zarvel-r: 0 / 301 drop/pkt 0.00% data loss")) << c;
    }
}

// An nftables rule in the receiving namespace drops one data packet in a
// hundred, or one batch in twenty (the 4-byte markers pass): the reported drops are what it
// dropped, within one, with batches on both sides, in both directions. A
// veth hands a UDP_SEGMENT batch on whole, so there the rule sees (and
// drops) whole batches: its byte count, less the headers, tells the
// datagrams.
TEST(UdpBatch, DropsMatchTheLossRule)
{
    struct Case {
        bool receive;
        bool segmented;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(string(k.receive ? "client receives" : "client sends") +
                     (k.segmented ? ", UDP_SEGMENT" : ", sendmmsg"));
        zt::Netns a, b;
        zt::Link link = zt::connect_netns(a, b);
        const zt::Netns& receiver = k.receive ? a : b;
        for (const string& step :
             {string("add table inet ztloss"),
              string("add chain inet ztloss input { type filter hook input priority 0 ; }"),
              // One packet in 100; one batch of 16 in 20, so that some are dropped.
              string("add rule inet ztloss input udp length > 12 numgen random mod ") +
                  (k.segmented ? "20" : "100") + " == 0 counter drop"}) {
            zt::Result r = receiver.run({"nft", step});
            ASSERT_TRUE(r.exited && r.status == 0) << step << r;
        }
        vector<string> batch = {"--udp-batch", "16", "--pacing", "sleep"};
        if (!k.segmented) batch.push_back("--no-gso");
        vector<string> args = {"-u", "-R", "20m", "-T", "1", "-w", "4m"};
        args.insert(args.end(), batch.begin(), batch.end());
        if (k.receive) args.push_back("-r");
        zt::Result c = run_between(a, b, link, batch, args);
        zt::Brief br = brief_of(c);
        ASSERT_TRUE(br.found && br.drops) << c;
        zt::Result list = receiver.run({"nft", "list", "table", "inet", "ztloss"});
        std::smatch cm;
        ASSERT_TRUE(std::regex_search(list.out, cm, std::regex(R"(counter packets (\d+) bytes (\d+))")))
            << list;
        long long packets = std::stoll(cm[1].str());
        long long bytes = std::stoll(cm[2].str());
        // 1024-byte datagrams on this path; 28 bytes of IPv4 and UDP header a packet.
        long long dropped = k.segmented ? (bytes - 28 * packets) / 1024 : packets;
        EXPECT_GT(dropped, 0) << list.out;
        EXPECT_LE(std::llabs(br.drop - dropped), 1) << c.out << list.out;
        EXPECT_GT(br.pkt, 1000) << c;
    }
}

TEST(CopyFreeTcp, ExactCountsBothDirections)
{
    struct Case {
        const char* what;
        vector<string> server, client;
        string line;  // the verbose line of the side that skips a copy
        bool parse = false;
    } cases[] = {
        {"client sends with sendfile", {}, {"--zerocopy"}, "zarvel-t: tcp send = sendfile"},
        {"server sends with sendfile", {"--zerocopy"}, {"-r"}, "zarvel-t: tcp send = sendfile"},
        {"server receives with MSG_TRUNC", {"--skip-rx-copy"}, {}, "zarvel-r: tcp receive = MSG_TRUNC"},
        {"client receives with MSG_TRUNC", {}, {"-r", "--skip-rx-copy"}, "zarvel-r: tcp receive = MSG_TRUNC"},
        {"both, two streams", {"--skip-rx-copy"}, {"-N", "2", "--zerocopy"}, "zarvel-t: tcp send = sendfile"},
        {"parse form", {}, {"--zerocopy", "-fparse"}, "zarvel-t: tcp_send=sendfile", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vector<string> client = {"-n", "1000", "-v"};
        client.insert(client.end(), k.client.begin(), k.client.end());
        zt::Result c = run_pair(k.server, client);
        EXPECT_TRUE(has_line(c.out, k.line)) << c;
        // 1000 buffers of 64 KiB: 62.5 MB on both sides.
        string mb = k.parse ? "megabytes=62.5000 " : " 62.5000 MB in ";
        EXPECT_TRUE(line_with(c.out, "zarvel-t:", mb)) << c;
        EXPECT_TRUE(line_with(c.out, "zarvel-r:", mb)) << c;
    }
}

// A time limit ends a sendfile transfer as it ends a written one, and a
// warning says what an option of the other protocol does.
TEST(CopyFreeTcp, TimeLimitAndWarnings)
{
    zt::Result c = run_pair({}, {"-T", "0.5", "--zerocopy", "--udp-batch", "4"});
    zt::Brief b = brief_of(c);
    ASSERT_TRUE(b.found) << c;
    EXPECT_GE(b.sec, 0.4) << c;
    EXPECT_LE(b.sec, 2.0) << c;
    EXPECT_NE(c.err.find("zarvel-t: Warning: --udp-batch applies to UDP only: ignored\n"), string::npos) << c;

    zt::Result u = run_pair({}, {"-u", "-n", "20", "--zerocopy"});
    EXPECT_NE(u.err.find("zarvel-t: Warning: --zerocopy and --skip-rx-copy apply to TCP only: ignored\n"),
              string::npos)
        << u;
}

// A server killed mid-test ends a sendfile transmitter as it ends a
// writing one: at once, status 1, the failed write named.
TEST(CopyFreeTcp, KilledServerEndsTheTransmitter)
{
    int p = zt::port_block(3);
    string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc server = zt::start({"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc client = zt::start({"-P", P, "-p", d, "-T", "10", "--zerocopy", "127.0.0.1"});
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    // The one-shot server went to the background: every other child serves.
    for (pid_t kid : zt::children())
        if (kid != client.pid) kill(kid, SIGKILL);
    zt::Result c = zt::wait(client, 5000);
    EXPECT_TRUE(c.exited && c.status == 1) << c;
    EXPECT_NE(c.err.find("zarvel-t: v5.5.5: Error: IO: "), string::npos) << c;
    zt::reap_children();
}

TEST(DataPathOptions, Refusals)
{
    struct Case {
        vector<string> args;
        const char* err;
    } cases[] = {
        {{"--udp-batch", "0"}, "invalid value for udp-batch = 0 (1 to 64)\n"},
        {{"--udp-batch", "65"}, "invalid value for udp-batch = 65 (1 to 64)\n"},
        {{"--udp-batch", "4x"}, "invalid value for udp-batch = 4x (1 to 64)\n"},
        {{"-u", "-Ri10m", "--udp-batch", "4"},
         "--udp-batch cannot be used with an instantaneous rate limit (-Ri)\n"},
        {{"-s", "--zerocopy"}, "--zerocopy cannot be used with -s (standard input is the data)\n"},
        {{"-r", "-s", "--skip-rx-copy"},
         "--skip-rx-copy cannot be used with -s (the data go to standard output)\n"},
    };
    for (const Case& k : cases) {
        vector<string> args = k.args;
        args.push_back("127.0.0.1");
        zt::Result r = zt::run(args, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, k.err) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

}  // namespace
