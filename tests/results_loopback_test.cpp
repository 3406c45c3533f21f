// Results of a client against a real one-shot server on loopback: the brief
// line built from the server's figures, the verbose and parse forms of both
// sides, the server's lines with the identifier inserted, the CPU line with
// -vv and the server's warnings shown at once in brief mode.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

struct Pair {
    zt::Result client;
    zt::Result server;
    string data_port;
};

// A one-shot server and a client on their own ports; the host goes last.
Pair run_pair(vector<string> client_args)
{
    int p = zt::port_block(2);
    string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc server = zt::start({"-1", "-P", P, "-p", d});
    Pair r;
    r.data_port = d;
    if (!zt::wait_listen(p, 5000)) {
        ADD_FAILURE() << "server did not listen: " << zt::stop(server);
        return r;
    }
    vector<string> args = {"-P", P, "-p", d};
    args.insert(args.end(), client_args.begin(), client_args.end());
    args.push_back("127.0.0.1");
    r.client = zt::run(args, 30000);
    r.server = zt::wait(server, 10000);
    EXPECT_TRUE(r.client.exited && r.client.status == 0) << r.client;
    EXPECT_TRUE(r.server.exited && r.server.status == 0) << r.server;
    return r;
}

// Every line of out matches the pattern in the same place, no more, no less.
void expect_lines(const string& out, const vector<string>& patterns)
{
    vector<string> lines = zt::lines(out);
    EXPECT_EQ(lines.size(), patterns.size()) << out;
    for (size_t i = 0; i < lines.size() && i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i + 1 << ": \"" << lines[i] << "\"\n  pattern: " << patterns[i];
}

const string mb_re = R"((\d+\.\d{4}))";
const string sec_re = R"((\d+\.\d{2}))";
const string num_re = R"(\d+)";

string result_plain(const string& tag)
{
    return tag + " " + mb_re + " MB in " + sec_re + " real seconds = " + sec_re + " KB/sec = " + mb_re +
           " Mbps";
}
string io_plain(const string& tag)
{
    return tag + R"( \d+ I/O calls, msec/call = \d+\.\d{2}, calls/sec = \d+\.\d{2})";
}
string stats_plain(const string& tag)
{
    return tag +
           R"( \d+\.\duser \d+\.\dsys \d+:\d{2}real (\d+)% \d+i\+\d+d \d+maxrss \d+\+\d+pf \d+\+\d+csw)";
}
string cpu_plain(const string& tag)
{
    return tag + " " + mb_re + R"( MB in \d+\.\d{2} CPU seconds = \d+\.\d{2} KB/cpu sec)";
}
string result_parse(const string& tag)
{
    return tag + " megabytes=" + mb_re + " real_seconds=" + sec_re + " rate_KBps=" + sec_re +
           " rate_Mbps=" + mb_re;
}
string stats_parse(const string& tag)
{
    return tag +
           R"( stats=cpu user=\d+\.\d system=\d+\.\d elapsed=\d+:\d{2} cpu=(\d+)% memory=\d+i\+\d+d-\d+maxrss io=\d+\+\d+pf swaps=\d+\+\d+csw)";
}
const string window_plain = R"( send window size = \d+, receive window size = \d+)";
const string brief_plain =
    R"( *(\d+\.\d{4}) MB / +(\d+\.\d{2}) sec = +(\d+\.\d{4}) Mbps (\d+) %TX (\d+) %RX)";

// The figures of the client's plain brief line (zt::find_brief) as the
// line prints them: megabytes, seconds, Mbps, %TX, %RX from index 1 on.
vector<string> brief_figures(const string& out)
{
    zt::Brief b = zt::find_brief(out, "", [](const zt::Brief& x) {
        return x.tx >= 0 && x.rx >= 0 && !x.drops && !x.has_loss;
    });
    if (!b.found) {
        ADD_FAILURE() << "no brief line in:\n" << out;
        return vector<string>(6, "");
    }
    char mb[64], sec[64], mbps[64];
    snprintf(mb, sizeof mb, "%.4f", b.mb);
    snprintf(sec, sizeof sec, "%.2f", b.sec);
    snprintf(mbps, sizeof mbps, "%.4f", b.mbps);
    return {"", mb, sec, mbps, std::to_string(b.tx), std::to_string(b.rx)};
}

// The capture groups of the first line of out that matches pattern.
vector<string> find(const string& out, const string& pattern)
{
    std::regex re(pattern);
    for (const string& line : zt::lines(out)) {
        std::smatch m;
        if (std::regex_match(line, m, re)) return vector<string>(m.begin(), m.end());
    }
    ADD_FAILURE() << "no line matches " << pattern << " in:\n" << out;
    return vector<string>(8, "");
}

TEST(ClientResults, BriefLineTakesTheServersFigures)
{
    Pair r = run_pair({"-T", "1"});
    expect_lines(r.client.out, {brief_plain});
    EXPECT_EQ(r.client.err, "");
    vector<string> b = brief_figures(r.client.out);
    EXPECT_GT(std::stod(b[1]), 0.0);
    EXPECT_GE(std::stod(b[2]), 0.9);
    EXPECT_LE(std::stod(b[2]), 2.0);
}

// -b-1 shows both: the client's verbose lines, the brief line and the
// server's collected lines, so the brief figures can be compared with the
// server's own.
TEST(ClientResults, BriefFiguresMatchTheServersLines)
{
    for (bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "client receives" : "client transmits");
        vector<string> args = {"-T", "1", "-b-1"};
        if (receive) args.push_back("-r");
        Pair r = run_pair(args);
        const string me = receive ? "zarvel-r:" : "zarvel-t:";
        const string srv = receive ? "zarvel-t:" : "zarvel-r:";
        vector<string> brief = brief_figures(r.client.out);
        vector<string> own = find(r.client.out, result_plain(me));
        vector<string> own_stats = find(r.client.out, stats_plain(me));
        vector<string> theirs = find(r.client.out, result_plain(srv));
        vector<string> their_stats = find(r.client.out, stats_plain(srv));
        // TCP delivers every byte the transmitter counted.
        EXPECT_EQ(own[1], theirs[1]);
        const vector<string>& rx = receive ? own : theirs;
        EXPECT_EQ(brief[1], rx[1]);  // megabytes
        EXPECT_EQ(brief[2], rx[2]);  // seconds
        EXPECT_EQ(brief[3], rx[4]);  // Mbps
        EXPECT_EQ(brief[4], receive ? their_stats[1] : own_stats[1]);  // %TX
        EXPECT_EQ(brief[5], receive ? own_stats[1] : their_stats[1]);  // %RX

        // Own verbose lines, a blank line, the brief line, a blank line,
        // then the server's collection.
        vector<string> lines = zt::lines(r.client.out);
        size_t at = 0;
        while (at < lines.size() && !zt::parse_brief(lines[at]).found) ++at;
        ASSERT_GE(at, 1u);
        ASSERT_LT(at + 2, lines.size());
        EXPECT_EQ(lines[at - 1], "");
        EXPECT_EQ(lines[at + 1], "");
        EXPECT_TRUE(std::regex_match(lines[at + 2], std::regex(srv + R"( v5\.5\.5: socket)")))
            << lines[at + 2];
    }
}

