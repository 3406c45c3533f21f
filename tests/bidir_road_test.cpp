// --bidir against real servers: both directions' brief lines, each
// direction's bytes against its receiver's count, labelled interval
// reports, the two transfers overlapping in time, one direction's failure
// ending the other, an interrupt ending both, and the refusals.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brief_line.h"
#include "json_lines.h"
#include "server_peers.h"

namespace {

using peers::Server;
using peers::Variant;

bool starts_with(const std::string& s, const std::string& head)
{
    return s.compare(0, head.size(), head) == 0;
}

// Megabytes (or the real seconds) of the verbose result line
// "<label>: zarvel-<role>: X MB in Y real seconds ..." of the client (own)
// or its server (relayed); -1 when there is none.
double result_figure(const std::string& out, const std::string& label, char role, bool seconds)
{
    double mb = 0, sec = 0;
    if (!zt::result_line(out, label + ": zarvel-" + role + ": ", &mb, &sec)) return -1;
    return seconds ? sec : mb;
}

double result_mb(const std::string& out, const std::string& label, char role)
{
    return result_figure(out, label, role, false);
}

// Labelled interval reports: "<label>: " and a report line (no CPU part).
int interval_count(const std::string& out, const std::string& label)
{
    int n = 0;
    for (const std::string& line : zt::lines_with(out, label + ": ")) {
        double mb = 0, sec = 0, mbps = 0;
        char mbps_word[8] = {};
        const char* rest = line.c_str() + label.size() + 2;
        if (std::sscanf(rest, "%lf MB / %lf sec = %lf %7s", &mb, &sec, &mbps, mbps_word) == 4 &&
            std::strcmp(mbps_word, "Mbps") == 0 && line.find("%TX") == std::string::npos)
            ++n;
    }
    return n;
}

struct Case {
    const char* name;
    bool udp;
    bool interval;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr Case bidir_cases[] = {
    {"tcp", false, false},
    {"tcp_interval", false, true},
    {"udp", true, false},
    {"udp_interval", true, true},
};

class BidirRun : public ::testing::TestWithParam<Case> {};

// Every line of the run is labelled (-b-1: the brief and the verbose
// lines); each direction's sender moved what its
// receiver counted (UDP: plus the datagrams the receiver counts as lost).
TEST_P(BidirRun, BothDirectionsAgainstAForkingServer)
{
    const Case& k = GetParam();
    int p = zt::port_block(3);
    // Sleeping pacing: neither rate-limited UDP transmitter spins a core.
    Server s(Variant::forking, p, {"--pacing", "sleep"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::vector<std::string> extra = {"--bidir", "-b-1", "-T", "1"};
    if (k.udp) extra.insert(extra.end(), {"-u", "-R", "10m", "--pacing", "sleep"});
    if (k.interval) extra.insert(extra.end(), {"-i", "0.25"});
    zt::Result r = zt::run(zt::client_args(p, p + 1, extra), 30000);
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    for (const std::string& line : zt::lines(r.out))
        EXPECT_TRUE(line.empty() || starts_with(line, "tx: ") || starts_with(line, "rx: "))
            << line << "\n" << r;
    EXPECT_EQ(r.err, "");

    for (const char* label : {"tx", "rx"}) {
        std::string l = label;
        peers::Brief b;
        ASSERT_TRUE(peers::find_brief(r.out, k.udp, b, l + ": ")) << l << "\n" << r;
        EXPECT_GT(b.mb, 0.0) << r;
        // Under either label the transmitter's lines are zarvel-t, the
        // receiver's zarvel-r: the client's own and its server's.
        double sent = result_mb(r.out, l, 't');
        double got = result_mb(r.out, l, 'r');
        ASSERT_GT(sent, 0.0) << l << "\n" << r;
        double lost = k.udp ? static_cast<double>(b.drop) * 8192 / 1048576 : 0.0;
        EXPECT_NEAR(got + lost, sent, 0.00011) << l << "\n" << r;
        EXPECT_NEAR(b.mb, got, 0.00006) << l << "\n" << r;
        // -T 1 -i 0.25: about four reports each.
        if (k.interval)
            EXPECT_GE(interval_count(r.out, l), 2) << l << "\n" << r;
        else
            EXPECT_EQ(interval_count(r.out, l), 0) << l << "\n" << r;
    }
    // The receiving test used the next data port.
    EXPECT_NE(r.out.find("rx: zarvel-r: buflen="), std::string::npos) << r;
    EXPECT_NE(r.out.find("port=" + std::to_string(p + 2)), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BidirRun, ::testing::ValuesIn(bidir_cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class BidirJson : public ::testing::TestWithParam<bool> {};

// The reports of both directions interleave: each direction's first report
// comes before the other's last, and the first reports are close together.
TEST_P(BidirJson, DirectionsOverlapInTime)
{
    bool udp = GetParam();
    int p = zt::port_block(3);
    Server s(Variant::forking, p, {"--pacing", "sleep"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::vector<std::string> extra = {"--bidir", "-fjson", "-T", "1", "-i", "0.2"};
    if (udp) extra.insert(extra.end(), {"-u", "-R", "10m", "--pacing", "sleep"});
    zt::Result r = zt::run(zt::client_args(p, p + 1, extra), 30000);
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(zt::json_faults({{"stdout", r.out}, {"stderr", r.err}}), "") << r;

    double first[2] = {NAN, NAN};
    double last[2] = {NAN, NAN};
    int briefs[2] = {0, 0};
    for (const std::string& o : zt::lines(r.out)) {
        std::string d = zt::json_string(o, "direction");
        ASSERT_TRUE(d == "tx" || d == "rx") << o;
        int k = d == "tx" ? 0 : 1;
        std::string type = zt::json_string(o, "type");
        if (type == "brief") ++briefs[k];
        if (type != "interval") continue;
        double t = zt::json_number(o, "time");
        if (std::isnan(first[k])) first[k] = t;
        last[k] = t;
    }
    EXPECT_EQ(briefs[0], 1) << r;
    EXPECT_EQ(briefs[1], 1) << r;
    ASSERT_FALSE(std::isnan(first[0]) || std::isnan(first[1])) << r;
    EXPECT_LT(first[0], last[1]) << r;
    EXPECT_LT(first[1], last[0]) << r;
    EXPECT_LT(std::fabs(first[0] - first[1]), 0.2) << r;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BidirJson, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "udp" : "tcp"; });

class BidirOneAtATime : public ::testing::TestWithParam<Variant> {};

// A server that serves one test at a time refuses the second control
// connection: the client fails at once, never in classic mode.
TEST_P(BidirOneAtATime, FailsClearly)
{
    int p = zt::port_block(3);
    Server s(GetParam(), p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    auto t0 = peers::Clock::now();
    zt::Result r = zt::run(zt::client_args(p, p + 1, {"--bidir", "-T", "10"}), 30000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_LT(peers::seconds_since(t0), 8.0) << r;
    EXPECT_NE(r.err.find("zarvel-t: v5.5.5: Error: --bidir: the "), std::string::npos) << r;
    EXPECT_NE(r.err.find("test failed before it began (exit status 1)"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("classic"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("%TX"), std::string::npos) << r;
    EXPECT_TRUE(peers::alive(s.pid));
}

INSTANTIATE_TEST_SUITE_P(Servers, BidirOneAtATime,
                         ::testing::Values(Variant::single_threaded, Variant::nofork),
                         [](const ::testing::TestParamInfo<Variant>& i) {
                             return std::string(peers::variant_name(i.param));
                         });

// -s: the transmitting test sends standard input, the receiving test
// writes what it receives to standard output; every line goes to standard
// error, labelled.
TEST(Bidir, StandardInputAndOutput)
{
    int p = zt::port_block(3);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::string input(3 * 1048576, 'x');
    std::string out_path = "/tmp/zarvel-bidir-test-" + std::to_string(getpid()) + "-out";
    zt::Result r = zt::run(zt::client_args(p, p + 1, {"--bidir", "-s", "-b-1", "-T", "1"}), 30000,
                           {.stdin_data = input, .stdout_path = out_path});
    std::string data = zt::read_file(out_path);
    unlink(out_path.c_str());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    for (const std::string& line : zt::lines(r.err))
        EXPECT_TRUE(line.empty() || starts_with(line, "tx: ") || starts_with(line, "rx: ")) << line;
    // The tx test's server counted standard input, no more.
    EXPECT_EQ(result_mb(r.err, "tx", 'r'), 3.0) << r;
    // The rx test's data, the server's pattern, are standard output.
    double got = result_mb(r.err, "rx", 'r');
    ASSERT_GT(got, 0.0) << r;
    EXPECT_NEAR(static_cast<double>(data.size()) / 1048576, got, 0.00006) << r;
    EXPECT_EQ(data.compare(0, 10, " !\"#$%&'()"), 0);
}

// Both data connections are up: the tx test's on the server's port p+1, the
// rx test's on the client's port p+2.
bool both_transferring(int p)
{
    return zt::wait_established(p + 1, 5000) && zt::wait_established(p + 2, 5000);
}

// A direction that dies during the transfer makes the run fail and ends
// the other, which still prints what it moved.
TEST(Bidir, FailureOfOneEndsTheOther)
{
    int p = zt::port_block(3);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"--bidir", "-T", "10"}));
    ASSERT_TRUE(both_transferring(p));
    std::vector<pid_t> kids = zt::children_of(c.pid);
    ASSERT_EQ(kids.size(), 2u);
    auto t0 = peers::Clock::now();
    kill(kids[0], SIGKILL);
    zt::Result r = zt::wait(c, 15000);
    EXPECT_LT(peers::seconds_since(t0), 6.0) << r;
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    bool tx_died = r.err.find("Error: --bidir: the tx test failed (signal 9), the rx test was ended\n") !=
                   std::string::npos;
    bool rx_died = r.err.find("Error: --bidir: the rx test failed (signal 9), the tx test was ended\n") !=
                   std::string::npos;
    ASSERT_TRUE(tx_died != rx_died) << r;
    std::string other = tx_died ? "rx: " : "tx: ";
    peers::Brief b;
    EXPECT_TRUE(peers::find_brief(r.out, false, b, other)) << r;
    EXPECT_NE(r.out.find(other + "*** transfer interrupted ***"), std::string::npos) << r;
}

// SIGINT to the client reaches both directions once: both stop, both print.
TEST(Bidir, InterruptEndsBoth)
{
    int p = zt::port_block(3);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"--bidir", "-T", "10"}));
    ASSERT_TRUE(both_transferring(p));
    auto t0 = peers::Clock::now();
    kill(c.pid, SIGINT);
    zt::Result r = zt::wait(c, 15000);
    EXPECT_LT(peers::seconds_since(t0), 6.0) << r;
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    for (const char* label : {"tx: ", "rx: "}) {
        peers::Brief b;
        EXPECT_TRUE(peers::find_brief(r.out, false, b, label)) << label << r;
        EXPECT_NE(r.out.find(std::string(label) + "*** transfer interrupted ***"), std::string::npos) << r;
    }
}

// A forking server on ports 5000/5001 in ns, whose input hook applies rule
// (the rx test's data port is 5002).
void server_behind_rule(zt::Netns& ns, const std::string& rule)
{
    std::string rules = "table inet zt_rule {\n chain in {\n  type filter hook input priority 0; policy accept;\n  " +
                        rule + "\n }\n}\n";
    zt::Result nft = ns.run({"nft", "-f", "-"}, 5000, {.stdin_data = rules});
    ASSERT_TRUE(nft.exited && nft.status == 0) << nft;
    pid_t server = peers::start_daemon({"-S", "-P", "5000", "-p", "5001"}, {.netns = ns.name});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(ns.wait_listen(5000, 5000));
}

// The rx test never gets its data connection (the server's SYNs to the
// client's port are dropped): the tx test, set up and waiting, is not left
// waiting for ever; both end 10 seconds after the first was set up.
TEST(Bidir, SecondDirectionThatIsNotSetUpEndsBoth)
{
    zt::Netns ns;
    ASSERT_NO_FATAL_FAILURE(server_behind_rule(ns, "tcp dport 5002 drop"));
    auto t0 = peers::Clock::now();
    zt::Result r = ns.zarvel({"--bidir", "-P", "5000", "-p", "5001", "-T", "1", "127.0.0.1"}, 30000);
    double took = peers::seconds_since(t0);
    EXPECT_GT(took, 9.5) << r;
    EXPECT_LT(took, 16.0) << r;
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find("zarvel-t: v5.5.5: Error: --bidir: the rx test was not set up within 10 seconds "
                         "of the tx test; both were ended\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.out.find("%TX"), std::string::npos) << r;
}

// The rx test's data connection comes a second late (its first SYN is
// dropped, TCP sends it again after a second). The tx test waits for it
// before it connects, so its server, whose clock starts at the accept,
// counts none of that wait as transfer time.
TEST(Bidir, WaitForTheOtherDirectionIsNotTransferTime)
{
    zt::Netns ns;
    ASSERT_NO_FATAL_FAILURE(server_behind_rule(ns, "tcp dport 5002 tcp flags syn quota until 100 bytes drop"));
    zt::Result r = ns.zarvel({"--bidir", "-v", "-P", "5000", "-p", "5001", "-T", "1", "127.0.0.1"}, 30000);
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    double sent = result_figure(r.out, "tx", 't', true);
    double counted = result_figure(r.out, "tx", 'r', true);
    ASSERT_GT(sent, 0) << r;
    ASSERT_GT(counted, 0) << r;
    // A second of waiting would show as 2 seconds at the server.
    EXPECT_LT(counted, sent + 0.5) << r;
}

// An interrupt typed at a terminal reaches the whole foreground process
// group; the supervisor does not pass it on again, so each direction gets
// it once and prints what it moved (twice would end it at once).
TEST(Bidir, TerminalInterruptReachesEachDirectionOnce)
{
    int p = zt::port_block(3);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    // script runs the command through $SHELL or /bin/sh on a terminal of its
    // own and types what it reads. exec leaves no shell in the foreground
    // group: dash would stay as the parent and die of the interrupt itself.
    std::string cmd = "exec " + std::string(zt::zarvel_bin()) + " --bidir -T 10 -P " + std::to_string(p) +
                      " -p " + std::to_string(p + 1) + " 127.0.0.1";
    zt::Proc term = zt::start_cmd({"script", "-qfec", cmd, "/dev/null"}, {.stdin_fd = keys[0]});
    close(keys[0]);
    bool up = both_transferring(p);
    ASSERT_TRUE(zt::write_all(keys[1], "\003"));
    zt::Result r = zt::wait(term, 15000);
    close(keys[1]);
    ASSERT_TRUE(up) << r;
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    // A terminal ends each line with a carriage return too.
    std::string text = r.out;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    for (const char* label : {"tx: ", "rx: "}) {
        peers::Brief b;
        EXPECT_TRUE(peers::find_brief(text, false, b, label)) << label << r;
        EXPECT_NE(text.find(std::string(label) + "*** transfer interrupted ***\n"), std::string::npos) << r;
    }
}

struct Refusal {
    std::vector<std::string> args;
    const char* err;
};

TEST(Bidir, Refusals)
{
    const Refusal cases[] = {
        {{"--bidir", "-r"}, "--bidir only supported for client/server mode\n"},
        {{"-S", "--bidir"}, "--bidir is a client option: a server serves each direction as a test of its own\n"},
        {{"--bidir", "-m", "1", "127.0.0.1"}, "--bidir cannot be used with multicast (-m)\n"},
        {{"--bidir", "-xt", "127.0.0.1"}, "--bidir cannot be used with -xt or a 3rd party host\n"},
        {{"--bidir", "127.0.0.1", "127.0.0.2"}, "--bidir cannot be used with -xt or a 3rd party host\n"},
        {{"--bidir", "127.0.0.1/127.0.0.1"}, "multiple control/data paths not supported for receive\n"},
        {{"--bidir", "-p", "65535", "127.0.0.1"},
         "--bidir uses the data ports 65535 to 65536 (port to port+2*nstream-1)\n"
         "invalid port/nstream = 65535/1\n"},
        {{"--bidir", "-N", "4", "-P", "15005", "-p", "15001", "127.0.0.1"},
         "--bidir uses the data ports 15001 to 15008 (port to port+2*nstream-1)\n"
         "ctlport = 15005 overlaps port/nstream = 15001/4\n"},
    };
    for (const Refusal& k : cases) {
        zt::Result r = zt::run(k.args, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, k.err) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

// Failures no second connection caused: a refused congestion name is said
// once, before the directions split, and a client with no server gets no
// hint about forking servers.
TEST(Bidir, FailuresBeforeTheServerTookADirection)
{
    zt::Result r = zt::run({"--bidir", "--congestion", "nosuchcc", "127.0.0.1"}, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(zt::lines_with(r.err, "congestion control \"nosuchcc\" refused: ").size(), 1u) << r;
    EXPECT_EQ(r.err.find("tx: "), std::string::npos) << r;

    int p = zt::port_block(3);  // nothing listens on it
    zt::Result n = zt::run(zt::client_args(p, p + 1, {"--bidir", "-T", "1"}), 15000);
    EXPECT_TRUE(n.exited && n.status == 1) << n;
    EXPECT_NE(n.err.find("test failed before it began"), std::string::npos) << n;
    EXPECT_EQ(n.err.find("needs a forking server"), std::string::npos) << n;
}

}  // namespace
