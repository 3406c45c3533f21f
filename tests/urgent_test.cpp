// The urgent abort byte on the control connection. Client side: a fake
// server sends it while reading the data stream. Sending side: a real
// server receiver that fails after its "OK" sends "A" to a fake client; a
// taken data port is refused before the "OK" instead.
#include <netinet/in.h>
#include <sys/socket.h>

#include "server_peers.h"

namespace {

using zt::FakeServer;

constexpr int urgent_buflen = 8192;

// A client transmitter with small buffers and window, so that it stops
// soon after an urgent byte.
std::vector<std::string> urgent_client(int p, std::vector<std::string> extra)
{
    extra.insert(extra.begin(), {"-l", std::to_string(urgent_buflen), "-w", "64k"});
    return zt::client_args(p, p + 1, std::move(extra));
}

bool wait_bytes(const zt::Drain& d, unsigned long long n, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (d.bytes >= n) return true;
        if (d.ended) return false;
        usleep(10000);
    }
    return false;
}

// What may still arrive after the byte: the 1024 buffers until the next
// check, one more, and what sits in the socket buffers on the way.
constexpr unsigned long long stop_bound = 1025ULL * urgent_buflen + (4ULL << 20);

TEST(UrgentClient, AbortByteStopsTheTransmitter)
{
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    auto t0 = peers::Clock::now();
    zt::Proc c = zt::start(urgent_client(p, {"-T", "30"}));
    ASSERT_TRUE(f.handshake()) << zt::peek_err(c);
    ASSERT_TRUE(wait_bytes(f.drained, 4ULL << 20, 10000));
    unsigned long long at_abort = f.drained.bytes;
    f.urgent('A');
    ASSERT_TRUE(f.drained.wait_end(10000));
    EXPECT_LE(f.drained.bytes - at_abort, stop_bound);
    f.finish(peers::server_results);
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_LT(peers::seconds_since(t0), 15.0);
    double mb = 0, sec = 0;
    EXPECT_TRUE(peers::brief_figures(r.out, false, mb, sec)) << r;
    EXPECT_EQ(mb, 100.0);
}

TEST(UrgentClient, AnyOtherByteIsFatal)
{
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    zt::Proc c = zt::start(urgent_client(p, {"-T", "30"}));
    ASSERT_TRUE(f.handshake()) << zt::peek_err(c);
    ASSERT_TRUE(wait_bytes(f.drained, 1ULL << 20, 10000));
    f.urgent('B');
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find("zarvel-t: v5.5.5: Error: recv urgent data"), std::string::npos) << r;
    EXPECT_NE(r.err.find("errno="), std::string::npos) << r;
}

// A 5.4.0 server never sends the byte, so the client does not look for it:
// a stray "A" changes nothing and the time limit ends the transfer.
TEST(UrgentClient, OldServerIsNotPolled)
{
    int p = zt::port_block(2);
    FakeServer f(p, p + 1);
    auto t0 = peers::Clock::now();
    zt::Proc c = zt::start(urgent_client(p, {"-T", "2"}));
    ASSERT_TRUE(f.handshake("HELO zarvel v5.4.0\n", "OK v5.4.0\n")) << zt::peek_err(c);
    ASSERT_TRUE(wait_bytes(f.drained, 1ULL << 20, 10000));
    unsigned long long at_abort = f.drained.bytes;
    f.urgent('A');
    ASSERT_TRUE(f.drained.wait_end(10000));
    EXPECT_GE(peers::seconds_since(t0), 1.9);
    EXPECT_GT(f.drained.bytes - at_abort, stop_bound);
    f.finish(peers::server_results);
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
}

// Reads the urgent byte of a control connection within timeout_ms; -1
// when none arrives.
int read_urgent(int fd, int timeout_ms)
{
    pollfd pfd{fd, POLLPRI, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLPRI)) return -1;
    char b = 0;
    if (recv(fd, &b, 1, MSG_OOB) != 1) return -1;
    return static_cast<unsigned char>(b);
}

