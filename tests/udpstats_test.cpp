// -fudpstats end to end with fake peers where a real one cannot show the
// case: a fake client transmitter that reorders, duplicates and loses
// datagrams against the real server receiver (counts in either byte order),
// and an older fake server that knows nothing of the udpstats key, with the
// real client as transmitter and as receiver. Also the notice for TCP.
#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

constexpr int buflen = 64;

// The transmitter's pattern of a datagram of buflen bytes.
string pattern_bytes()
{
    string p(buflen, ' ');
    for (int i = 0; i < buflen; ++i) p[static_cast<size_t>(i)] = static_cast<char>(' ' + i % 95);
    return p;
}

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Data datagram k as a new transmitter sends it: "BOD1", the pattern, the
// count k * buflen at offset 24 (optionally byte-reversed), the send time
// at 32 in network byte order when stamped.
string data_datagram(uint64_t k, bool reversed, bool stamped)
{
    string d = pattern_bytes();
    memcpy(d.data(), "BOD1", 5);
    uint64_t count = k * buflen;
    if (reversed) count = __builtin_bswap64(count);
    memcpy(d.data() + 24, &count, 8);
    if (stamped) {
        uint64_t t = htobe64(monotonic_ns());
        memcpy(d.data() + 32, &t, 8);
    }
    return d;
}

struct UdpSender {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    explicit UdpSender(int port)
    {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpSender() { close(fd); }
    void send(const string& d) const
    {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        usleep(2000);  // in this order through loopback
    }
};

string udp_param_line(int data_port, int trans, const char* extra)
{
    return "buflen = 64, nbuf = 2147483647, win = 0, nstream = 1, rate = 4294967295, port = " +
           std::to_string(data_port) + ", trans = " + std::to_string(trans) +
           ", braindead = 0, timeout = 10.000000, udp = 1, vers = 5.5.5, interval = 0.000000, "
           "reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , multicast = 0 , "
           "datamss = 0 , tos = 0 , nbuf_bytes = 0 , rate_pps = 0 , nodelay = 0" +
           extra + "\n";
}

// A fake client transmitter against the real one-shot server receiver:
// datagrams 1 2 4 3 3 6 (3 late inside the window, once more as a copy, 5
// never sent). The server alone sees the loss of 5 (inside the window at the
// end), the reordering and the copy; its line is its last, behind the stats
// line. Counts in the transmitter's byte order, either one.
TEST(UdpStats, ServerReceiverCountsAScriptedSequence)
{
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "byte-reversed counts" : "native counts");
        int p = zt::port_block(2);
        zt::Proc server = zt::start({"-1", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
        ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
        int ctl = zt::tcp_connect(p);
        ASSERT_GE(ctl, 0);
        string reply;
        ASSERT_TRUE(zt::write_all(ctl, "HELO zarvel v5.5.5\n"));
        ASSERT_TRUE(zt::read_line(ctl, reply, 5000));
        ASSERT_TRUE(zt::write_all(ctl, udp_param_line(p + 1, 1, " , udpstats = 1")));
        ASSERT_TRUE(zt::read_line(ctl, reply, 5000));
        ASSERT_EQ(reply, "OK v5.5.5\n");
        ASSERT_TRUE(zt::wait_udp(p + 1, 5000));

        UdpSender tx(p + 1);
        tx.send("BOD0");
        tx.send("BOD1");
        for (uint64_t k : {1, 2, 4, 3, 3, 6}) tx.send(data_datagram(k, reversed, true));
        tx.send("EOD0");
        tx.send("EOD1");
        string out = zt::read_all(ctl, 10000);
        close(ctl);
        zt::Result s = zt::wait(server, 10000);
        EXPECT_TRUE(s.exited && s.status == 0) << s;

        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out, m,
            std::regex(R"(\nzarvel-r: \S+user \S+sys [^\n]*\n)"
                       R"(zarvel-r: UDP: 5 rcvd 1 lost 1 reord 1 dup 0 late 16\.67% lost, )"
                       R"((\d+\.\d{3}) ms jitter, (\d+\.\d{3}) / (\d+\.\d{3}) / (\d+\.\d{3}) ms )"
                       R"(p50/p99/max delay\n$)")))
            << out;
        // Loopback and a fake that sends 2 ms apart: well below a second.
        for (int i = 1; i <= 4; ++i) EXPECT_LT(std::stod(m[i].str()), 1000.0) << out;
        EXPECT_LE(std::stod(m[2].str()), std::stod(m[3].str()));
        EXPECT_LE(std::stod(m[3].str()), std::stod(m[4].str()));
    }
}

