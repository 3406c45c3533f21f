// --omit between a real client and a real server on loopback: the reports
// of the omitted second are marked, both sides' results cover the two
// counted seconds and agree; the refusals; an old server that ignores the
// key.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

// The counted part of -T 3 --omit 1: two seconds, with room for a loaded
// or sanitized run (the edge is found per buffer, the time is from it).
constexpr double low = 1.8, high = 2.3;

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Row {
    const char* name;
    std::vector<std::string> options;
    bool tcp_lines;  // -ftcpinfo: TCP interval lines of the client's own
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class OmitTransmit : public ::testing::TestWithParam<Row> {};

// A transmitting client relays the server's reports: the two of the first
// second end with "(omitted)", the later ones not; both sides say they
// omitted the second and count about two seconds, the same megabytes.
TEST_P(OmitTransmit, ServerReportsMarkedAndBothSidesAgree)
{
    std::vector<std::string> options = {"--omit", "1", "-T", "3", "-i", "0.5", "-v"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    zt::Result c = reports::run_against_oneshot(options);
    std::vector<std::string> marked, counted;
    for (const std::string& l : zt::lines(c.out)) {
        if (l.rfind("zarvel", 0) == 0 || l.find(" MB / ") == std::string::npos) continue;
        reports::Report r;
        std::string bare = ends_with(l, " (omitted)") ? l.substr(0, l.size() - 10) : l;
        EXPECT_TRUE(reports::parse_report(bare, reports::Shape{}, r)) << "[" << l << "]";
        if (bare.size() == l.size()) {
            counted.push_back(l);
        } else {
            EXPECT_TRUE(counted.empty()) << "an omitted report after a counted one\n" << c;
            marked.push_back(l);
        }
    }
    EXPECT_EQ(marked.size(), 2u) << c;
    EXPECT_GE(counted.size(), 3u) << c;
    EXPECT_LE(counted.size(), 5u) << c;
    // -ftcpinfo: the client's own TCP interval lines are marked the same way.
    int tcp_marked = 0, tcp_counted = 0;
    for (const std::string& l : zt::lines(c.out)) {
        if (l.rfind("zarvel-t: TCP ", 0) != 0 || l.find(" sec: ") == std::string::npos) continue;
        if (ends_with(l, " (omitted)")) {
            EXPECT_EQ(tcp_counted, 0) << c;
            ++tcp_marked;
        } else {
            ++tcp_counted;
        }
    }
    if (GetParam().tcp_lines) {
        EXPECT_EQ(tcp_marked, 2) << c;
        EXPECT_GE(tcp_counted, 3) << c;
    }
    EXPECT_NE(c.out.find("\nzarvel-t: omitted 1.00 sec\n"), std::string::npos) << c;
    EXPECT_NE(c.out.find("\nzarvel-r: omitted 1.00 sec\n"), std::string::npos) << c;
    EXPECT_EQ(c.out.find("Warning"), std::string::npos) << c;
    double tmb = 0, tsec = 0, rmb = 0, rsec = 0;
    ASSERT_TRUE(zt::result_line(c.out, "zarvel-t: ", &tmb, &tsec)) << c;
    ASSERT_TRUE(zt::result_line(c.out, "zarvel-r: ", &rmb, &rsec)) << c;
    EXPECT_GE(tsec, low) << c;
    EXPECT_LE(tsec, high) << c;
    EXPECT_GE(rsec, low) << c;
    EXPECT_LE(rsec, high) << c;
    // Each side cuts at its own edge, a few milliseconds apart.
    EXPECT_NEAR(rmb, tmb, 0.06 * tmb) << c;
    EXPECT_GT(tmb, 0) << c;
}

INSTANTIATE_TEST_SUITE_P(Rows, OmitTransmit,
                         ::testing::Values(Row{"one_process", {}, false},
                                           Row{"two_workers", {"-N", "2", "--workers", "2"}, false},
                                           Row{"tcpinfo", {"-ftcpinfo"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiving client marks its own reports in the parse form and its brief
// line counts the two seconds after the omitted one.
TEST(OmitReceive, OwnReportsCarryTheFieldAndTheBriefLineCountsTwoSeconds)
{
    zt::Result c = reports::run_against_oneshot({"-r", "--omit", "1", "-T", "3", "-i", "0.5", "-fparse"});
    std::vector<std::string> lines = reports::lines_before_blank(c.out);
    int omitted = 0, counted = 0;
    for (const std::string& l : lines) {
        if (ends_with(l, " omitted=1")) {
            ++omitted;
            EXPECT_EQ(counted, 0) << c;
        } else if (ends_with(l, " omitted=0")) {
            ++counted;
        } else {
            ADD_FAILURE() << "a report without the omit field: [" << l << "]\n" << c;
        }
    }
    EXPECT_EQ(omitted, 2) << c;
    EXPECT_GE(counted, 3) << c;
    double mb = 0, sec = 0, mbps = 0;
    int tx = 0, rx = 0;
    size_t at = c.out.find("\n\nmegabytes=");
    ASSERT_NE(at, std::string::npos) << c;
    ASSERT_EQ(std::sscanf(c.out.c_str() + at + 2, "megabytes=%lf real_seconds=%lf rate_Mbps=%lf tx_cpu=%d rx_cpu=%d",
                          &mb, &sec, &mbps, &tx, &rx), 5) << c;
    EXPECT_GE(sec, low) << c;
    EXPECT_LE(sec, high) << c;
    EXPECT_GT(mb, 0) << c;
    EXPECT_EQ(c.out.find("Warning"), std::string::npos) << c;
}

// Refused before anything is connected or bound.
TEST(OmitRefusals, CountsStdinTooLongAndServers)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--omit", "1", "-n", "100", "127.0.0.1"},
         "--omit needs a timed test: it cannot be used with a count of buffers (-n)\n"},
        {{"--omit", "1", "-T", "2", "-n", "100", "-r", "127.0.0.1"},
         "--omit needs a timed test: it cannot be used with a count of buffers (-n)\n"},
        {{"--omit", "3", "-T", "3", "127.0.0.1"}, "--omit 3.00 is not below the time limit of 3.00 seconds (-T)\n"},
        {{"--omit", "10", "127.0.0.1"}, "--omit 10.00 is not below the time limit of 10.00 seconds (-T)\n"},
        {{"--omit", "1", "-s", "127.0.0.1"},
         "--omit needs a timed test: it cannot be used with standard input as the data (-s)\n"},
        {{"--omit", "1", "-S"}, "--omit is a client option: a server omits the seconds each client asks for\n"},
        {{"--omit", "-1", "127.0.0.1"}, "invalid value for omit = -1.000000\n"},
        {{"--omit", "1s", "127.0.0.1"}, "invalid omit parameter = 1s\n"},
    };
    for (const Case& k : cases) {
        zt::Result r = zt::run(k.args, 10000, {.stdin_data = "x"});
        EXPECT_TRUE(r.exited && r.status == 1) << k.message << r;
        EXPECT_EQ(r.err, k.message) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

// A server that does not know the key gets it last, counts the whole test,
// and sends no omit line: the client says so once and still reports.
TEST(OmitOldServer, KeyIgnoredAndTheClientSaysSo)
{
    zt::FakeServer s;
    s.listen_data();
    zt::Proc c = zt::start(zt::client_args(s.ctl, s.data, {"--omit", "0.5", "-T", "1"}));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    s.send("HELO zarvel v5.5.5\n");
    std::string line = s.line();
    EXPECT_TRUE(ends_with(line, " , nodelay = 0 , omit = 0.500000\n")) << line;
    s.send("OK v5.5.5\n");
    EXPECT_GT(s.drain_data(), 0);
    s.finish();
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    const char* warning = "zarvel-t: Warning: the server did not omit the first 0.50 seconds (it does not know "
                          "--omit): its figures cover the whole test\n";
    size_t at = r.out.find(warning);
    EXPECT_NE(at, std::string::npos) << r;
    EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << r;
    zt::Brief b = zt::find_brief(r.out, "", [](const zt::Brief&) { return true; });
    EXPECT_TRUE(b.found) << r;
    EXPECT_DOUBLE_EQ(b.mb, 0.0038) << r;
}

}  // namespace