struct SendCase {
    const char* name;
    int trans;    // of the fake client
    int reverse;
    bool urgent;  // the server receives: it sends "A"
    bool nofork;  // the error stays on the server's own standard error
};

void PrintTo(const SendCase& k, std::ostream* os) { *os << k.name; }

class UrgentServer : public ::testing::TestWithParam<SendCase> {};

// The server's data port is taken: the request is refused before "OK",
// naming the port, so no byte of the test reaches the other socket; there
// is no abort byte, and the listener serves the next client.
TEST_P(UrgentServer, DataPortTakenIsRefusedBeforeOk)
{
    const SendCase& k = GetParam();
    int p = zt::port_block(2);
    std::vector<std::string> sargs = {"-S", "-P", std::to_string(p), "-p", std::to_string(p + 1)};
    zt::Proc nofork_server;
    pid_t listener = -1;
    if (k.nofork) {
        sargs.push_back("--nofork");
        nofork_server = zt::start(sargs);
    } else {
        listener = peers::start_daemon(sargs);
        ASSERT_GT(listener, 0);
    }
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int holder = zt::tcp_listen(p + 1);
    ASSERT_GE(holder, 0);

    zt::ParamLine line;
    line.port = p + 1;
    line.trans = k.trans;
    line.reverse = k.reverse;
    zt::FakeClient client = zt::fake_client(p, line.text());
    int fd = client.fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(client.greeting_reply + client.verdict, "HELO zarvel v5.5.5\nKO\n");
    int byte = read_urgent(fd, 300);
    std::string rest = zt::read_all(fd, 5000);
    close(fd);
    EXPECT_EQ(zt::accept_timeout(holder, 300), -1) << "nothing reached the other socket";
    close(holder);
    const char* tag = k.trans ? "zarvel-r" : "zarvel-t";
    EXPECT_EQ(byte, -1);
    EXPECT_EQ(rest, std::string(tag) + ": v5.5.5: data port " + std::to_string(p + 1) +
                        " busy\nbind: Address already in use\nKO\n");
    if (k.nofork)
        EXPECT_TRUE(zt::running(nofork_server));
    else
        EXPECT_TRUE(peers::alive(listener));
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run({"-T", "1", "-P", std::to_string(p), "-p", std::to_string(p + 1), "127.0.0.1"},
                           15000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
}

// A receiving server that fails after its "OK" sends "A": here its join of
// the multicast group fails (a namespace with no route for the groups, so
// nothing is sent anywhere).
TEST(UrgentServerFatal, FailureAfterOkSendsTheAbortByte)
{
    zt::Netns ns;
    zt::Proc server = ns.start({"-1", "--nofork"});
    ASSERT_TRUE(ns.wait_listen(5000, 5000)) << zt::peek_err(server);
    int fd = ns.socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    zt::ParamLine line;
    line.buflen = 1024;
    line.rate = 1000;
    line.udp = 1;
    line.timeout = "1.000000";
    std::string text = line.text();
    text.replace(text.find("multicast = 0"), 13, "multicast = 1");
    ASSERT_TRUE(zt::write_all(fd, "HELO zarvel v5.5.5\n" + text));
    std::string got, reply;
    ASSERT_TRUE(zt::read_line(fd, reply, 5000));
    got += reply;
    ASSERT_TRUE(zt::read_line(fd, reply, 5000));
    got += reply;
    EXPECT_EQ(got, "HELO zarvel v5.5.5\nOK v5.5.5\n");
    EXPECT_EQ(read_urgent(fd, 5000), 'A');
    zt::read_all(fd, 5000);
    close(fd);
    // --nofork: the error lines stay on the server's own standard error.
    zt::Result r = zt::wait(server, 5000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find("zarvel-r: v5.5.5: Error: setsockopt: No such device\nerrno=19\n"), std::string::npos)
        << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrgentServer,
                         ::testing::Values(SendCase{"receiving_server", 1, 0, true, false},
                                           SendCase{"transmitting_server", 0, 1, false, false},
                                           SendCase{"receiving_nofork_server", 1, 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
