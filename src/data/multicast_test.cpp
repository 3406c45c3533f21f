// Multicast steps that send nothing: the transmitter's group and TTL from a
// real control connection between two loopback addresses (so the local and
// the peer address give different groups), the marker redirection, and the
// leave on a data socket that is already closed. Joins send IGMP reports,
// so they are tested end to end inside network namespaces only.
#include "data/multicast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

std::string text(in_addr a)
{
    char t[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

sockaddr_in ipv4(const char* addr, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A TCP connection from 127.0.0.2 to 127.0.0.1: `client` is the connecting
// end, `server` the accepted one.
struct Control {
    int client = -1, server = -1;
    Control()
    {
        LoopbackTcp t = loopback_tcp([](int fd) {
            sockaddr_in me = ipv4("127.0.0.2", 0);
            bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
        });
        EXPECT_EQ(t.connected, 0);
        client = t.client;
        server = t.server;
    }
    ~Control()
    {
        close(client);
        close(server);
    }
};

void reset()
{
    run_config = RunConfig{};
    run_config.af = AF_INET;
    run_config.domain = AF_INET;
    run_config.clientserver = 1;
    run_config.udp = 1;
}

TEST(MulticastTransmitter, GroupFromTheAddressTheVersionRuleNames)
{
    // The connecting end is the client at 127.0.0.2, the server 127.0.0.1.
    struct Case {
        const char* name;
        int client;
        int irvers;
        const char* group;
    } cases[] = {
        {"client, new server: its own address", 1, 50505, "231.0.0.2"},
        {"client, 5.5.4 server: its own address", 1, 50504, "231.0.0.2"},
        {"server, new client: the client's address", 0, 50505, "231.0.0.2"},
        {"server, 5.5.4 client: its own address", 0, 50504, "231.0.0.1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset();
        Control ctl;
        RunConfig& c = run_config;
        c.client = tc.client;
        c.trans = 1;
        c.irvers = tc.irvers;
        c.multicast = 5;
        c.fd[0] = tc.client ? ctl.client : ctl.server;
        c.fd[1] = socket(AF_INET, SOCK_DGRAM, 0);
        c.sinhim[1] = ipv4(tc.client ? "127.0.0.1" : "127.0.0.2", 5001);

        multicast_transmitter_setup();
        EXPECT_EQ(text(c.sinhim[1].sin_addr), tc.group);
        EXPECT_EQ(ntohs(c.sinhim[1].sin_port), 5001);
        EXPECT_EQ(c.sinhim[1].sin_family, AF_INET);
        std::string unicast = tc.client ? "127.0.0.1" : "127.0.0.2";
        EXPECT_EQ(text(c.save_sinhim.sin_addr), unicast);
        unsigned char ttl = 0;
        socklen_t len = sizeof ttl;
        ASSERT_EQ(getsockopt(c.fd[1], IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        EXPECT_EQ(ttl, 5);

        // Begin markers to the receiver's own address, data to the group,
        // end markers to the receiver's own address again.
        multicast_to_unicast();
        EXPECT_EQ(text(c.sinhim[1].sin_addr), unicast);
        multicast_to_group();
        EXPECT_EQ(text(c.sinhim[1].sin_addr), tc.group);
        multicast_to_unicast();
        EXPECT_EQ(text(c.sinhim[1].sin_addr), unicast);
        EXPECT_EQ(ntohs(c.sinhim[1].sin_port), 5001);
        close(c.fd[1]);
    }
}

TEST(MulticastTransmitter, OnlyIpv4)
{
    reset();
    run_config.af = AF_INET6;
    run_config.trans = 1;
    EXPECT_EXIT(multicast_transmitter_setup(), ::testing::ExitedWithCode(1), "Error: unsupported AF");
}

// The lost-client path of a server receiver closes the data sockets before
// the end of the transfer; the membership went with them, and the leave
// must not end a server that goes on serving.
TEST(MulticastLeave, ClosedDataSocketIsNoFailure)
{
    reset();
    run_config.trans = 0;
    inet_pton(AF_INET, "231.0.0.1", &run_config.mc_group.imr_multiaddr);
    run_config.fd[1] = -1;
    EXPECT_EXIT(
        {
            multicast_leave();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Closed but its number kept.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    close(s);
    run_config.fd[1] = s;
    EXPECT_EXIT(
        {
            multicast_leave();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MulticastLeave, OtherFailuresStayFatal)
{
    reset();
    run_config.trans = 0;
    inet_pton(AF_INET, "231.0.0.1", &run_config.mc_group.imr_multiaddr);
    // A socket that never joined: the kernel refuses the leave.
    run_config.fd[1] = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EXIT(multicast_leave(), ::testing::ExitedWithCode(1), "zarvel-r: v5.5.5: Error: setsockopt");
    close(run_config.fd[1]);
}

}  // namespace