TEST(ClientResults, VerboseShowsBothSidesWithIdentifier)
{
    Pair r = run_pair({"-T", "1", "-v", "-I", "lab1"});
    const string t = "zarvel-t-lab1:", s = "zarvel-r-lab1:", d = r.data_port;
    expect_lines(r.client.out, {
                                   t + R"( v5\.5\.5: socket)",
                                   t + " buflen=65536, nstream=1, port=" + d + R"( tcp -> 127\.0\.0\.1)",
                                   t + R"( time limit = 1\.00 second)",
                                   t + R"( connect to 127\.0\.0\.1( with mss=\d+)?)",
                                   t + window_plain,
                                   result_plain(t),
                                   io_plain(t),
                                   stats_plain(t),
                                   "",
                                   s + R"( v5\.5\.5: socket)",
                                   s + " buflen=65536, nstream=1, port=" + d + " tcp",
                                   s + R"( accept from 127\.0\.0\.1)",
                                   s + window_plain,
                                   result_plain(s),  // no CPU line without -vv
                                   io_plain(s),
                                   stats_plain(s),
                               });
    EXPECT_EQ(r.client.err, "");
}

TEST(ClientResults, VeryVerboseKeepsTheServersCpuLine)
{
    Pair r = run_pair({"-T", "1", "-vv", "-r"});
    const string t = "zarvel-t:", s = "zarvel-r:", d = r.data_port;
    expect_lines(r.client.out, {
                                   s + R"( v5\.5\.5: socket)",
                                   s + " buflen=65536, nstream=1, port=" + d + " tcp",
                                   s + R"( accept from 127\.0\.0\.1( with mss=\d+)?)",
                                   s + window_plain,
                                   result_plain(s),
                                   cpu_plain(s),
                                   io_plain(s),
                                   stats_plain(s),
                                   "",
                                   t + R"( v5\.5\.5: socket)",
                                   t + " buflen=65536, nstream=1, port=" + d + R"( tcp -> 127\.0\.0\.1)",
                                   t + R"( time limit = 1\.00 second)",
                                   t + R"( connect to 127\.0\.0\.1( with mss=\d+)?)",
                                   t + window_plain,
                                   result_plain(t),
                                   cpu_plain(t),
                                   io_plain(t),
                                   stats_plain(t),
                               });
}

