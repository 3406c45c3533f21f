// Multicast end to end, always between two network namespaces joined by a
// veth with a 224.0.0.0/4 route on each side: real client and server in
// both directions with nftables counters in the receiving namespace (data
// to the group, markers to the receiver's own address, the TTL); the group
// each side builds facing old and new fake peers; and the server's refusal
// of multicast over an IPv6 control connection (loopback: nothing is sent
// to a group there).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

// Client in a, server in b.
struct Pair {
    zt::Netns a, b;
    zt::Link link;
    Pair() : link(zt::connect_netns(a, b)) { zt::route_multicast(a, b, link); }
};

// a.b.c.d becomes 231.b.c.d.
string group_of(const string& ip)
{
    return "231" + ip.substr(ip.find('.'));
}

bool has_line(const string& out, const string& line)
{
    return ("\n" + out).find("\n" + line + "\n") != string::npos;
}

sockaddr_in ipv4(const string& addr, int port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &s.sin_addr);
    return s;
}

const char* const counter_names[] = {"data_group", "markers_group", "data_unicast", "markers_unicast",
                                     "group_ttl5"};

// Counters in the receiving namespace's prerouting hook, so datagrams are
// counted as they arrive whatever happens to them next. A marker is 4
// bytes (udp length 12), a data datagram more.
void count_arrivals(const zt::Netns& ns, const string& group, const string& unicast)
{
    string script = "add table ip ztmc\n";
    for (const char* name : counter_names) script += string("add counter ip ztmc ") + name + "\n";
    script += "add chain ip ztmc pre { type filter hook prerouting priority 0 ; }\n";
    auto rule = [&](const string& daddr, const string& match, const char* name) {
        script += "add rule ip ztmc pre ip daddr " + daddr + " udp dport 5001 " + match + " counter name " +
                  name + "\n";
    };
    rule(group, "udp length > 12", "data_group");
    rule(group, "udp length 12", "markers_group");
    rule(unicast, "udp length > 12", "data_unicast");
    rule(unicast, "udp length 12", "markers_unicast");
    rule(group, "ip ttl 5", "group_ttl5");
    zt::Result r = ns.run({"nft", "-f", "-"}, 10000, {.stdin_data = script});
    ASSERT_TRUE(r.exited && r.status == 0) << script << r;
}

long counter(const zt::Netns& ns, const char* name)
{
    zt::Result r = ns.run({"nft", "list", "counter", "ip", "ztmc", name});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(packets (\d+))"))) return -1;
    return std::stol(m[1].str());
}

