// The handshake on both sides over real sockets: the server's greeting,
// verdict and loss-information choice, its end of a client that hangs up
// early, and the client's retry of a reset greeting with -a.
#include "control/handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/run_config.h"
#include "control_sides.h"
#include "unit_support.h"

namespace {

// The server's half over a socket pair; client is the peer's end.
struct ServerConn {
    int client = -1;
    ServerConn()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        client = sv[1];
        run_config.fd[0] = sv[0];
        run_config.ctlconn = fdopen(sv[0], "r");
    }
    ~ServerConn()
    {
        fclose(run_config.ctlconn);
        run_config.ctlconn = nullptr;
        if (client >= 0) close(client);
    }
    void send(const std::string& s) const { ASSERT_EQ(write(client, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void hang_up()
    {
        shutdown(client, SHUT_WR);
    }
};

TEST(ServerHandshake, GreetingAnsweredThenOk)
{
    default_server();
    ServerConn conn;
    conn.send(std::string("HELO zarvel v5.5.5\n") + default_line);
    bool ok = false;
    std::string out = capture_output(1, [&ok] {
        ok = server_handshake();
        if (ok) server_agree();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "HELO zarvel v5.5.5\nOK v5.5.5\n");
    EXPECT_EQ(run_config.two_bod, 1);
    EXPECT_EQ(run_config.handle_urg, 1);
}

TEST(ServerHandshake, LineWithoutGreetingGetsNoGreeting)
{
    default_server();
    ServerConn conn;
    conn.send(with(with(with(default_line, "vers", "5.4.0"), "udp", "1"), "buflen", "8192"));
    bool ok = false;
    std::string out = capture_output(1, [&ok] {
        ok = server_handshake();
        if (ok) server_agree();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "OK v5.5.5\n");
    EXPECT_EQ(run_config.irvers, 50400);
    EXPECT_EQ(run_config.two_bod, 0);
    EXPECT_EQ(run_config.handle_urg, 0);
}

TEST(ServerHandshake, UdpLossInformationForNewEnoughClients)
{
    struct Case {
        const char* vers;
        const char* buflen;
        int udplossinfo;
    };
    const Case cases[] = {{"3.4.3", "32", 1}, {"3.4.2", "32", 0}, {"5.5.5", "31", 0}};
    for (const Case& tc : cases) {
        default_server();
        ServerConn conn;
        std::string line = with(with(with(default_line, "vers", tc.vers), "udp", "1"), "buflen", tc.buflen);
        conn.send(with(line, "interval", "1.000000"));
        bool ok = false;
        capture_output(1, [&ok] {
            ok = server_handshake();
            if (ok) server_agree();
        });
        EXPECT_TRUE(ok) << tc.vers;
        EXPECT_EQ(run_config.udplossinfo, tc.udplossinfo) << tc.vers << " " << tc.buflen;
    }
}

TEST(ServerHandshake, ConnectionEndingEarlyEndsTheClientWithoutParsing)
{
    struct Case {
        const char* sent;
        const char* out;
    };
    const Case cases[] = {{"", ""}, {"HELO zarvel v5.5.5\n", "HELO zarvel v5.5.5\n"}};
    for (const Case& tc : cases) {
        default_server();
        // The previous client's line is still in the buffer.
        strcpy(run_config.buf, with(with(default_line, "buflen", "100"), "nstream", "7").c_str());
        ServerConn conn;
        conn.send(tc.sent);
        conn.hang_up();
        bool ok = true;
        std::string out = capture_output(1, [&ok] {
            ok = server_handshake();
            if (ok) server_agree();
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, tc.out);
        EXPECT_EQ(run_config.nstream, 1);
        EXPECT_EQ(run_config.mallocsize, 65536);
    }
}

TEST(ServerHandshake, RefusalIsReportedAsFalse)
{
    default_server();
    ServerConn conn;
    conn.send(std::string("HELO zarvel v5.5.5\n") + with(default_line, "nstream", "0"));
    bool ok = true;
    std::string out = capture_output(1, [&ok] {
        ok = server_handshake();
        if (ok) server_agree();
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "HELO zarvel v5.5.5\nKO\nzarvel-r: v5.5.5: invalid nstream\nnstream = 0\nKO\n");
}


// ------------------------------------------------------------ client handshake

// A loopback TCP connection whose far end has been reset before the client
// wrote anything: the client's first write fails with ECONNRESET and its
// reads then only see the end of the connection.
int reset_before_greeting()
{
    LoopbackTcp t = loopback_tcp();
    linger l{1, 0};
    setsockopt(t.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(t.server);
    pollfd p{t.client, POLLIN, 0};
    poll(&p, 1, 5000);  // the reset has arrived
    return t.client;
}

// A client about to greet over fd: -a given, `tries` connects made so far.
void greeting_client(int fd, int tries)
{
    default_client();
    RunConfig& c = run_config;
    set_peer_version(0, 0, 0);
    c.retry_server = 1;
    c.num_connect_tries = tries;
    c.fd[0] = fd;
    c.mallocsize = 1024;
    c.buf = static_cast<char*>(malloc(1024));
}

TEST(ClientHandshake, ResetSeenByTheGreetingWriteIsRetriedWithA)
{
    // Each case in a child: the handshake replaces descriptor 0, and a
    // failing one exits.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);  // the program's own handler is not installed here
            greeting_client(reset_before_greeting(), 1);
            bool retried = client_handshake() == Handshake::restart;
            // The next connection greets again.
            exit(retried && run_config.fd[0] == -1 && run_config.srvr_helo == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");

    // Five connects made: the failure pair instead.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            greeting_client(reset_before_greeting(), 5);
            client_handshake();
        },
        testing::ExitedWithCode(1), "server aborted connection");
}

}  // namespace