TEST(ClientResults, ParseFormOnBothSides)
{
    Pair r = run_pair({"-T", "1", "-b-1", "-fparse", "-I", "p"});
    const string t = "zarvel-t-p:", s = "zarvel-r-p:", d = r.data_port;
    const string brief_parse = "p: megabytes=" + mb_re + " real_seconds=" + sec_re + " rate_Mbps=" + mb_re +
                               R"( tx_cpu=(\d+) rx_cpu=(\d+))";
    expect_lines(r.client.out, {
                                   t + R"( v5\.5\.5: socket)",
                                   t + " buflen=65536 nstream=1 port=" + d + R"( mode=tcp host=127\.0\.0\.1)",
                                   t + R"( time_limit=1\.00)",
                                   t + R"( connect=127\.0\.0\.1( mss=\d+)?)",
                                   t + R"( send_window_size=\d+ receive_window_size=\d+)",
                                   result_parse(t),
                                   t + R"( io_calls=\d+ msec_per_call=\d+\.\d{2} calls_per_sec=\d+\.\d{2})",
                                   stats_parse(t),
                                   "",
                                   brief_parse,
                                   "",
                                   s + R"( v5\.5\.5: socket)",
                                   s + " buflen=65536 nstream=1 port=" + d + " mode=tcp",
                                   s + R"( accept=127\.0\.0\.1)",
                                   s + R"( send_window_size=\d+ receive_window_size=\d+)",
                                   result_parse(s),
                                   // the parse CPU line has no "KB/cpu": kept without -vv
                                   s + " megabytes=" + mb_re + R"( cpu_seconds=\d+\.\d{2} KB_per_cpu_second=\d+\.\d{2})",
                                   s + R"( io_calls=\d+ msec_per_call=\d+\.\d{2} calls_per_sec=\d+\.\d{2})",
                                   stats_parse(s),
                               });
    vector<string> b = find(r.client.out, brief_parse);
    vector<string> theirs = find(r.client.out, result_parse(s));
    vector<string> own_stats = find(r.client.out, stats_parse(t));
    vector<string> their_stats = find(r.client.out, stats_parse(s));
    EXPECT_EQ(b[1], theirs[1]);
    EXPECT_EQ(b[2], theirs[2]);
    EXPECT_EQ(b[3], theirs[4]);
    EXPECT_EQ(b[4], own_stats[1]);
    EXPECT_EQ(b[5], their_stats[1]);
}

// In brief mode a server warning (here its receive window falls short of
// the -ws request) is shown at once, with the identifier, before the line.
TEST(ClientResults, BriefShowsTheServersWarnings)
{
    int cap = static_cast<int>(zt::sysctl_number("net/core/rmem_max"));
    ASSERT_GT(cap, 0);
    long long kb = static_cast<long long>(cap) * 3 / 1024;  // -ws counts in KB
    string req = std::to_string(kb * 1024);
    Pair r = run_pair({"-T", "1", "-ws" + std::to_string(kb), "-I", "lab"});
    expect_lines(r.client.out,
                 {R"(zarvel-r-lab: Warning: receive window size \d+ < requested window size )" + req,
                  "lab: " + brief_plain});
}

}  // namespace

// Results that cannot be written are a failure: standard output on a full
// device, a pipe whose reader has gone, or closed at start (its descriptor
// must not become the control socket either).
TEST(ClientResults, UnwritableResultsExitOne)
{
    zt::RealServer server;
    ASSERT_TRUE(zt::wait_listen(server.ctl, 5000));
    vector<string> args = server.client({"-T", "0.3", "127.0.0.1"});

    zt::Result full = zt::run(args, 15000, {.stdout_path = "/dev/full"});
    EXPECT_TRUE(full.exited && full.status == 1) << full;
    EXPECT_NE(full.err.find("Error: write of the results: "), string::npos) << full;

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    zt::Result gone = zt::run(args, 15000, {.fds = {{1, ends[1]}}});
    close(ends[1]);
    EXPECT_TRUE(gone.exited && gone.status == 1) << gone;
    EXPECT_NE(gone.err.find("Error: write of the results: "), string::npos) << gone;

    string cmd = "exec '" + string(zt::zarvel_bin()) + "'";
    for (const string& a : args) cmd += " " + a;
    zt::Result closed = zt::run_cmd({"sh", "-c", cmd + " >&-"}, 15000);
    EXPECT_TRUE(closed.exited && closed.status == 1) << closed;
    EXPECT_NE(closed.err.find("Error: write of the results: "), string::npos) << closed;

    // The server saw three whole tests and serves a fourth.
    zt::Result good = zt::run(args, 15000);
    EXPECT_TRUE(good.exited && good.status == 0) << good;
    zt::stop(server.proc, SIGINT);
}
