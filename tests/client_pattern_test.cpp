// A transmitting client's data streams carry the pattern from their first
// byte, although the server's control lines were read through the same
// buffer: a fake server completes the handshake and captures what the
// client sends over TCP and UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using zt::FakeServer;

// The printable characters from blank to tilde, repeated.
std::string pattern(size_t n)
{
    std::string p;
    for (size_t i = 0; i < n; ++i) p.push_back(static_cast<char>(' ' + i % 95));
    return p;
}

void handshake(FakeServer& s)
{
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    s.send("HELO zarvel v5.5.5\n");
    s.line();
    s.send("OK v5.5.5\n");
}

TEST(ClientData, TcpStreamIsPatternOnly)
{
    FakeServer s;
    s.listen_data();
    zt::Proc client = zt::start(zt::client_args(s.ctl, s.data, {"-n", "4", "-l", "1000"}));
    handshake(s);
    int d = zt::accept_timeout(s.dlfd, 5000);
    ASSERT_GE(d, 0);
    std::string data = zt::read_all(d, 10000);
    close(d);
    s.hang_up();
    zt::wait(client, 10000);
    std::string buffer = pattern(1000);
    EXPECT_EQ(data, buffer + buffer + buffer + buffer);
}

// Markers are 4 bytes; a data datagram starts with the last begin marker
// and its NUL, and is pattern from byte 5 on (no count without -i).
TEST(ClientData, UdpDatagramsArePatternAfterTheMarker)
{
    FakeServer s;
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_port = htons(static_cast<uint16_t>(s.data));
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    zt::Proc client = zt::start(zt::client_args(s.ctl, s.data, {"-u", "-n", "3", "-l", "1000"}));
    handshake(s);

    std::vector<std::string> datagrams;
    for (int i = 0; i < 20; ++i) {
        pollfd p = {u, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char b[2048];
        ssize_t n = recv(u, b, sizeof b, 0);
        if (n < 0) break;
        datagrams.emplace_back(b, static_cast<size_t>(n));
        if (datagrams.back() == "EOD4") break;
    }
    close(u);
    s.hang_up();
    zt::wait(client, 10000);

    std::string expected = "BOD1" + std::string(1, '\0') + pattern(1000).substr(5);
    std::vector<std::string> wire = {"BOD0", "BOD1", expected, expected, expected,
                                     "EOD0", "EOD1", "EOD2",   "EOD3",   "EOD4"};
    EXPECT_EQ(datagrams, wire);
}

}  // namespace
