// -ftcpinfo between a real client and server on loopback: the transmitter's
// interval and end lines, the receiver's line, a transmitting server's TCP
// line on a receiving client with the brief line intact, JSON objects of
// them all, and the one notice of a server that sends no TCP figures (an
// old fake server that ignores the request).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "interval_reports.h"
#include "json_lines.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

zt::Result run_pair(const Args& options)
{
    return reports::run_against_oneshot(options);
}

const std::regex tx_plain(
    R"(zarvel-t: TCP: retrans \d+ / \d+ segs, cwnd \d+ B, rtt \d+\.\d{3} ms, rttvar \d+\.\d{3} ms, )"
    R"(min rtt \d+\.\d{3} ms, pacing \d+\.\d{4} Mbps, delivery \d+\.\d{4} Mbps, )"
    R"(rwnd \d+\.\d%, sndbuf \d+\.\d%, busy \d+\.\d%, idle \d+\.\d%)");

TEST(TcpInfoRuns, ReceivingClientGetsTheServersLineAfterAnIntactBriefLine)
{
    zt::Result c = run_pair({"-r", "-T", "1", "-ftcpinfo"});
    std::vector<std::string> l = zt::lines(c.out);
    ASSERT_EQ(l.size(), 3u) << c;
    zt::Brief b = zt::parse_brief(l[0]);
    EXPECT_TRUE(b.found) << c;
    EXPECT_GT(b.mb, 0) << c;
    EXPECT_GT(b.tx, 0) << c;  // the server's CPU share was still collected
    EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(zarvel-r: TCP: rcv rtt \d+\.\d{3} ms, rcv space \d+ B)"))) << c;
    EXPECT_TRUE(std::regex_match(l[2], tx_plain)) << c;
    EXPECT_EQ(c.err, "") << c;
}

TEST(TcpInfoRuns, TransmitterIntervalLinesAndEndLine)
{
    zt::Result c = run_pair({"-T", "1", "-i", "0.2", "-ftcpinfo", "-fparse"});
    std::vector<std::string> l = zt::lines(c.out);
    int ticks = 0;
    for (const std::string& s : l)
        if (std::regex_match(s, std::regex(R"(zarvel-t: tcp_interval_sec=0\.[12]\d tcp_retrans=\d+ segs=[1-9]\d* .* idle_pct=\d+\.\d)")))
            ++ticks;
    EXPECT_GE(ticks, 3) << c;
    EXPECT_LE(ticks, 5) << c;
    // With workers the main process gives one line per interval over all
    // the streams, not one per worker.
    zt::Result w = run_pair({"-T", "0.6", "-i", "0.2", "-ftcpinfo", "--workers", "2", "-N", "2"});
    int worker_ticks = 0;
    for (const std::string& s : zt::lines(w.out)) worker_ticks += s.rfind("zarvel-t: TCP 0.", 0) == 0;
    EXPECT_GE(worker_ticks, 1) << w;
    EXPECT_LE(worker_ticks, 3) << w;
    // After the brief line: the transmitter's own end line, then the
    // server receiver's line.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 3].rfind("megabytes=", 0), 0u) << c;
    EXPECT_EQ(l[l.size() - 2].rfind("zarvel-t: tcp_retrans=", 0), 0u) << c;
    EXPECT_EQ(l[l.size() - 1].rfind("zarvel-r: tcp_rcv_rtt_ms=", 0), 0u) << c;
}

TEST(TcpInfoRuns, JsonObjectsOfEveryTcpLine)
{
    zt::Result c = run_pair({"-r", "-N", "2", "-T", "1", "-v", "-ftcpinfo", "-fjson"});
    EXPECT_EQ(zt::json_faults({{"out", c.out}, {"err", c.err}}), "");
    std::vector<std::string> tcp = zt::json_objects(c.out, "tcp");
    ASSERT_EQ(tcp.size(), 2u) << c;  // the client's receiver line, the server's transmitter line
    EXPECT_FALSE(std::isnan(zt::json_number(tcp[0], "tcp_rcv_rtt_ms"))) << c;
    EXPECT_NE(tcp[1].find("\"role\":\"t\",\"server\":true"), std::string::npos) << c;
    EXPECT_FALSE(std::isnan(zt::json_number(tcp[1], "busy_pct"))) << c;
    EXPECT_EQ(zt::json_objects(c.out, "tcp_stream").size(), 2u) << c;  // -v: the client's two streams
    std::vector<std::string> verdict = zt::json_objects(c.out, "verdict");
    ASSERT_EQ(verdict.size(), 1u) << c;
    EXPECT_EQ(zt::json_number(verdict[0], "segs"), zt::json_number(tcp[1], "segs")) << c;
}

TEST(TcpInfoRuns, UdpGetsANoteAndNothingElse)
{
    zt::Result c = run_pair({"-u", "-n", "20", "-l", "1000", "-ftcpinfo"});
    EXPECT_EQ(c.err, "zarvel-t: Info: -ftcpinfo gives TCP figures only, none for UDP\n") << c;
    EXPECT_EQ(c.out.find("TCP"), std::string::npos) << c;
    EXPECT_TRUE(zt::parse_brief(zt::lines(c.out).at(0)).found) << c;
}

TEST(TcpInfoRuns, ServerThatIgnoresTheRequestGivesOneNotice)
{
    zt::FakeServer s;
    s.listen_data();
    zt::Proc client = zt::start(zt::client_args(s.ctl, s.data, {"-n", "4", "-l", "1000", "-ftcpinfo", "-fjson"}));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    s.send("HELO zarvel v5.5.5\n");
    std::string param = s.line();
    // The request is the last key; the format sent carries no local bit.
    EXPECT_NE(param.find(", format = 64,"), std::string::npos) << param;
    EXPECT_EQ(param.substr(param.size() - 15), " , tcpinfo = 1\n") << param;
    s.send("OK v5.5.5\n");
    EXPECT_EQ(s.drain_data(), 4000);
    s.send("zarvel-r: megabytes=0.0038 real_seconds=0.01 rate_KBps=390.62 rate_Mbps=3.2000\n");
    s.hang_up();
    zt::Result r = zt::wait(client, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(zt::json_faults({{"out", r.out}, {"err", r.err}}), "");
    std::vector<std::string> info = zt::json_objects(r.err, "info");
    ASSERT_EQ(info.size(), 1u) << r;
    EXPECT_EQ(zt::json_string(info[0], "text"), "server sent no TCP figures") << r;
    std::vector<std::string> brief = zt::json_objects(r.out, "brief");
    ASSERT_EQ(brief.size(), 1u) << r;
    EXPECT_EQ(zt::json_number(brief[0], "megabytes"), 0.0038) << r;
}

}  // namespace
