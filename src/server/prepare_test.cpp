// Inetd detection on descriptor 0: a connected TCP socket of either family
// is inetd's client, anything else is not.
#include "server/prepare.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

// Checks detect_inetd against real kernel sockets rather than mocks. The fixture puts the global
// run_config back to its defaults around each test, because detection writes its findings there.
// One test feeds it the accepted end of loopback TCP connections and reads back the recorded peer;
// the other feeds it descriptors that must leave the settings alone.
class Prepare : public ::testing::Test {
protected:
    void SetUp() override { run_config = RunConfig{}; }
    void TearDown() override { run_config = RunConfig{}; }

    // Resetting run_config assigns into the same object, so this reference stays valid across the
    // resets inside the loops.
    RunConfig& c = run_config;
};

// A connected TCP pair on loopback; returns the client end, *server_end the other.
int tcp_pair(bool v6, int* server_end)
{
    int lfd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(lfd, 1) != 0) return -1;
    // The port was left 0, so bind or listen picked a free one; it is read back here for the
    // connect below.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    int cfd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called and one thread is enough.
    if (connect(cfd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
    *server_end = accept(lfd, nullptr, nullptr);
    close(lfd);
    return cfd;
}

TEST_F(Prepare, InetdIsAConnectedTcpSocketOfEitherFamily)
{
    for (bool v6 : {false, true}) {
        run_config = RunConfig{};
        c.af = c.domain = AF_INET;   // a v6 peer switches the family
        int peer = -1;
        int fd = tcp_pair(v6, &peer);
        ASSERT_GE(fd, 0);
        ASSERT_GE(peer, 0);
        {
            Stdin in(peer);
            EXPECT_TRUE(detect_inetd()) << v6;
        }
        close(fd);
        EXPECT_EQ(c.inetd, 1);
        EXPECT_EQ(c.oneshot, 1);
        EXPECT_EQ(c.start_idx, 1);
        EXPECT_EQ(c.af, v6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(c.domain, c.af);
        if (v6) {
            EXPECT_EQ(std::memcmp(&c.clientaddr6, &in6addr_loopback, sizeof c.clientaddr6), 0);
        } else {
            EXPECT_EQ(c.clientaddr.s_addr, htonl(INADDR_LOOPBACK));
        }
    }
}

TEST_F(Prepare, NotInetdOnUnixSocketPipeUdpOrFile)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing and needs no listener; it only sets a peer, so
    // getpeername succeeds and the SO_TYPE check has to reject it.
    ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int null = open("/dev/null", O_RDONLY);
    for (int fd : {sv[0], p[0], udp, null}) {
        run_config = RunConfig{};
        // detect_inetd calls err() for any family but AF_INET and AF_INET6, so af is set before
        // each call.
        c.af = AF_INET;
        {
            Stdin in(fd);
            EXPECT_FALSE(detect_inetd());
        }
        EXPECT_EQ(c.inetd, 0);
        EXPECT_EQ(c.oneshot, 0);
        // Detection writes start_idx only on success, so this 1 is the default of a fresh
        // RunConfig.
        EXPECT_EQ(c.start_idx, 1);
    }
    close(sv[1]);
    close(p[1]);
}

}  // namespace
