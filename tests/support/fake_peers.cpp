// Fake peers: client arguments, the 5.5.5 parameter line, the recording fake
// server, the real server in the foreground and the fake client.
#include "fake_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace zt {

Args client_args(int ctlport, int data, Args extra, const char* third)
{
    Args a{"-P", std::to_string(ctlport), "-p", std::to_string(data)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("127.0.0.1");
    if (third) a.push_back(third);
    return a;
}

std::string ParamLine::base() const
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "buflen = %d, nbuf = %llu, win = %d, nstream = %d, rate = %lu, port = %d, "
                  "trans = %d, braindead = 0, timeout = %s, udp = %d, vers = %s",
                  buflen, nbuf, win, nstream, rate, port, trans, timeout, udp, vers);
    return line;
}

std::string ParamLine::text() const
{
    char tail[512];
    std::snprintf(tail, sizeof tail,
                  ", interval = %s, reverse = %d, format = 0, traceroute = %d, irate = 0, "
                  "thirdparty = _NULL_ , multicast = 0 , datamss = 0 , tos = 0 , nbuf_bytes = 0 , "
                  "rate_pps = 0 , nodelay = 0\n",
                  interval, reverse, traceroute);
    return base() + tail;
}

// Takes ownership of sock, which the destructor closes. Call it once per object: assigning to a
// thread that is still joinable terminates the program.
void Drain::start(int sock)
{
    fd = sock;
    thread = std::thread([this] {
        using Clock = std::chrono::steady_clock;
        std::vector<char> chunk(1 << 16);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms poll brings the loop back to its 60 s deadline even when no data arrives.
            int n = poll(&p, 1, 100);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            ssize_t r = read(fd, chunk.data(), chunk.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            bytes += static_cast<unsigned long long>(r);
        }
        // Set on every way out of the loop: end of stream, an error or the deadline. A true value
        // alone does not prove that the peer closed.
        ended = true;
    });
}

// Sleeps in 10 ms steps and checks before each one, so a timeout of 30 allows up to four sleeps.
bool Drain::wait_end(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms && !ended; waited += 10) usleep(10000);
    return ended;
}

Drain::~Drain()
{
    if (thread.joinable()) {
        // The shutdown wakes a thread blocked in poll, so the join need not wait for the deadline.
        // The descriptor is closed only after the join, because its number could otherwise be
        // reused while the thread still reads from it.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        thread.join();
    }
    if (fd >= 0) close(fd);
}

// data is computed from ctl, which works because ctl is declared first in the struct. dlfd stays
// -1 until listen_data().
FakeServer::FakeServer() : ctl(port_block(2)), data(ctl + 1), lfd(tcp_listen(ctl)) {}

FakeServer::FakeServer(int ctlport, int dataport)
    : ctl(ctlport), data(dataport), lfd(tcp_listen(ctlport)), dlfd(tcp_listen(dataport))
{
}

FakeServer::~FakeServer()
{
    hang_up();
    if (dlfd >= 0) close(dlfd);
    if (lfd >= 0) close(lfd);
}

bool FakeServer::accept_client(int ms)
{
    // Only one control connection is held at a time; the previous one is closed before waiting for
    // the next.
    hang_up();
    conn = accept_timeout(lfd, ms);
    return conn >= 0;
}

std::string FakeServer::line(int ms) const
{
    std::string l;
    // The mark is appended rather than assigned, so any text read_line left in l still shows in a
    // failed comparison.
    if (!read_line(conn, l, ms)) l += "<no line>";
    return l;
}

void FakeServer::send(const std::string& s) const { EXPECT_TRUE(write_all(conn, s)); }

void FakeServer::urgent(char byte) const { ::send(conn, &byte, 1, MSG_OOB); }

void FakeServer::listen_data() { dlfd = tcp_listen(data); }

// A result of 0 means that a connection came but carried nothing. ms applies to the accept and is
// passed to the read as well, so the call can outlast it.
long FakeServer::drain_data(int ms) const
{
    int d = accept_timeout(dlfd, ms);
    if (d < 0) return -1;
    long n = static_cast<long>(read_all(d, ms).size());
    close(d);
    return n;
}

