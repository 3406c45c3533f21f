// -fjson over real runs: every line of standard output and standard error,
// the client's own and the server's relayed and collected lines, a route
// trace, a third party run, refusals and fatal errors, is one JSON object
// that Python's json module accepts without NaN or Infinity; and the
// figures of the objects agree with the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "json_lines.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

enum class Peer {
    oneshot,    // a -1 server on the case's ports
    oneshot6,   // the same on ::1
    none,       // nothing listens on the case's ports
    classic,    // a classic receiver with -fjson (its output is checked too)
    vanishing,  // a -1 server killed while the client receives
};

struct Case {
    const char* name;
    Peer peer;
    Args server;                      // besides -1 and the ports
    Args client;                      // besides -fjson, the ports and the host
    int status;                       // the client's exit status
    std::vector<std::string> types;   // object types the client must print
};

void PrintTo(const Case& k, std::ostream* os) { *os << k.name; }

void expect_valid(const zt::Result& r, const std::string& who)
{
    EXPECT_EQ(zt::json_faults({{who + ".out", r.out}, {who + ".err", r.err}}), "") << r;
}

class JsonRuns : public ::testing::TestWithParam<Case> {};

TEST_P(JsonRuns, EveryLineIsOneObject)
{
    const Case& k = GetParam();
    int p = zt::port_block(4);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    bool v6 = k.peer == Peer::oneshot6;
    zt::Proc peer;
    if (k.peer == Peer::oneshot || k.peer == Peer::oneshot6 || k.peer == Peer::vanishing) {
        Args sargs = {"-1", "-P", P, "-p", d};
        if (v6) sargs.insert(sargs.begin(), "-6");
        sargs.insert(sargs.end(), k.server.begin(), k.server.end());
        peer = zt::start(sargs);
        ASSERT_TRUE(zt::wait_listen(p, 5000, v6)) << zt::stop(peer);
    } else if (k.peer == Peer::classic) {
        peer = zt::start({"-fjson", "-r", "-P", P, "-p", d});
        ASSERT_TRUE(zt::wait_listen(p + 1, 5000)) << zt::stop(peer);
    }
    Args args = {"-fjson", "-P", P, "-p", d};
    if (v6) args.insert(args.begin(), "-6");
    args.insert(args.end(), k.client.begin(), k.client.end());
    args.push_back(v6 ? "::1" : "127.0.0.1");
    zt::Proc client = zt::start(args);
    if (k.peer == Peer::vanishing) {
        ASSERT_TRUE(zt::wait_established(p + 1, 5000) || zt::wait_established(p, 100));
        usleep(300000);
        zt::stop(peer);
    }
    zt::Result c = zt::wait(client, 30000);
    EXPECT_TRUE(c.exited) << c;
    EXPECT_EQ(c.status, k.status) << c;
    expect_valid(c, "client");
    for (const std::string& t : k.types)
        EXPECT_FALSE(zt::json_objects(c.out + c.err, t).empty()) << "no " << t << " object\n" << c;
    if (k.peer == Peer::classic) {
        zt::Result rx = zt::wait(peer, 10000);
        EXPECT_TRUE(rx.exited && rx.status == 0) << rx;
        expect_valid(rx, "receiver");
        EXPECT_FALSE(zt::json_objects(rx.out, "brief").empty()) << rx;
    } else if (k.peer != Peer::none && k.peer != Peer::vanishing) {
        zt::Result s = zt::wait(peer, 10000);
        // The server's own output stays text: it is the client's to convert.
        EXPECT_EQ(s.out.find("\"schema\""), std::string::npos) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, JsonRuns,
    ::testing::Values(
        Case{"tcp_transmit_three_streams", Peer::oneshot, {}, {"-T", "1", "-N", "3", "-i", "0.2"}, 0,
             {"interval", "brief"}},
        Case{"tcp_receive_verbose_ident", Peer::oneshot, {}, {"-r", "-T", "1", "-i", "0.2", "-vv", "-I", "lab 1"}, 0,
             {"interval", "result", "cpu", "io", "rusage", "header", "connect", "window", "notice"}},
        Case{"tcp_transmit_verbose", Peer::oneshot, {}, {"-T", "1", "-i", "0.2", "-v"}, 0,
             {"interval", "result", "io", "rusage"}},
        Case{"udp_transmit", Peer::oneshot, {}, {"-u", "-R", "5m", "-T", "1", "-i", "0.2", "-v"}, 0,
             {"interval", "result", "drops"}},
        Case{"udp_receive_totals", Peer::oneshot, {},
             {"-r", "-u", "-R", "5m", "-T", "1", "-i", "0.2", "-frunningtotal", "-fxmitstats"}, 0,
             {"interval", "brief"}},
        Case{"ipv6", Peer::oneshot6, {}, {"-T", "1", "-i", "0.2", "-vv"}, 0, {"interval", "result"}},
        Case{"classic", Peer::classic, {}, {"-T", "1", "-v"}, 0, {"info", "result"}},
        Case{"refused_request", Peer::oneshot, {"--max-time", "1"}, {"-T", "3"}, 1, {"notice"}},
        Case{"fatal_connect", Peer::none, {}, {"-r"}, 1, {"error"}},
        Case{"option_error", Peer::none, {}, {"-l", "0"}, 1, {"error"}},
        Case{"server_vanishes", Peer::vanishing, {"--nofork"}, {"-r", "-T", "3", "-i", "0.2"}, 1, {"interval"}},
        Case{"reports_every_millisecond", Peer::oneshot, {}, {"-r", "-T", "2", "-i", "0.001"}, 0,
             {"interval", "brief"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRuns, MillisecondReportsAreWholeObjects)
{
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc srv = zt::start({"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run({"-fjson", "-P", P, "-p", d, "-r", "-T", "2", "-i", "0.001", "127.0.0.1"}, 30000);
    zt::wait(srv, 10000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    std::vector<std::string> reports = zt::json_objects(c.out, "interval");
    // About 2000 at 1 ms; a loaded machine delivers fewer signals.
    EXPECT_GT(reports.size(), 200u);
    double sum = 0;
    for (const std::string& o : reports) sum += zt::json_number(o, "megabytes");
    std::vector<std::string> brief = zt::json_objects(c.out, "brief");
    ASSERT_EQ(brief.size(), 1u) << c.out.substr(0, 2000);
    double mb = zt::json_number(brief[0], "megabytes");
    // The reports cover the transfer up to the last tick; each is rounded to 4 decimals.
    EXPECT_LE(sum, mb + 0.00005 * static_cast<double>(reports.size()) + 0.0001);
    EXPECT_GT(sum, mb * 0.5);
}

TEST(JsonRuns, BriefMegabytesAreTheReceiversCount)
{
    // A client transmitter's brief object carries the server's (receiver's)
    // megabytes, which its collected result object shows too.
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc srv = zt::start({"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run({"-fjson", "-P", P, "-p", d, "-b-1", "-n", "1000", "-l", "4k", "127.0.0.1"});
    zt::wait(srv, 10000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    expect_valid(c, "client");
    std::vector<std::string> brief = zt::json_objects(c.out, "brief");
    ASSERT_EQ(brief.size(), 1u) << c;
    EXPECT_DOUBLE_EQ(zt::json_number(brief[0], "megabytes"), 3.9062) << c;  // 1000 x 4 KB
    std::vector<std::string> results = zt::json_objects(c.out, "result");
    ASSERT_EQ(results.size(), 2u) << c;
    EXPECT_NE(results[1].find("\"role\":\"r\",\"server\":true"), std::string::npos) << c;
    EXPECT_DOUBLE_EQ(zt::json_number(results[1], "megabytes"), 3.9062) << c;
}

// A route tracer that writes straight to its standard output, on both sides.
struct Tracer {
    std::string dir;
    Tracer()
    {
        char t[] = "/tmp/zt-tracer-XXXXXX";
        dir = mkdtemp(t);
        std::string path = dir + "/traceroute";
        std::ofstream(path) << "#!/bin/sh\necho \"hop 1 $1 \\\"quoted\\\" \\\\ back\"\nprintf 'bytes \\377\\t\\001\\n'\n";
        chmod(path.c_str(), 0755);
    }
    ~Tracer()
    {
        unlink((dir + "/traceroute").c_str());
        rmdir(dir.c_str());
    }
    std::string path_env() const { return "PATH=" + dir + ":/usr/bin:/bin"; }
};

TEST(JsonRuns, RouteTraceLinesAreTextObjects)
{
    Tracer tracer;
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc srv = zt::start({"-1", "-P", P, "-p", d}, {.env = {tracer.path_env()}});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run({"-fjson", "-P", P, "-p", d, "-xt", "127.0.0.1"}, 20000, {.env = {tracer.path_env()}});
    zt::wait(srv, 10000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    expect_valid(c, "client");
    std::vector<std::string> text = zt::json_objects(c.out, "text");
    ASSERT_EQ(text.size(), 4u) << c;  // two lines of the local trace, two of the server's
    EXPECT_EQ(zt::json_string(text[0], "text"), "hop 1 127.0.0.1 \\\"quoted\\\" \\\\ back") << c;
    // A byte that is not UTF-8 and control characters come escaped.
    EXPECT_EQ(zt::json_string(text[1], "text"), "bytes \\u00ff\\t\\u0001") << c;
    EXPECT_NE(text[2].find("\"server\":true"), std::string::npos) << c;
}

TEST(JsonRuns, ThirdPartyRunLines)
{
    // Server A's run of this program finds nothing on the third host's
    // port 5000 (inside the test's namespace) and says so in text lines.
    zt::Netns ns;
    std::string path = "PATH=" + zt::zarvel_bin_dir() + ":/usr/bin:/bin";
    zt::Proc a = ns.start({"-S", "--nofork", "-P", "5100"}, {.env = {path}});
    ASSERT_TRUE(ns.wait_listen(5100, 5000));
    zt::Result c = ns.zarvel({"-fjson", "-P", "5100", "-I", "x", "127.0.0.1", "127.0.0.2"}, 20000);
    zt::stop(a);
    EXPECT_TRUE(c.exited && c.status == 1) << c;  // the run failed on the server, as without -fjson
    expect_valid(c, "client");
    std::vector<std::string> text = zt::json_objects(c.out, "text");
    ASSERT_FALSE(text.empty()) << c;
    EXPECT_EQ(zt::json_string(text[0], "text"), "3rd party connect failed: Connection refused") << c;
    EXPECT_EQ(zt::json_string(text[0], "ident"), "x") << c;
}

TEST(JsonRuns, WithoutTheKeywordNothingChanges)
{
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc srv = zt::start({"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run({"-P", P, "-p", d, "-n", "100", "127.0.0.1"});
    zt::wait(srv, 10000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_EQ(c.out.find('{'), std::string::npos) << c;
    EXPECT_NE(c.out.find(" MB / "), std::string::npos) << c;
}

}  // namespace
