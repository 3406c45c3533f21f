// The server variants with real clients (and fake ones where a client must
// misbehave): forking servers overlap tests, -1 ends after one client,
// --nofork keeps its messages on its own standard error, the servers that
// serve in the listening process refuse connections while a test runs, and
// every kind of bad client is followed by a clean next client.

#include "server_peers.h"

namespace {

using peers::Server;
using peers::Variant;
using peers::variant_name;

using peers::expect_good_test;

TEST(ServerVariants, ForkingServesOverlappingTests)
{
    int p = zt::port_block(4);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    auto t0 = peers::Clock::now();
    zt::Proc first = zt::start(zt::client_args(p, p + 1, {"-T", "5"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000)) << "the first test is transferring now";
    ASSERT_TRUE(zt::running(first));
    EXPECT_TRUE(zt::wait_listen(p, 2000)) << "the listener is back while the first test runs";
    zt::Result second = zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 15000);
    expect_good_test(second);
    EXPECT_TRUE(zt::running(first)) << "the second test must end inside the first one";
    EXPECT_LT(peers::seconds_since(t0), 5.0);
    zt::Result r1 = zt::wait(first, 20000);
    expect_good_test(r1);
    EXPECT_TRUE(peers::alive(s.pid));
}

TEST(ServerVariants, ForkingOneshotEndsAfterOneClient)
{
    int p = zt::port_block(2);
    pid_t listener = peers::start_daemon({"-1", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run(zt::client_args(p, p + 1, {"-T", "1"}), 15000);
    expect_good_test(c);
    // The listening process and the grandchild that served are both gone.
    EXPECT_TRUE(peers::gone_within(listener, 5000));
    for (int i = 0; i < 250 && !zt::children().empty(); ++i) usleep(20000);
    EXPECT_TRUE(zt::children().empty());
    EXPECT_FALSE(zt::wait_listen(p, 0));
}

TEST(ServerVariants, NoforkOneshotIsServedByTheStartedProcess)
{
    int p = zt::port_block(2);
    zt::Proc s = zt::start({"-1", "--nofork", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run(zt::client_args(p, p + 1, {"-T", "1"}), 15000);
    expect_good_test(c);
    zt::Result r = zt::wait(s, 5000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A receive window larger than the system allows makes the server receiver
// warn on its standard error: with --nofork that stays on the server's own
// terminal, otherwise it travels to the client.
int oversized_window_kb()
{
    long max = zt::sysctl_number("net/core/rmem_max");
    return static_cast<int>(max * 3 / 1024);  // above twice the cap
}

class ServerMessages : public ::testing::TestWithParam<Variant> {};

TEST_P(ServerMessages, WarningGoesWhereStandardErrorIs)
{
    Variant v = GetParam();
    int p = zt::port_block(2);
    Server s(v, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::string kb = std::to_string(oversized_window_kb());
    zt::Result c = zt::run(zt::client_args(p, p + 1, {"-T", "1", "-ws", kb}), 15000);
    expect_good_test(c);
    const std::string warning = "zarvel-r: Warning: receive window size ";
    if (v == Variant::nofork) {
        EXPECT_EQ(c.out.find(warning), std::string::npos) << c;
        EXPECT_TRUE(zt::wait_output(s.proc, warning, 2000, true)) << zt::peek_err(s.proc);
        EXPECT_EQ(zt::peek_out(s.proc), "");
    } else {
        EXPECT_NE(c.out.find(warning), std::string::npos) << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ServerMessages,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

// Servers that serve in the listening process hold no listening socket
// during a test: a second client is refused, and served once the test ends.
class ServerOneAtATime : public ::testing::TestWithParam<Variant> {};

TEST_P(ServerOneAtATime, SecondClientRefusedDuringTestServedAfter)
{
    int p = zt::port_block(4);
    Server s(GetParam(), p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc first = zt::start(zt::client_args(p, p + 1, {"-T", "3"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000)) << "the first test is transferring now";
    ASSERT_TRUE(zt::running(first));
    EXPECT_FALSE(zt::wait_listen(p, 0));

    // A receiving client whose control connection fails ends at once.
    zt::Result refused = zt::run(zt::client_args(p, p + 3, {"-r", "-T", "1"}), 10000);
    EXPECT_TRUE(refused.exited && refused.status == 1) << refused;
    EXPECT_NE(refused.err.find("Error: connect: Connection refused"), std::string::npos) << refused;
    EXPECT_TRUE(zt::running(first));

    expect_good_test(zt::wait(first, 15000));
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_good_test(zt::run(zt::client_args(p, p + 3, {"-r", "-T", "1"}), 15000));
    EXPECT_TRUE(peers::alive(s.pid));
}

INSTANTIATE_TEST_SUITE_P(Variants, ServerOneAtATime,
                         ::testing::Values(Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

// Clients that misbehave; each is followed by a real client that must get
// a complete test, on every variant.
struct BadClient {
    const char* name;
    bool greet;         // send the greeting first
    std::string line;   // what follows ("" sends nothing)
    bool close_early;   // close without reading the verdict
    const char* reply;  // the first line after the greeting
    std::string rest;   // a refusal: the rest of the block
};

std::string scan_refusal(const std::string& line)
{
    // The role tag follows trans inverted back to the client's role.
    return "zarvel-t: v5.5.5: error scanning parameters\n"
           "may be using older client version than server\n" +
           line + "KO\n";
}

zt::ParamLine refused_traceroute()
{
    zt::ParamLine l;
    l.traceroute = 1;  // would leave skip_data and brief behind
    l.nstream = 129;
    return l;
}

std::vector<BadClient> bad_clients(int data_port)
{
    zt::ParamLine ok_tx;
    ok_tx.port = data_port;
    zt::ParamLine ok_rx = ok_tx;
    ok_rx.trans = 0;
    return {
        {"garbage", false, "garbage\n", false, "KO\n", scan_refusal("garbage\n")},
        {"garbage_after_greeting", true, "GET / HTTP/1.0\n", false, "KO\n",
         scan_refusal("GET / HTTP/1.0\n")},
        {"refused_with_state", true, refused_traceroute().text(), false, "KO\n",
         "zarvel-r: v5.5.5: invalid nstream\nnstream = 129\nKO\n"},
        {"silent", false, "", true, "", ""},
        {"greeting_only", true, "", true, "", ""},
        {"truncated", true, "buflen = 65536, nbuf = 21", true, "", ""},
        {"vanish_after_ok_transmitter", true, ok_tx.text(), false, "OK v5.5.5\n", ""},
        {"vanish_after_ok_receiver", true, ok_rx.text(), false, "OK v5.5.5\n", ""},
    };
}

struct BadCase {
    Variant variant;
    int index;
};

void PrintTo(const BadCase& k, std::ostream* os)
{
    *os << variant_name(k.variant) << " " << bad_clients(0)[static_cast<size_t>(k.index)].name;
}

class ServerAfterBadClient : public ::testing::TestWithParam<BadCase> {};

TEST_P(ServerAfterBadClient, NextClientGetsACleanTest)
{
    int p = zt::port_block(3);
    BadClient b = bad_clients(p + 1)[static_cast<size_t>(GetParam().index)];
    Server s(GetParam().variant, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(s.pid);

    int fd = zt::tcp_connect(p);
    ASSERT_GE(fd, 0);
    // Closing before the server took the connection would leave the next
    // client in the queue of a listening socket about to be closed.
    ASSERT_TRUE(peers::accepted(p, 5000));
    std::string line;
    if (b.greet) {
        zt::write_all(fd, "HELO zarvel v5.5.5\n");
        ASSERT_TRUE(zt::read_line(fd, line, 5000));
        EXPECT_EQ(line, "HELO zarvel v5.5.5\n");
    }
    zt::write_all(fd, b.line);
    if (!b.close_early) {
        ASSERT_TRUE(zt::read_line(fd, line, 5000)) << line;
        EXPECT_EQ(line, b.reply);
        // A refusal block, then the end of the connection.
        if (line == "KO\n") {
            EXPECT_EQ(zt::read_all(fd, 5000), b.rest);
        }
    }
    close(fd);

    // A server that waits for the vanished client's data connection comes
    // back within its 5-second limit. The next client uses other data
    // ports: a forking server's child may still hold the first ones.
    ASSERT_TRUE(zt::wait_listen(p, 10000));
    zt::Result c = zt::run(zt::client_args(p, p + 2, {"-T", "1"}), 20000);
    expect_good_test(c);
    EXPECT_EQ(c.out.find("KO"), std::string::npos) << c;
    EXPECT_TRUE(peers::alive(s.pid));
    // Nothing of either client stays open in the listener.
    EXPECT_TRUE(peers::fd_count_within(s.pid, fds, 2000)) << peers::fd_count(s.pid) << " != " << fds;
}

std::vector<BadCase> bad_cases()
{
    std::vector<BadCase> all;
    for (Variant v : {Variant::forking, Variant::single_threaded, Variant::nofork})
        for (int i = 0; i < static_cast<int>(bad_clients(0).size()); ++i) all.push_back({v, i});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerAfterBadClient, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) {
                             return std::string(variant_name(info.param.variant)) + "_" +
                                    bad_clients(0)[static_cast<size_t>(info.param.index)].name;
                         });

}  // namespace
