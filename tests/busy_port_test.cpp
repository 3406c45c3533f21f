// No byte of a test reaches a socket that another program or test holds on
// one of its data ports: the listening side (the server before its "OK",
// the client before its request) binds its data ports first, and a taken
// port ends the test at once, the client exiting 1 with the port named.
// Unicast UDP data sockets do not share a port, so two UDP tests on one
// port no longer split each other's datagrams.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

// Another program's UDP socket on 127.0.0.1:port, with SO_REUSEADDR.
int udp_holder(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes (TCP: connections too) the other program's socket gets within ms.
size_t received(int fd, bool udp, int ms)
{
    if (udp) return zt::read_all(fd, ms).size();
    int conn = zt::accept_timeout(fd, ms);
    if (conn < 0) return 0;
    size_t n = zt::read_all(conn, 1000).size();
    close(conn);
    return n + 1;
}

TEST(BusyDataPort, TheOtherProgramGetsNothing)
{
    struct Case {
        const char* name;
        Args args;
        int busy;      // offset of the taken port from the first data port
        bool udp;
        const char* message;  // the client's standard error; %d stands for the taken port
    };
    const Case cases[] = {
        {"server listens", {"-T", "1"}, 0, false, "server zarvel-r: v5.5.5: data port %d busy\nbind: Address already in use\n"},
        {"server listens, later stream", {"-T", "1", "-N", "3"}, 2, false,
         "server zarvel-r: v5.5.5: data port %d busy\nbind: Address already in use\n"},
        {"server binds UDP", {"-u", "-T", "1"}, 0, true,
         "server zarvel-r: v5.5.5: data port %d busy\nbind: Address already in use\n"},
        {"client listens (-r)", {"-r", "-T", "1"}, 0, false,
         "zarvel-r: v5.5.5: Error: bind data port %d: Address already in use\nerrno=98\n"},
        {"client listens (-F), later stream", {"-F", "-T", "1", "-N", "2"}, 1, false,
         "zarvel-t: v5.5.5: Error: bind data port %d: Address already in use\nerrno=98\n"},
        {"client binds UDP (-r)", {"-r", "-u", "-T", "1"}, 0, true,
         "zarvel-r: v5.5.5: Error: bind data port %d: Address already in use\nerrno=98\n"},
    };
    int p = zt::port_block(5);
    peers::Server s(peers::Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int port = p + 1 + k.busy;
        int other = k.udp ? udp_holder(port) : zt::tcp_listen(port);
        ASSERT_GE(other, 0);
        zt::Result r = zt::run(zt::client_args(p, p + 1, k.args), 15000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        std::string want = k.message;
        want.replace(want.find("%d"), 2, std::to_string(port));
        EXPECT_EQ(r.err, want) << r;
        EXPECT_EQ(received(other, k.udp, 1000), 0u);
        close(other);
        // The server goes on: the next client is served.
        peers::expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
    }
}

// Two UDP tests of a forking server asking for the same data port: the
// second is refused naming the port, the first gets every datagram.
TEST(BusyDataPort, SecondUdpTestOnThePortIsRefused)
{
    int p = zt::port_block(2);
    peers::Server s(peers::Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc first = zt::start(zt::client_args(p, p + 1, {"-u", "-R", "5m", "-T", "1.5"}));
    ASSERT_TRUE(zt::wait_udp(p + 1, 5000));
    zt::Result second = zt::run(zt::client_args(p, p + 1, {"-u", "-R", "5m", "-T", "1"}), 15000);
    EXPECT_TRUE(second.exited && second.status == 1) << second;
    EXPECT_EQ(second.err, "server zarvel-r: v5.5.5: data port " + std::to_string(p + 1) +
                              " busy\nbind: Address already in use\n")
        << second;
    zt::Result r = zt::wait(first, 15000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    peers::Brief b;
    ASSERT_TRUE(peers::find_brief(r.out, true, b)) << r;
    EXPECT_GT(b.pkt, 0);
    EXPECT_EQ(b.drop, 0) << r;
}

}  // namespace
