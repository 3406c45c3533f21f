// Peers for the control-connection tests: a recording fake server, the real
// server in the foreground, a fake client's whole exchange, and the texts of
// the parameter line.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvel_test.h"

namespace control_peers {

using Args = std::vector<std::string>;

// A fake server on its own ports: the control listener exists before the
// client starts; the data listener only where a test lets the client connect.
struct FakeServer {
    int ctl = zt::port_block(2);
    int data = ctl + 1;
    int lfd = zt::tcp_listen(ctl);
    int dlfd = -1;
    int conn = -1;

    FakeServer() = default;
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer()
    {
        hang_up();
        if (dlfd >= 0) close(dlfd);
        close(lfd);
    }
    bool accept_client(int ms = 5000)
    {
        hang_up();
        conn = zt::accept_timeout(lfd, ms);
        return conn >= 0;
    }
    std::string line(int ms = 5000) const
    {
        std::string l;
        if (!zt::read_line(conn, l, ms)) l += "<no line>";
        return l;
    }
    void send(const std::string& s) const { EXPECT_TRUE(zt::write_all(conn, s)); }
    void listen_data() { dlfd = zt::tcp_listen(data); }
    // Accepts the client's data connection and reads it to its end.
    long drain_data(int ms = 10000) const
    {
        int d = zt::accept_timeout(dlfd, ms);
        if (d < 0) return -1;
        long n = static_cast<long>(zt::read_all(d, ms).size());
        close(d);
        return n;
    }
    // The result line a server receiver ends its test with, then the end:
    // without a result line the client counts the test as failed.
    void finish()
    {
        send("zarvel-r: 0.0038 MB in 0.01 real seconds = 390.62 KB/sec = 3.2000 Mbps\n");
        hang_up();
    }
    void hang_up()
    {
        if (conn >= 0) close(conn);
        conn = -1;
    }
    // Ends the connection with a reset instead of a close.
    void reset()
    {
        linger l{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        hang_up();
    }
};

inline Args client_args(const FakeServer& s, Args extra, const char* third = nullptr)
{
    Args a{"-P", std::to_string(s.ctl), "-p", std::to_string(s.data)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("127.0.0.1");
    if (third) a.push_back(third);
    return a;
}

inline std::string base_line(int port, int trans, const std::string& timeout = "10.000000", const char* buflen = "65536",
                      const char* nbuf = "2147483647")
{
    return std::string("buflen = ") + buflen + ", nbuf = " + nbuf + ", win = 0, nstream = 1, rate = 4294967295, port = " +
           std::to_string(port) + ", trans = " + std::to_string(trans) + ", braindead = 0, timeout = " + timeout +
           ", udp = 0, vers = 5.5.5";
}

inline constexpr char kNewKeys[] =
    ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , "
    "multicast = 0 , datamss = 0 , tos = 0 , nbuf_bytes = 0 , rate_pps = 0 , nodelay = 0\n";

// The real server in the foreground (--nofork): one client at a time, the
// per-client reset between them.
struct RealServer {
    int ctl = zt::port_block(2);
    int data = ctl + 1;
    zt::Proc proc;
    explicit RealServer(Args extra = {})
    {
        Args a{"-S", "--nofork", "-P", std::to_string(ctl), "-p", std::to_string(data)};
        a.insert(a.end(), extra.begin(), extra.end());
        proc = zt::start(a);
        EXPECT_TRUE(zt::wait_listen(ctl, 5000));
    }
    ~RealServer() { zt::stop(proc); }
    Args client(Args extra) const
    {
        Args a{"-P", std::to_string(ctl), "-p", std::to_string(data)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// A fake client's test against the real server: greeting (optional), line,
// verdict, one data connection of `bytes` bytes (none when negative), then
// the server's lines.
struct Exchange {
    std::string greeting_reply, verdict, rest;
};

inline Exchange fake_client(const RealServer& srv, bool greet, const std::string& line, int bytes)
{
    Exchange e;
    // A --nofork server listens again only after its previous client's end.
    EXPECT_TRUE(zt::wait_listen(srv.ctl, 10000));
    int fd = zt::tcp_connect(srv.ctl);
    EXPECT_GE(fd, 0);
    if (greet) {
        zt::write_all(fd, "HELO zarvel v5.5.5\n");
        zt::read_line(fd, e.greeting_reply, 5000);
    }
    zt::write_all(fd, line);
    zt::read_line(fd, e.verdict, 5000);
    if (e.verdict.rfind("OK", 0) == 0 && bytes >= 0) {
        EXPECT_TRUE(zt::wait_listen(srv.data, 5000));
        int d = zt::tcp_connect(srv.data);
        EXPECT_GE(d, 0);
        zt::write_all(d, std::string(static_cast<size_t>(bytes), 'x'));
        close(d);
    }
    e.rest = zt::read_all(fd, 10000);
    close(fd);
    return e;
}

}  // namespace control_peers
