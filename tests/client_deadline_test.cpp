// A client never waits for ever on its server: a fake server that goes
// silent at each phase, and a real server killed during a transfer. The
// client ends within the bound of that phase with a clear message and
// status 1.
#include <algorithm>

#include "fake_peers.h"
#include "server_peers.h"

namespace {

using zt::FakeServer;

enum class Phase { greeting, verdict, data_connection, transfer, receiver_transfer, results };

struct SilentCase {
    const char* name;
    Phase phase;
    std::vector<std::string> args;
    const char* message;  // the client's error line (standard error)
    double bound;         // seconds from the start of the silence
};

void PrintTo(const SilentCase& k, std::ostream* os) { *os << k.name; }

class SilentServer : public ::testing::TestWithParam<SilentCase> {};

// The deadline is 1 second; the transfer phase of a transmitter is bounded
// by its time limit and then the results' deadline.
TEST_P(SilentServer, ClientGivesUpWithinTheBound)
{
    const SilentCase& k = GetParam();
    FakeServer s;
    bool receiver = k.phase == Phase::receiver_transfer;
    // A receiving client listens on the data port itself, before it asks.
    bool client_listens = std::find(k.args.begin(), k.args.end(), "-r") != k.args.end();
    if (k.phase != Phase::data_connection && !receiver && !client_listens) s.listen_data();
    std::vector<std::string> args = {"--handshake-timeout", "1"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    zt::Proc p = zt::start(zt::client_args(s.ctl, s.data, args));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    int data = -1;
    zt::Drain drain;
    if (k.phase != Phase::greeting) {
        s.send("HELO zarvel v5.5.5\n");
        s.line();
    }
    if (k.phase != Phase::greeting && k.phase != Phase::verdict) {
        s.send("OK v5.5.5\n");
        if (receiver) {
            // The server side of a receiving client's data connection.
            ASSERT_TRUE(zt::wait_listen(s.data, 5000));
            data = zt::tcp_connect(s.data);
            ASSERT_GE(data, 0);
        } else if (k.phase != Phase::data_connection) {
            data = zt::accept_timeout(s.dlfd, 5000);
            ASSERT_GE(data, 0);
            // A data stream that is read to its end; in the transfer
            // phase nothing reads it.
            if (k.phase == Phase::results) drain.start(data);
        }
    }
    auto t0 = peers::Clock::now();
    zt::Result r = zt::wait(p, 15000);
    double took = peers::seconds_since(t0);
    if (data >= 0 && k.phase != Phase::results) close(data);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r;
    EXPECT_LT(took, k.bound) << r;
    double mb = 0, sec = 0;
    EXPECT_FALSE(peers::brief_figures(r.out, false, mb, sec)) << "no result line for a failed test\n" << r;
}


INSTANTIATE_TEST_SUITE_P(
    Phases, SilentServer,
    ::testing::Values(
        SilentCase{"greeting", Phase::greeting, {"-T", "1"},
                   "zarvel-t: v5.5.5: Error: no greeting reply from server: Connection timed out\n", 3},
        SilentCase{"verdict", Phase::verdict, {"-r", "-T", "1"},
                   "zarvel-r: v5.5.5: Error: no reply to the test request from server: Connection timed out\n",
                   3},
        // A receiving client listens; the server never connects.
        SilentCase{"data_connection", Phase::data_connection, {"-r", "-T", "1"},
                   "zarvel-r: v5.5.5: Error: no data connection from server: Connection timed out\n", 3},
        // The data stream is not read: the writes stop at the 1-second
        // limit, then the results are waited for.
        SilentCase{"transfer", Phase::transfer, {"-T", "1"},
                   "zarvel-t: v5.5.5: Error: no results from server: Connection timed out\n", 1 + 1 + 2},
        // A receiving client whose server connects and sends nothing: the
        // read gives up after the deadline and the client ends at once.
        SilentCase{"receiver_transfer", Phase::receiver_transfer, {"-r", "-T", "1"},
                   "zarvel-r: no data from server for 1.00 seconds, the test ends with what was received\n",
                   1 + 2},
        SilentCase{"results", Phase::results, {"-n", "16", "-l", "1000"},
                   "zarvel-t: v5.5.5: Error: no results from server: Connection timed out\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A real forking server whose per-client process is killed during the
// transfer: the client sees the failure and exits 1, in both directions.
TEST(KilledServer, ClientEndsWithStatus1)
{
    for (const char* dir : {"-t", "-r"}) {
        SCOPED_TRACE(dir);
        int p = zt::port_block(2);
        pid_t listener = peers::start_daemon({"-S", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
        ASSERT_GT(listener, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Proc c = zt::start({dir, "-T", "10", "-P", std::to_string(p), "-p", std::to_string(p + 1),
                                "--handshake-timeout", "2", "127.0.0.1"});
        ASSERT_TRUE(zt::wait_established(p + 1, 5000));
        pid_t serving = -1;
        for (pid_t kid : zt::children())
            if (kid != listener && kid != c.pid) serving = kid;
        ASSERT_GT(serving, 0);
        ASSERT_EQ(kill(serving, SIGKILL), 0);
        auto t0 = peers::Clock::now();
        zt::Result r = zt::wait(c, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_LT(peers::seconds_since(t0), 3.0) << r;
        double mb = 0, sec = 0;
        EXPECT_FALSE(peers::brief_figures(r.out, false, mb, sec)) << r;
        // A transmitter's write fails; a receiver sees the end of its data
        // and of the control connection without results.
        const char* said = dir[1] == 't' ? "zarvel-t: v5.5.5: Error: IO: " : "server aborted connection\n";
        EXPECT_NE(r.err.find(said), std::string::npos) << r;
        zt::reap_children();
    }
}

// A real server stopped (SIGSTOP, its worker processes too) in the middle
// of the data it sends: the receiving client ends within the deadline plus
// a second, with the message alone on standard error, its own figures of
// what it received, and status 1, over UDP and over TCP with and without
// interval reports, with several streams and with worker processes.
TEST(StalledServer, ReceivingClientEndsWithWhatItReceived)
{
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"udp", {"-u", "-R", "10m"}},
        {"tcp -i", {"-i", "0.2"}},
        {"tcp", {}},
        {"tcp -N 2", {"-N", "2"}},
        {"tcp workers", {"--workers", "2", "-N", "2"}},
        {"tcp workers -i", {"--workers", "2", "-N", "2", "-i", "0.2"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool udp = !k.extra.empty() && k.extra[0] == "-u";
        int p = zt::port_block(2);
        zt::Proc server = zt::start({"-1", "--nofork", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        std::vector<std::string> args = {"-r", "-T", "10", "--handshake-timeout", "1", "-P", std::to_string(p),
                                         "-p", std::to_string(p + 1)};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        args.push_back("127.0.0.1");
        zt::Proc c = zt::start(args);
        if (udp)
            ASSERT_TRUE(zt::wait_udp(p + 1, 5000));
        else
            ASSERT_TRUE(zt::wait_established(p + 1, 5000));
        usleep(500000);
        std::vector<pid_t> stopped = zt::children_of(server.pid);
        stopped.push_back(server.pid);
        for (pid_t pid : stopped) ASSERT_EQ(kill(pid, SIGSTOP), 0);
        auto t0 = peers::Clock::now();
        zt::Result r = zt::wait(c, 10000);
        double took = peers::seconds_since(t0);
        for (pid_t pid : stopped) kill(pid, SIGKILL);
        zt::wait(server, 5000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_LT(took, 2.5) << r;
        EXPECT_EQ(r.err.rfind("zarvel-r: no data from server for 1.", 0), 0u) << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
        size_t at = r.out.rfind(" MB / ");
        ASSERT_NE(at, std::string::npos) << r;
        size_t line = r.out.rfind('\n', at);
        EXPECT_GT(std::stod(r.out.substr(line == std::string::npos ? 0 : line + 1)), 0.0) << r;
    }
}

}  // namespace

namespace {

// A route trace is relayed for as long as the outside program runs: its
// quiet stretches are not the server going silent.
TEST(RouteTraceRelay, NotBoundedByTheDeadline)
{
    FakeServer s;
    zt::Proc p = zt::start(zt::client_args(s.ctl, s.data, {"--handshake-timeout", "1", "-xt"}));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    s.send("HELO zarvel v5.5.5\n");
    s.line();
    s.send("OK v5.5.5\n");
    usleep(2000000);
    s.send("traceroute to 127.0.0.1 (127.0.0.1), 30 hops max, 60 byte packets\n");
    s.hang_up();
    zt::Result r = zt::wait(p, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_NE(r.out.find("traceroute to 127.0.0.1"), std::string::npos) << r;
}

}  // namespace