// An older server: it ignores the udpstats key, receives without looking
// at the stamps and sends no UDP line. The real client stamps the counts
// (even without -i) and the send times, and says once that the server gave
// no figures.
TEST(UdpStats, OldServerReceiverGivesNoFigures)
{
    zt::FakeServer fs;
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(fs.data));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval wait = {5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    zt::Proc client = zt::start(zt::client_args(
        fs.ctl, fs.data, {"-u", "-fudpstats", "-fxmitstats", "-l", "64", "-n", "20", "-R", "100"}));
    ASSERT_TRUE(fs.accept_client());
    EXPECT_EQ(fs.line(), "HELO zarvel v5.5.5\n");
    fs.send("HELO zarvel v5.5.5\n");
    string line = fs.line();
    // The key closes the line; format carries the other bits only.
    EXPECT_NE(line.find(", format = 1,"), string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 30), " , nodelay = 0 , udpstats = 1\n") << line;
    fs.send("OK v5.5.5\n");

    string expect_plain = pattern_bytes();
    vector<string> data;
    char b[2048];
    for (int i = 0; i < 40; ++i) {
        ssize_t n = recv(rx, b, sizeof b, 0);
        if (n < 0) break;
        string d(b, static_cast<size_t>(n));
        if (d == "EOD1") break;
        if (n == buflen) data.push_back(d);
    }
    close(rx);
    ASSERT_EQ(data.size(), 20u);
    uint64_t previous = 0;
    for (size_t k = 0; k < data.size(); ++k) {
        uint64_t count, stamp;
        memcpy(&count, data[k].data() + 24, 8);
        memcpy(&stamp, data[k].data() + 32, 8);
        EXPECT_EQ(count, (k + 1) * buflen);
        EXPECT_GE(be64toh(stamp), previous);
        previous = be64toh(stamp);
        EXPECT_EQ(data[k].substr(40), expect_plain.substr(40));
    }
    fs.finish();
    zt::Result c = zt::wait(client, 15000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_EQ(c.err, "zarvel-t: Info: the server gave no UDP figures (-fudpstats)\n") << c;
    EXPECT_EQ(c.out.find("UDP:"), string::npos) << c;
}

// An older server transmitting: without -i it sends the pattern where the
// count belongs, and the client says so; with counts but no send times
// (an older server with -i) the client counts against the server's
// megabytes and prints no jitter.
TEST(UdpStats, OldServerTransmitter)
{
    struct Case {
        const char* what;
        bool counts;
        const char* out;  // the end of the client's standard output
        const char* err;
    } cases[] = {
        {"pattern only", false, " %loss\n",
         "zarvel-r: Info: the datagrams carried no counts: no UDP figures (an older server sends "
         "them only with -i)\n"},
        {"counts, no send times", true,
         " %loss\nzarvel-r: UDP: 19 rcvd 1 lost 0 reord 0 dup 0 late 5.00% lost\n", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zt::FakeServer fs;
        zt::Proc client =
            zt::start(zt::client_args(fs.ctl, fs.data, {"-r", "-u", "-fudpstats", "-l", "64"}));
        ASSERT_TRUE(fs.accept_client());
        fs.line();
        fs.send("HELO zarvel v5.5.5\n");
        fs.line();
        fs.send("OK v5.5.5\n");
        ASSERT_TRUE(zt::wait_udp(fs.data, 5000));
        UdpSender tx(fs.data);
        tx.send("BOD0");
        tx.send("BOD1");
        for (uint64_t n = 1; n <= 20; ++n) {
            if (n == 7) continue;  // lost on the way
            string d = k.counts ? data_datagram(n, false, false) : pattern_bytes();
            if (!k.counts) memcpy(d.data(), "BOD1", 5);
            tx.send(d);
        }
        tx.send("EOD0");
        tx.send("EOD1");
        // 20 datagrams of 64 bytes: 1280 bytes.
        fs.send("zarvel-t: 0.0012 MB in 0.04 real seconds = 31.25 KB/sec = 0.2560 Mbps\n");
        fs.send("zarvel-t: 0.0user 0.0sys 0:00real 0% 0i+0d 0maxrss 0+0pf 0+0csw\n");
        fs.hang_up();
        zt::Result c = zt::wait(client, 15000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        ASSERT_GE(c.out.size(), strlen(k.out)) << c;
        EXPECT_EQ(c.out.substr(c.out.size() - strlen(k.out)), k.out) << c;
        EXPECT_EQ(c.err, k.err) << c;
    }
}

// A transmitting client prints the receiver's figures itself; with -v the
// server's block does not show them a second time, except as the server's
// own JSON object.
TEST(UdpStats, VerboseTransmitterShowsTheReceiverFiguresOnce)
{
    struct Form {
        vector<string> options;
        const char* start;  // how a line of the figures begins
        size_t lines;
    };
    for (const Form& f : {Form{{}, "zarvel-r: UDP: ", 1}, Form{{"-fparse"}, "zarvel-r: udp_rcvd=", 1},
                          Form{{"-fjson"}, "{\"schema\":1,\"type\":\"udpstats\"", 2}}) {
        SCOPED_TRACE(f.start);
        vector<string> args = {"-u", "-fudpstats", "-v", "-l", "1024", "-n", "20"};
        args.insert(args.begin(), f.options.begin(), f.options.end());
        // Both the client and the one-shot server end with status 0.
        zt::Result c = reports::run_against_oneshot(args);
        vector<string> got = zt::lines_with(c.out, f.start);
        ASSERT_EQ(got.size(), f.lines) << c;
        if (f.lines == 2) {
            EXPECT_NE(got[1].find("\"server\":true"), string::npos) << c;
        }
    }
}

// TCP has no datagrams: the keyword is refused with a notice and the test
// runs as without it.
TEST(UdpStats, TcpSaysItIgnoresTheKeyword)
{
    zt::Netns ns;  // nothing listens: the client gives up after the notice
    zt::Result c = ns.zarvel({"-fudpstats", "-n", "1", "127.0.0.1"}, 10000);
    EXPECT_NE(c.err.find("zarvel-t: Warning: -fudpstats counts UDP datagrams only: ignored without -u\n"),
              string::npos)
        << c;
}

}  // namespace