// Needs both listeners open, so a server made without ports must call listen_data() first. The
// data connection is accepted only after the verdict is sent. On failure the control connection
// stays open for hang_up() or the destructor, and greeting_in and param_in can show how far the
// client came.
bool FakeServer::handshake(const std::string& greeting, const std::string& verdict)
{
    if (lfd < 0 || dlfd < 0) return false;
    if (!accept_client(10000)) return false;
    if (!read_line(conn, greeting_in, 5000)) return false;
    write_all(conn, greeting);
    if (!read_line(conn, param_in, 5000)) return false;
    write_all(conn, verdict);
    int d = accept_timeout(dlfd, 5000);
    if (d < 0) return false;
    drained.start(d);
    return true;
}

void FakeServer::finish(const std::string& lines)
{
    send(lines);
    hang_up();
}

void FakeServer::hang_up()
{
    if (conn >= 0) close(conn);
    // Makes a second call harmless, as when the destructor runs after finish().
    conn = -1;
}

void FakeServer::reset()
{
    // Linger switched on with a zero timeout makes close() drop unsent data and send a TCP reset.
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    hang_up();
}

RealServer::RealServer(Args extra) : ctl(port_block(2)), data(ctl + 1)
{
    Args a{"-S", "--nofork", "-P", std::to_string(ctl), "-p", std::to_string(data)};
    a.insert(a.end(), extra.begin(), extra.end());
    proc = start_program(ZARVEL_BIN, a);
    EXPECT_TRUE(wait_listen(ctl, 5000));
}

RealServer::~RealServer() { stop(proc); }

Args RealServer::client(Args extra) const
{
    Args a{"-P", std::to_string(ctl), "-p", std::to_string(data)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The caller owns the returned fd and must close it. An empty verdict can mean that the greeting
// went unanswered, in which case line was never sent.
FakeClient fake_client(int ctlport, const std::string& line, bool greet)
{
    FakeClient c;
    c.fd = tcp_connect(ctlport);
    if (c.fd < 0) return c;
    if (greet) {
        write_all(c.fd, "HELO zarvel v5.5.5\n");
        if (!read_line(c.fd, c.greeting_reply, 5000)) return c;
    }
    write_all(c.fd, line);
    read_line(c.fd, c.verdict, 5000);
    return c;
}

Exchange fake_client_test(const RealServer& srv, bool greet, const std::string& line, int bytes)
{
    Exchange e;
    // A --nofork server listens again only after its previous client's end.
    EXPECT_TRUE(wait_listen(srv.ctl, 10000));
    FakeClient c = fake_client(srv.ctl, line, greet);
    EXPECT_GE(c.fd, 0);
    e.greeting_reply = c.greeting_reply;
    e.verdict = c.verdict;
    // With bytes at 0 the data connection is still opened and closed again, empty; a negative
    // count skips it.
    if (e.verdict.rfind("OK", 0) == 0 && bytes >= 0) {
        EXPECT_TRUE(wait_listen(srv.data, 5000));
        int d = tcp_connect(srv.data);
        EXPECT_GE(d, 0);
        write_all(d, std::string(static_cast<size_t>(bytes), 'x'));
        close(d);
    }
    e.rest = read_all(c.fd, 10000);
    close(c.fd);
    return e;
}

ClassicReceiver start_classic_receiver(const Args& extra, int ports, StartOptions opts)
{
    ClassicReceiver rx;
    rx.base = port_block(ports);
    rx.ports = {"-P", std::to_string(rx.base), "-p", std::to_string(rx.base + 1)};
    Args args = {"-r"};
    args.insert(args.end(), rx.ports.begin(), rx.ports.end());
    args.insert(args.end(), extra.begin(), extra.end());
    rx.proc = start(args, std::move(opts));
    // Waits on the first data port, base + 1. The outcome is only stored here; classic_pair turns
    // it into a test failure.
    rx.listening = wait_listen(rx.base + 1, 5000);
    return rx;
}

ClassicPair classic_pair(const Args& rx_extra, const Args& tx_extra, int ports, int timeout_ms)
{
    ClassicReceiver rx = start_classic_receiver(rx_extra, ports);
    ClassicPair p;
    p.listening = rx.listening;
    EXPECT_TRUE(p.listening);
    Args tx_args = rx.ports;
    tx_args.insert(tx_args.end(), tx_extra.begin(), tx_extra.end());
    tx_args.push_back("127.0.0.1");
    p.tx = run(tx_args, timeout_ms);
    // The receiver's wait begins after the transmitter's run returns, so the two together can take
    // up to twice timeout_ms.
    p.rx = wait(rx.proc, timeout_ms);
    return p;
}

}  // namespace zt