// Real client and server; the receiving side's counters show where the
// datagrams went and with which TTL, and the output shows the group.
TEST(Multicast, RealPeersSendDataToTheGroupAndMarkersToTheReceiver)
{
    struct Case {
        const char* name;
        vector<string> args;
        bool client_receives;
        bool parse;
    } cases[] = {
        {"client transmits", {"-m", "5", "-T", "1", "-v"}, false, false},
        {"client receives", {"-r", "-m", "5", "-T", "1", "-v"}, true, false},
        {"client receives, parse form", {"-r", "-m", "5", "-T", "1", "-v", "-fparse"}, true, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p;
        const string client_ip = p.link.ip4_a, server_ip = p.link.ip4_b;
        // Between two 5.5.5 sides the group comes from the client's address.
        const string group = group_of(client_ip);
        const zt::Netns& receiver = tc.client_receives ? p.a : p.b;
        count_arrivals(receiver, group, tc.client_receives ? client_ip : server_ip);

        zt::Proc server = p.b.start({"-1", "-P", "5000", "-p", "5001"});
        ASSERT_TRUE(p.b.wait_listen(5000, 5000));
        vector<string> args = {"-P", "5000", "-p", "5001"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        args.push_back(server_ip);
        zt::Result c = p.a.zarvel(args, 30000);
        zt::Result s = zt::wait(server, 10000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        EXPECT_TRUE(s.exited && s.status == 0) << s;

        // The transmitter's header names the group and the TTL; the
        // receiver's line names the control connection's peer as source.
        // The server's lines reach the client's output through the relay.
        string tx_header = tc.parse ? "zarvel-t: buflen=1024 nstream=1 port=5001 mode=udp host=" + group +
                                          " multicast_ttl=5"
                                    : "zarvel-t: buflen=1024, nstream=1, port=5001 udp -> " + group + " ttl=5";
        string source = tc.client_receives ? server_ip : client_ip;
        string rx_line = tc.parse ? "zarvel-r: multicast_source=" + source + " multicast_group=" + group
                                  : "zarvel-r: receiving from multicast source " + source + " on group " + group;
        EXPECT_TRUE(has_line(c.out, tx_header)) << c;
        EXPECT_TRUE(has_line(c.out, rx_line)) << c;

        // About 122 datagrams of 1024 bytes in the second at 1000 Kbps.
        long data = counter(receiver, "data_group");
        EXPECT_GE(data, 60);
        EXPECT_LE(data, 200);
        EXPECT_EQ(counter(receiver, "group_ttl5"), data);
        EXPECT_EQ(counter(receiver, "data_unicast"), 0);
        // BOD0, BOD1, EOD0 and EOD1 to EOD4.
        EXPECT_EQ(counter(receiver, "markers_unicast"), 7);
        EXPECT_EQ(counter(receiver, "markers_group"), 0);
    }
}

// A client that vanishes mid-test: the server receiver's lost-client watch
// closes the data socket, and the end of the transfer must not fail on
// leaving the group through it. A single-threaded server then serves the
// next multicast client.
TEST(Multicast, VanishedClientLeavesTheServerServing)
{
    Pair p;
    const string client_ip = p.link.ip4_a, server_ip = p.link.ip4_b;
    const string group = group_of(client_ip);
    count_arrivals(p.b, group, server_ip);
    pid_t server = peers::start_daemon({"-S", "--single-threaded", "--idle-data-timeout", "1/1/1", "-P", "5000",
                                        "-p", "5001"},
                                       {.netns = p.b.name});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(p.b.wait_listen(5000, 5000));

    zt::Proc vanishing = p.a.start({"-P", "5000", "-p", "5001", "-m", "1", "-T", "30", server_ip});
    bool flowing = false;
    for (int i = 0; i < 100 && !flowing; ++i) {
        flowing = counter(p.b, "data_group") > 0;
        if (!flowing) usleep(50000);
    }
    ASSERT_TRUE(flowing);
    zt::stop(vanishing, SIGKILL);
    // The server listens again once it is done with the vanished client
    // (within a watch period of one second).
    EXPECT_TRUE(p.b.wait_listen(5000, 10000));

    zt::Result next = p.a.zarvel({"-P", "5000", "-p", "5001", "-m", "1", "-T", "1", server_ip}, 30000);
    EXPECT_TRUE(next.exited && next.status == 0) << next;
    EXPECT_TRUE(peers::alive(server));
}

// A socket in ns bound to addr:port (and listening for TCP).
int bound_socket(const zt::Netns& ns, int type, const string& addr, int port)
{
    int fd = ns.socket(AF_INET, type);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me = ipv4(addr, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Ends a UDP receiver's loop: an end marker to its own address.
void send_end_marker(const zt::Netns& from, const string& to)
{
    int u = from.socket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(u, 0);
    sockaddr_in dst = ipv4(to, 5001);
    EXPECT_EQ(sendto(u, "EOD1", 4, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 4);
    close(u);
}

// Reads lines until one equals `want` (newline dropped) or the connection
// is quiet for 10 seconds; returns everything read.
string read_until_line(int fd, const string& want)
{
    string all, line;
    for (int i = 0; i < 100 && zt::read_line(fd, line, 10000); ++i) {
        all += line;
        if (line == want + "\n") break;
    }
    return all;
}

// Peers up to 5.5.4 built the group by side: a transmitting client and a
// receiving server from the client's address, a receiving client and a
// transmitting server from the server's. Newer peers both take the
// client's address.
TEST(Multicast, GroupFollowsThePeerVersion)
{
    Pair p;
    const string client_ip = p.link.ip4_a, server_ip = p.link.ip4_b;
    const string client_group = group_of(client_ip), server_group = group_of(server_ip);

    struct FakeServerCase {
        const char* version;
        bool client_receives;
        string line;
    } server_cases[] = {
        {"5.5.4", false, "zarvel-t: buflen=1024, nbuf=1, nstream=1, port=5001 udp -> " + client_group + " ttl=1"},
        {"5.5.5", false, "zarvel-t: buflen=1024, nbuf=1, nstream=1, port=5001 udp -> " + client_group + " ttl=1"},
        {"5.5.4", true, "zarvel-r: receiving from multicast source " + server_ip + " on group " + server_group},
        {"5.5.5", true, "zarvel-r: receiving from multicast source " + server_ip + " on group " + client_group},
    };
    for (const FakeServerCase& tc : server_cases) {
        SCOPED_TRACE(string("fake server ") + tc.version + (tc.client_receives ? ", client receives" : ", client transmits"));
        int l = bound_socket(p.b, SOCK_STREAM, server_ip, 5000);
        ASSERT_GE(l, 0);
        vector<string> args = {"-P", "5000", "-p", "5001", "-m", "1", "-n", "1", "-v"};
        if (tc.client_receives) args.push_back("-r");
        args.push_back(server_ip);
        zt::Proc client = p.a.start(args);
        int conn = zt::accept_timeout(l, 5000);
        close(l);
        ASSERT_GE(conn, 0);
        string line;
        EXPECT_TRUE(zt::read_line(conn, line, 5000));
        EXPECT_EQ(line, "HELO zarvel v5.5.5\n");
        zt::write_all(conn, string("HELO zarvel v") + tc.version + "\n");
        EXPECT_TRUE(zt::read_line(conn, line, 5000));
        EXPECT_NE(line.find(", multicast = 1 ,"), string::npos) << line;
        zt::write_all(conn, string("OK v") + tc.version + "\n");
        if (tc.client_receives) {
            EXPECT_TRUE(p.a.wait_udp(5001, 5000));
            send_end_marker(p.b, client_ip);
        } else {
            // The transmitter half-closes after its end markers.
            zt::read_all(conn, 10000);
        }
        close(conn);
        zt::Result r = zt::wait(client, 10000);
        EXPECT_FALSE(r.timed_out) << r;
        EXPECT_TRUE(has_line(r.out, tc.line)) << r;
    }

    // A 5.5.4 client against the real server, in both directions.
    struct FakeClientCase {
        int client_trans;
        string line;
    } client_cases[] = {
        {0, "zarvel-t: buflen=1024, nbuf=1, nstream=1, port=5001 udp -> " + server_group + " ttl=1"},
        {1, "zarvel-r: receiving from multicast source " + client_ip + " on group " + client_group},
    };
    for (const FakeClientCase& tc : client_cases) {
        SCOPED_TRACE(tc.client_trans ? "fake 5.5.4 client transmits" : "fake 5.5.4 client receives");
        zt::Proc server = p.b.start({"-1", "-P", "5000", "-p", "5001"});
        ASSERT_TRUE(p.b.wait_listen(5000, 5000));
        int conn = p.a.socket(AF_INET, SOCK_STREAM);
        ASSERT_GE(conn, 0);
        sockaddr_in srv = ipv4(server_ip, 5000);
        ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0);
        zt::write_all(conn, "HELO zarvel v5.5.4\n");
        string line;
        EXPECT_TRUE(zt::read_line(conn, line, 5000));
        EXPECT_EQ(line, "HELO zarvel v5.5.5\n");
        zt::write_all(conn, "buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 1000, port = 5001, trans = " +
                                std::to_string(tc.client_trans) +
                                ", braindead = 0, timeout = 0.000000, udp = 1, vers = 5.5.4, interval = 0.000000, "
                                "reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , "
                                "multicast = 1 , datamss = 0 , tos = 0\n");
        EXPECT_TRUE(zt::read_line(conn, line, 5000));
        EXPECT_EQ(line, "OK v5.5.5\n");
        string out;
        if (tc.client_trans) {
            out = read_until_line(conn, tc.line);
            send_end_marker(p.a, server_ip);
        }
        out += zt::read_all(conn, 15000);
        close(conn);
        zt::Result s = zt::wait(server, 10000);
        EXPECT_TRUE(s.exited && s.status == 0) << s;
        EXPECT_TRUE(has_line(out, tc.line)) << out;
    }
}

// Multicast knows only IPv4: a request over an IPv6 control connection is
// refused with a reason, and a server that does not fork keeps serving.
TEST(Multicast, ServerRefusesItOverIpv6AndKeepsServing)
{
    // --single-threaded goes to the background, --nofork stays.
    for (bool background : {true, false}) {
        const char* variant = background ? "--single-threaded" : "--nofork";
        SCOPED_TRACE(variant);
        int ctl = zt::port_block(2);
        string data = std::to_string(ctl + 1);
        vector<string> args = {"-S", variant, "-6", "-P", std::to_string(ctl), "-p", data};
        zt::Proc foreground;
        pid_t server = background ? peers::start_daemon(args) : (foreground = zt::start(args)).pid;
        ASSERT_GT(server, 0);
        ASSERT_TRUE(zt::wait_listen(ctl, 5000, true));

        int fd = zt::tcp_connect(ctl, true);
        ASSERT_GE(fd, 0);
        zt::write_all(fd, "HELO zarvel v5.5.5\n");
        string line;
        EXPECT_TRUE(zt::read_line(fd, line, 5000));
        zt::write_all(fd, "buflen = 1024, nbuf = 2147483647, win = 0, nstream = 1, rate = 1000, port = " + data +
                              ", trans = 1, braindead = 0, timeout = 1.000000, udp = 1, vers = 5.5.5, "
                              "interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, "
                              "thirdparty = _NULL_ , multicast = 1 , datamss = 0 , tos = 0 , nbuf_bytes = 0 , "
                              "rate_pps = 0 , nodelay = 0\n");
        string reply = zt::read_all(fd, 10000);
        close(fd);
        EXPECT_EQ(reply, "KO\nzarvel-r: v5.5.5: multicast not yet supported for IPv6\nKO\n");

        zt::Result r = zt::run({"-6", "-P", std::to_string(ctl), "-p", data, "-n", "4", "-l", "1000", "::1"}, 20000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_TRUE(peers::alive(server));
        if (!background) zt::stop(foreground);
        zt::reap_children();
    }
}

// An IPv4 client of a dual-stack server (-6, the client's address arrives
// IPv4-mapped) gets its multicast test over IPv4, in both directions; a
// single-threaded server then still listens on IPv6 for the next client.
TEST(Multicast, MappedIpv4ClientOfAnIpv6Server)
{
    Pair p;
    const string client_ip = p.link.ip4_a, server_ip = p.link.ip4_b;
    pid_t server = peers::start_daemon({"-S", "--single-threaded", "-6", "-P", "5000", "-p", "5001"},
                                       {.netns = p.b.name});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(p.b.wait_listen(5000, 5000, true));
    for (bool client_receives : {false, true}) {
        SCOPED_TRACE(client_receives ? "client receives" : "client transmits");
        vector<string> args = {"-P", "5000", "-p", "5001", "-m", "1", "-T", "1", "-v"};
        if (client_receives) args.push_back("-r");
        args.push_back(server_ip);
        zt::Result c = p.a.zarvel(args, 30000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        const string group = group_of(client_ip);
        string source = client_receives ? server_ip : client_ip;
        EXPECT_TRUE(has_line(c.out, "zarvel-r: receiving from multicast source " + source + " on group " + group))
            << c;
        // Every datagram arrived.
        EXPECT_NE(c.out.find("\nzarvel-r: 0 / "), string::npos) << c;
        EXPECT_NE(c.out.find(" drop/pkt 0.00% data loss\n"), string::npos) << c;
    }
    zt::Result r = p.a.zarvel({"-6", "-P", "5000", "-p", "5001", "-T", "0.5", p.link.ip6_b}, 20000);
    peers::expect_good_test(r);
    EXPECT_TRUE(peers::alive(server));
}

}  // namespace
