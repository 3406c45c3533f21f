// A receiving server whose client goes away: fake clients that open the
// data stream and send nothing, or send and fall silent, or (UDP) shut
// down their side of the control connection; a real UDP client killed
// mid-test. The server ends that test at its next idle-data check, sends
// the urgent "A" to a UDP client without interval reports that takes it,
// and then serves a clean test (a -1 server ends). Timing-bound, so these
// run alone.
#include <netinet/in.h>

#include "server_peers.h"

namespace {

using peers::Server;
using peers::Variant;

struct Silent {
    const char* name;
    Variant variant;
    const char* vers;       // of the fake client
    int udp;
    const char* interval;   // in the parameter line
    long bytes;             // sent before falling silent
    bool half_close;        // shut down the sending side of the control connection
    bool urgent;            // "A" expected
    double idle;            // --idle-data-timeout of the server
    double earliest;        // the test may not end before this (seconds after the data starts)
};

void PrintTo(const Silent& k, std::ostream* os) { *os << k.name; }

// Reads a control connection to its end (or timeout_ms), taking an urgent
// byte out of band whenever one is pending: reading past its mark would
// discard it unseen. Returns the normal data; `urgent` is the first urgent
// byte, or -1.
std::string read_rest(int fd, int timeout_ms, int& urgent)
{
    urgent = -1;
    std::string got;
    auto t0 = peers::Clock::now();
    for (;;) {
        int left = timeout_ms - static_cast<int>(peers::seconds_since(t0) * 1000);
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN | POLLPRI, 0};
        if (poll(&pfd, 1, left) <= 0) break;
        char b = 0;
        if ((pfd.revents & POLLPRI) && recv(fd, &b, 1, MSG_OOB) == 1) {
            if (urgent < 0) urgent = static_cast<unsigned char>(b);
            continue;
        }
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

int udp_to(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A clean test after the lost one: a forking, single-threaded or nofork
// server serves it; a -1 server has ended.
void expect_next_client_served(Variant v, const Server& s, int p)
{
    if (v == Variant::oneshot) {
        EXPECT_TRUE(peers::gone_within(s.pid, 10000));
        return;
    }
    ASSERT_TRUE(zt::wait_listen(p, 10000));
    zt::Result c = zt::run({"-T", "1", "-P", std::to_string(p), "-p", std::to_string(p + 2), "127.0.0.1"}, 20000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    double mb = 0, sec = 0;
    EXPECT_TRUE(peers::brief_figures(c.out, false, mb, sec)) << c;
    EXPECT_GT(mb, 0.0) << c;
    EXPECT_TRUE(peers::alive(s.pid));
}

class LostClient : public ::testing::TestWithParam<Silent> {};

TEST_P(LostClient, ServerEndsTheTestAndServesTheNext)
{
    const Silent& k = GetParam();
    int p = zt::port_block(3);
    Server s(k.variant, p, {"--idle-data-timeout", std::to_string(k.idle)});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    int ctl = zt::tcp_connect(p);
    ASSERT_GE(ctl, 0);
    std::string line;
    zt::write_all(ctl, std::string("HELO zarvel v") + k.vers + "\n");
    ASSERT_TRUE(zt::read_line(ctl, line, 5000)) << line;
    zt::ParamLine pl;
    pl.port = p + 1;
    pl.udp = k.udp;
    pl.buflen = k.udp ? 8192 : 65536;
    pl.vers = k.vers;
    pl.interval = k.interval;
    zt::write_all(ctl, pl.text());
    ASSERT_TRUE(zt::read_line(ctl, line, 5000)) << line;
    ASSERT_EQ(line, "OK v5.5.5\n");

    int data = -1;
    if (k.udp) {
        ASSERT_TRUE(zt::wait_udp(p + 1, 5000));
        data = udp_to(p + 1);
        ASSERT_GE(data, 0);
        send(data, "BOD0", 4, 0);
        if (std::string(k.vers) == "5.5.5") send(data, "BOD1", 4, 0);
        std::string datagram(8192, 'x');
        for (long sent = 0; sent < k.bytes; sent += 8192) send(data, datagram.data(), datagram.size(), 0);
    } else {
        ASSERT_TRUE(zt::wait_listen(p + 1, 5000));
        data = zt::tcp_connect(p + 1);
        ASSERT_GE(data, 0);
        zt::write_all(data, std::string(static_cast<size_t>(k.bytes), 'x'));
    }
    auto t0 = peers::Clock::now();
    if (k.half_close) shutdown(ctl, SHUT_WR);

    int byte = -1;
    std::string rest = read_rest(ctl, 15000, byte);
    double took = peers::seconds_since(t0);
    close(ctl);
    close(data);
    EXPECT_EQ(byte, k.urgent ? 'A' : -1);
    // The server's results for what it received, then the end of the connection.
    char received[64];
    snprintf(received, sizeof received, "zarvel-r: %.4f MB in ", static_cast<double>(k.bytes) / 1048576);
    EXPECT_NE(rest.find(received), std::string::npos) << rest;
    EXPECT_GE(took, k.earliest) << rest;
    EXPECT_LT(took, k.idle + 8.0) << rest;
    expect_next_client_served(k.variant, s, p);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostClient,
    ::testing::Values(
        // Nothing by the first check at 1 s.
        Silent{"tcp_nothing_sent", Variant::forking, "5.5.5", 0, "0.000000", 0, false, false, 1, 0.8},
        // Data before the first check, none before the second.
        Silent{"tcp_silent_after_data", Variant::single_threaded, "5.5.5", 0, "0.000000", 1048576, false,
               false, 1, 1.8},
        // With reports every 0.6 s the 1-second check runs at 1.2 s.
        Silent{"tcp_silent_with_reports", Variant::nofork, "5.5.5", 0, "0.600000", 0, false, false, 1, 1.1},
        Silent{"udp_half_close_urgent", Variant::nofork, "5.5.5", 1, "0.000000", 81920, true, true, 1, 0.8},
        Silent{"udp_silent_urgent", Variant::single_threaded, "5.5.5", 1, "0.000000", 81920, false, true, 1, 1.8},
        Silent{"udp_old_client_no_urgent", Variant::oneshot, "5.4.0", 1, "0.000000", 81920, true, false, 1, 0.8},
        Silent{"udp_with_reports_no_urgent", Variant::forking, "5.5.5", 1, "1.000000", 81920, true, false, 1,
               0.8}),
    [](const auto& info) { return std::string(info.param.name); });

// A real UDP client killed mid-test: its control connection ends, which the
// server receiver finds at its next signal (the idle-data period, 2 s here),
// and its data port is released.
TEST(LostClient, KilledUdpClientEndsTheServerReceiver)
{
    for (Variant v : {Variant::forking, Variant::nofork}) {
        SCOPED_TRACE(peers::variant_name(v));
        int p = zt::port_block(3);
        Server s(v, p, {"--idle-data-timeout", "2"});
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Proc c = zt::start({"-u", "-T", "30", "-P", std::to_string(p), "-p", std::to_string(p + 1), "127.0.0.1"});
        ASSERT_TRUE(zt::wait_udp(p + 1, 5000)) << zt::peek_err(c);
        usleep(1000000);
        zt::stop(c, SIGKILL);
        auto t0 = peers::Clock::now();
        bool released = false;
        while (!released && peers::seconds_since(t0) < 6.0) {
            released = !zt::wait_udp(p + 1, 0);
            if (!released) usleep(50000);
        }
        EXPECT_TRUE(released);
        EXPECT_LT(peers::seconds_since(t0), 3.5);
        expect_next_client_served(v, s, p);
    }
}

}  // namespace
