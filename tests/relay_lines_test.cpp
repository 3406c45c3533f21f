// The client's relay of server lines during and right after the transfer,
// against a fake server that scripts its lines (and, for "DONE" in the real
// flow, against a real server with interval reports).
#include "interval_reports.h"
#include "server_peers.h"

namespace {

using zt::FakeServer;

// Lines the fake server writes during the transfer, and what the client
// must have shown of them while still transmitting.
struct Phase1Case {
    const char* name;
    std::vector<std::string> options;
    const char* said;
    const char* shown;  // exact standard output so far (brief), or a piece of it (-v)
    bool exact;
};

void PrintTo(const Phase1Case& k, std::ostream* os) { *os << k.name; }

class ServerRelayPhase1 : public ::testing::TestWithParam<Phase1Case> {};

TEST_P(ServerRelayPhase1, LinesShownDuringTransferUntilDone)
{
    const Phase1Case& k = GetParam();
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    std::vector<std::string> opts = {"-i", "1", "-T", "30"};
    opts.insert(opts.end(), k.options.begin(), k.options.end());
    auto t0 = peers::Clock::now();
    zt::Proc c = zt::start(zt::client_args(p, p + 1, opts));
    ASSERT_TRUE(f.handshake()) << zt::peek_err(c);
    EXPECT_NE(f.param_in.find(", interval = 1.000000,"), std::string::npos) << f.param_in;

    f.send(k.said);
    std::string last = k.shown;
    last = last.substr(last.rfind('\n', last.size() - 2) + 1);
    ASSERT_TRUE(zt::wait_output(c, last, 5000)) << zt::peek_out(c);
    EXPECT_TRUE(zt::running(c)) << "shown during the transfer";
    EXPECT_FALSE(f.drained.ended);
    if (k.exact)
        EXPECT_EQ(zt::peek_out(c), k.shown);
    else
        EXPECT_NE(zt::peek_out(c).find(k.shown), std::string::npos) << zt::peek_out(c);

    // "DONE" stops the transmitter long before its 30 seconds.
    f.send("DONE\n");
    EXPECT_TRUE(f.drained.wait_end(5000));
    f.finish(peers::server_results);
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_LT(peers::seconds_since(t0), 15.0);
    EXPECT_EQ(r.out.find("DONE"), std::string::npos) << r;
    EXPECT_NE(r.out.find("100.0000 MB"), std::string::npos) << r;  // the server's figures
}

const char report1[] = "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRelayPhase1,
    ::testing::Values(
        Phase1Case{"ident_brief", {"-I", "alpha"},
                   "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
                   "zarvel-r: accept from 127.0.0.1\n"
                   "zarvel-r: Warning: w\n"
                   "zarvel-r: Debug: d\n"
                   "zarvel-r: v5.5.5: Error: e\n",
                   "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
                   "zarvel-r-alpha: Warning: w\n"
                   "zarvel-r-alpha: Debug: d\n"
                   "zarvel-r-alpha: v5.5.5: Error: e\n",
                   true},
        Phase1Case{"no_ident_brief", {},
                   "zarvel-r: socket\n"
                   "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
                   "zarvel-r: Warning: w\n",
                   "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
                   "zarvel-r: Warning: w\n",
                   true},
        Phase1Case{"ident_verbose", {"-I", "alpha", "-v"},
                   "zarvel-r: accept from 127.0.0.1\n"
                   "something else\n",
                   "zarvel-r-alpha: accept from 127.0.0.1\n"
                   "alpha: something else\n",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Interval lines that arrive after the transmission has ended are shown in
// phase 2 (only interval reports in brief mode), up to "DONE", which is not
// shown; the server's final lines then go to the collection.
TEST(ServerRelayPhase2, ReportsAfterTransmissionShownUpToDone)
{
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-i", "1", "-T", "2", "-I", "alpha"}));
    ASSERT_TRUE(f.handshake()) << zt::peek_err(c);
    ASSERT_TRUE(f.drained.wait_end(10000));
    usleep(200000);
    EXPECT_TRUE(zt::running(c)) << "the client waits for the rest of the interval lines";
    f.send("    2.0000 MB /   1.00 sec =   16.7772 Mbps\n"
          "zarvel-r: Warning: dropped in this phase\n"
          "DONE\n");
    ASSERT_TRUE(zt::wait_output(c, "alpha:     2.0000 MB /   1.00 sec =   16.7772 Mbps\n", 5000))
        << zt::peek_out(c);
    EXPECT_TRUE(zt::running(c));
    f.finish(std::string(peers::server_results) + "zarvel-r: Warning: final\n");
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.find("DONE"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("dropped in this phase"), std::string::npos) << r;
    EXPECT_EQ(r.out.rfind("alpha:     2.0000 MB /   1.00 sec =   16.7772 Mbps\n"
                          "zarvel-r-alpha: Warning: final\n",
                          0),
              0u)
        << r;
}

// The end of the connection in phase 2 ends the waiting without a message.
TEST(ServerRelayPhase2, EndOfConnectionEndsTheWait)
{
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-i", "1", "-T", "2", "-fdebugpoll"}));
    ASSERT_TRUE(f.handshake()) << zt::peek_err(c);
    ASSERT_TRUE(f.drained.wait_end(10000));
    f.finish("    2.0000 MB /   1.00 sec =   16.7772 Mbps\n");
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited) << r;
    EXPECT_NE(r.out.find("getting rest of server output\n    2.0000 MB /   1.00 sec =   16.7772 Mbps\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.out.find("got DONE"), std::string::npos) << r;
}

// A real server receiver asked for interval reports relays them and ends
// its transfer with "DONE": the client's relay shows the reports with the
// identifier, takes "DONE" (in phase 1 or 2) and never shows it; the brief
// line follows with the identifier.
TEST(ServerRelayReal, DoneFromARealServer)
{
    int p = zt::port_block(2);
    pid_t listener = peers::start_daemon({"-S", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result r = zt::run(zt::client_args(p, p + 1, {"-i", "0.5", "-T", "2", "-I", "beta", "-fdebugpoll"}), 20000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    bool done_seen = r.out.find("got DONE\n") != std::string::npos ||
                     r.out.find("got DONE 2\n") != std::string::npos;
    EXPECT_TRUE(done_seen) << r;
    EXPECT_EQ(r.out.find("beta: DONE"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("\nDONE"), std::string::npos) << r;
    // The server's reports (about four in 2 s), each with the identifier in
    // front; the debugpoll lines come between them.
    int shown = 0;
    for (const std::string& l : reports::lines_before_blank(r.out)) {
        if (l == "do_poll is set" || l.rfind("got DONE", 0) == 0 || l == "getting rest of server output")
            continue;
        reports::Report rep;
        EXPECT_TRUE(reports::parse_report(l, reports::Shape{false, false, false, false, false, "beta: "}, rep))
            << "[" << l << "]\n" << r;
        ++shown;
    }
    EXPECT_GE(shown, 2) << r;
    EXPECT_LE(shown, 4) << r;
    // After the blank line that follows interval reports.
    peers::Brief b;
    ASSERT_TRUE(peers::find_brief(r.out, false, b, "beta: ")) << r;
    EXPECT_NE(r.out.find("\n\nbeta: "), std::string::npos) << r;
    EXPECT_GT(b.mb, 0.0);
    EXPECT_GT(b.sec, 1.5);
}

}  // namespace

namespace {

// A flipped transmitter (-F) reads the server's lines while it waits for the
// data connection; a "DONE" among them must stop it at its first buffer,
// although the poll of the transmit loop never sees those lines arrive.
TEST(ServerRelayFlipped, DoneReadBeforeTheDataConnectionStopsAtOnce)
{
    int p = zt::port_block(2);
    int ctl_listen = zt::tcp_listen(p);
    ASSERT_GE(ctl_listen, 0);
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-F", "-i", "1", "-T", "30"}));
    int ctl = zt::accept_timeout(ctl_listen, 10000);
    ASSERT_GE(ctl, 0) << zt::peek_err(c);
    std::string line;
    ASSERT_TRUE(zt::read_line(ctl, line, 5000));
    zt::write_all(ctl, "HELO zarvel v5.5.5\n");
    ASSERT_TRUE(zt::read_line(ctl, line, 5000));
    zt::write_all(ctl, "OK v5.5.5\n");
    ASSERT_TRUE(zt::wait_listen_pid(c.pid, p + 1, 5000)) << zt::peek_err(c);
    zt::write_all(ctl, "DONE\n");
    usleep(200000);  // the client reads it while it still waits in accept

    zt::Drain data;
    int d = zt::tcp_connect(p + 1);
    ASSERT_GE(d, 0);
    data.start(d);
    EXPECT_TRUE(data.wait_end(10000));
    EXPECT_EQ(data.bytes.load(), 65536u);  // one buffer: the loop tests intr after a write
    zt::write_all(ctl, peers::server_results);
    close(ctl);
    close(ctl_listen);
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.find("DONE"), std::string::npos) << r;
}

}  // namespace
