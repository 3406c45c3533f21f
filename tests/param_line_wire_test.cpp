// The parameter line end to end: every refusal of the real server with its
// exact block on the wire, hostile lines that must not harm the server or
// its next client, the check order around the default control port, the
// client's view of a --no3rdparty server, and the UDP buffer fit to the
// control connection's MSS over a veth link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "param_keys.h"
#include "zarvel_test.h"

namespace {

using zt::Exchange;
using zt::ParamLine;
using zt::RealServer;

// The default line of a 5.5.5 client with one key changed.
std::string line_with(int port, const std::string& key, const std::string& value)
{
    // The unchanged keys describe a valid run of 4 buffers of 1000 bytes, 4000 bytes in all, so a
    // refusal can be put down to the changed key.
    return zt::with(ParamLine{.buflen = 1000, .nbuf = 4, .port = port, .trans = 1, .timeout = "1.000000"}.text(),
                    key, value);
}

// Both texts are functions because the table is built before the server runs; its data and control
// ports are filled in when a case is sent.
struct Refusal {
    const char* name;
    std::function<std::string(int data, int ctl)> line;
    // The block ends in a "KO" of its own, so a refusal carries two: one as the verdict, one
    // closing the explanation.
    std::function<std::string(int data, int ctl)> block;  // after the first "KO"
};

// Builds a row for a single bad value. The expected block is fixed text, so a case whose message
// contains a port needs a hand-written row.
Refusal key(const char* name, const char* k, const char* v, const char* block)
{
    // Copied into strings that the two lambdas capture by value, so the returned row does not
    // depend on the caller's pointers.
    std::string key_name = k, value = v, text = block;
    return {name, [key_name, value](int data, int) { return line_with(data, key_name, value); },
            [text](int, int) { return text; }};
}

TEST(ServerParamLine, EveryRefusalSendsItsBlock)
{
    // The expected text shows the value as the server parsed it, not as it was sent: tos 100 is
    // read as hexadecimal and comes back as 256, 1e999 as inf, and 3e9 in full decimal form.
    const Refusal cases[] = {
        key("nstream 129", "nstream", "129", "zarvel-r: v5.5.5: invalid nstream\nnstream = 129\nKO\n"),
        key("nstream 0", "nstream", "0", "zarvel-r: v5.5.5: invalid nstream\nnstream = 0\nKO\n"),
        key("port 4999", "port", "4999", "zarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4999/1\nKO\n"),
        {"port 65535 with 2 streams",
         [](int data, int) {
             // Two keys change here: 65535 is a valid port alone, but a second stream would need
             // 65536.
             std::string l = line_with(data, "port", "65535");
             // 11 is the length of "nstream = 1". If the default line stopped containing that
             // text, find would return npos and replace would throw.
             return l.replace(l.find("nstream = 1"), 11, "nstream = 2");
         },
         [](int, int) { return std::string("zarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 65535/2\nKO\n"); }},
        {"ports over the control port", [](int, int ctl) { return line_with(ctl, "port", std::to_string(ctl)); },
         [](int, int ctl) {
             // The request asks for the server's own control port as its single data port, so the
             // same number appears twice.
             return "zarvel-r: v5.5.5: ctlport overlaps port/nstream\nctlport = " + std::to_string(ctl) +
                    ", port/nstream = " + std::to_string(ctl) + "/1\nKO\n";
         }},
        key("win -1", "win", "-1", "zarvel-r: v5.5.5: invalid win\nwin = -1\nKO\n"),
        key("nbuf 0", "nbuf", "0", "zarvel-r: v5.5.5: invalid nbuf\nnbuf = 0\nKO\n"),
        key("tos 100 in hex", "tos", "100", "zarvel-r: v5.5.5: invalid tos\ntos = 256\nKO\n"),
        key("3rd party host with _", "thirdparty", "x_y",
            "zarvel-t: v5.5.5: invalid 3rd party host\n3rd party host = 'x_y'\nKO\n"),
        // The host becomes the run's last argument: it must not read as an option.
        key("3rd party host -S", "thirdparty", "-S",
            "zarvel-t: v5.5.5: invalid 3rd party host\n3rd party host = '-S'\nKO\n"),
        key("3rd party host -fparse", "thirdparty", "-fparse",
            "zarvel-t: v5.5.5: invalid 3rd party host\n3rd party host = '-fparse'\nKO\n"),
        key("timeout -1", "timeout", "-1.000000", "zarvel-r: v5.5.5: invalid timeout\ntimeout = -1.000000\nKO\n"),
        key("timeout infinite", "timeout", "1e999", "zarvel-r: v5.5.5: invalid timeout\ntimeout = inf\nKO\n"),
        key("timeout beyond the timer", "timeout", "3e9",
            "zarvel-r: v5.5.5: invalid timeout\ntimeout = 3000000000.000000\nKO\n"),
        key("interval -1", "interval", "-1.000000",
            "zarvel-r: v5.5.5: invalid interval\ninterval = -1.000000\nKO\n"),
        key("multicast ttl 256", "multicast", "256",
            "zarvel-r: v5.5.5: invalid multicast ttl\nmulticast ttl = 256\nKO\n"),
        key("datamss -1", "datamss", "-1", "zarvel-r: v5.5.5: invalid datamss\ndatamss = -1\nKO\n"),
        key("nbuf_bytes -1", "nbuf_bytes", "-1", "zarvel-r: v5.5.5: invalid nbuf_bytes\nnbuf_bytes = -1\nKO\n"),
        key("rate_pps -1", "rate_pps", "-1", "zarvel-r: v5.5.5: invalid rate_pps\nrate_pps = -1\nKO\n"),
        key("nodelay -1", "nodelay", "-1", "zarvel-r: v5.5.5: invalid nodelay\nnodelay = -1\nKO\n"),
        key("buflen 0", "buflen", "0", "zarvel-r: v5.5.5: invalid buflen\nbuflen = 0\nKO\n"),
        key("buflen 1 GiB", "buflen", "1073741824", "zarvel-r: v5.5.5: invalid buflen\nbuflen = 1073741824\nKO\n"),
        {"garbage", [](int, int) { return std::string("GET / HTTP/1.0\n"); },
         [](int, int) {
             return std::string(
                 "zarvel-t: v5.5.5: error scanning parameters\nmay be using older client version than server\n"
                 "GET / HTTP/1.0\nKO\n");
         }},
    };
    // One server takes all the cases in turn, so a refusal that brought it down would also fail
    // the cases after it.
    RealServer srv;
    for (const Refusal& tc : cases) {
        SCOPED_TRACE(tc.name);
        Exchange e = zt::fake_client_test(srv, true, tc.line(srv.data, srv.ctl), 0);
        EXPECT_EQ(e.greeting_reply, "HELO zarvel v5.5.5\n");
        EXPECT_EQ(e.verdict, "KO\n");
        // For nstream 129 the wire holds the greeting reply, "KO", the two lines of explanation
        // and a final "KO"; this compares everything after the first "KO" exactly.
        EXPECT_EQ(e.rest, tc.block(srv.data, srv.ctl));
    }
    // Each refusal ended its client only; the next test is whole.
    ASSERT_TRUE(zt::wait_listen(srv.ctl, 10000));
    zt::Result r = zt::run(srv.client({"-n", "4", "-l", "1000", "127.0.0.1"}), 20000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    // 4 buffers of 1000 bytes are 4000 bytes, and 4000 / 1048576 rounds to 0.0038 MB.
    EXPECT_NE(r.out.find("    0.0038 MB /"), std::string::npos) << r;
}

// Either verdict is accepted for a hostile line. What must hold is that the server process is
// still running after it, and that an ordinary client can complete a transfer at the end.
TEST(ServerParamLine, HostileLinesNeverHarmTheServer)
{
    // Values the scan must refuse or default without overflow, and keys that
    // are missing or have nothing after them.
    auto L = [](int data, const std::string& k, const std::string& v) { return line_with(data, k, v); };
    // --no3rdparty: the long third host is scanned and refused, never run
    // (a run would ask the resolver for it).
    RealServer srv({"--no3rdparty"});
    const int d = srv.data;
    // Several values sit at integer limits: 184467440737095516160 is ten times 2^64 and would wrap
    // to 0, 4294967296 is 2^32, 65536 is one past the last port, and -2147483649 is one below the
    // smallest 32-bit int.
    const std::string lines[] = {
        L(d, "buflen", "99999999999999999999"),
        L(d, "nbuf", "-1"),
        L(d, "nbuf", "184467440737095516160"),
        L(d, "win", "-99999999999"),
        L(d, "rate", "4294967296"),
        L(d, "port", "65536"),
        L(d, "vers", "2147483647.2147483647.2147483647"),
        L(d, "interval", "nan"),
        L(d, "interval", "1e400"),
        L(d, "tos", "FFFFFFFFFFFFFFFFFFFF"),
        L(d, "multicast", "-2147483649"),
        L(d, "thirdparty", std::string(500, 'h')),
        ParamLine{.buflen = 1000, .nbuf = 4, .port = d, .trans = 1, .timeout = "1.000000"}.base() + ", tos =\n",
        ParamLine{.buflen = 1000, .nbuf = 4, .port = d, .trans = 1, .timeout = "1.000000"}.base() + ", interval =\n",
        "buflen = " + std::string(3000, '9') + "\n",
        std::string(5000, 'A') + "\n",
        "%n%n%n%n%s%s%s%s\n",
        std::string("\x01\x02\xff\xfe", 4) + "\n",
    };
    for (const std::string& line : lines) {
        // A third party request opens no data connection.
        bool third = line.find("thirdparty = hhh") != std::string::npos;
        // 4000 is the default line's 1000-byte buflen times its nbuf of 4.
        Exchange e = zt::fake_client_test(srv, true, line, third ? -1 : 4000);
        EXPECT_TRUE(e.verdict == "KO\n" || e.verdict == "OK v5.5.5\n") << line.substr(0, 120) << " -> " << e.verdict;
        // Checked after every line so that a crash is reported with the line that caused it; the
        // text is cut because some lines run to thousands of characters.
        EXPECT_TRUE(zt::running(srv.proc)) << line.substr(0, 120);
    }
    ASSERT_TRUE(zt::wait_listen(srv.ctl, 10000));
    zt::Result r = zt::run(srv.client({"-n", "4", "-l", "1000", "127.0.0.1"}), 20000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_TRUE(zt::running(srv.proc));
}

// Runs fn in a child process that has entered network namespace ns; returns
// what fn returned (empty on a failure or after 15 seconds).
std::string in_netns(const std::string& ns, const std::function<std::string()>& fn)
{
    // The pipe carries the result back, since fn runs in a forked copy whose memory the parent
    // cannot see.
    int p[2];
    if (pipe(p) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the caller, here the child, so the test process stays in its own
        // namespace. _exit skips the exit handlers and stdio buffers inherited from the test
        // program.
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(1);
        std::string out = fn();
        zt::write_all(p[1], out);
        _exit(0);
    }
    // The parent must drop its copy of the write end, or read_all would see no end of file when
    // the child exits and would wait out its timeout.
    close(p[1]);
    std::string out = zt::read_all(p[0], 15000);
    close(p[0]);
    // After a failed fork pid is -1, and kill(-1) would signal every process the test may signal.
    // The kill also ends a child that is still stuck, so waitpid cannot block on it.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return out;
}

// A range that starts below 5000 and also covers the control port breaks both rules, so the
// message shows which check ran first. 4990 with 20 streams spans 4990 to 5009 and must be
// reported as an invalid range, while 5000 with 1 stream passes that check and meets the overlap.
TEST(ServerParamLine, PortRangeIsCheckedBeforeTheControlPortOverlap)
{
    // The default control port 5000 sits just above the lowest data port.
    zt::Netns ns;
    zt::Proc srv = ns.start({"-S", "--nofork"});
    ASSERT_TRUE(ns.wait_listen(5000, 5000));
    struct Case {
        const char* port;
        const char* nstream;
        const char* block;
    };
    // These blocks include the first "KO", as the raw reply is compared whole. No greeting is
    // sent, so no greeting reply comes before it.
    const Case cases[] = {
        {"4990", "20", "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4990/20\nKO\n"},
        {"4999", "2", "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4999/2\nKO\n"},
        {"5000", "1", "KO\nzarvel-r: v5.5.5: ctlport overlaps port/nstream\nctlport = 5000, port/nstream = 5000/1\nKO\n"},
        {"4000", "1", "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4000/1\nKO\n"},
    };
    for (const Case& tc : cases) {
        // Port 0 is only a placeholder that the port key then replaces.
        std::string line = line_with(0, "port", tc.port);
        line.replace(line.find("nstream = 1"), 11, std::string("nstream = ") + tc.nstream);
        ASSERT_TRUE(ns.wait_listen(5000, 10000));
        // The socket has to be created inside the namespace to reach the server there, so the
        // whole exchange runs in the child and only the reply comes back.
        std::string got = in_netns(ns.name, [&line] {
            int fd = zt::tcp_connect(5000);
            // A visible marker tells a failed connect from the empty string in_netns returns when
            // it fails itself.
            if (fd < 0) return std::string("<no connection>");
            zt::write_all(fd, line);
            std::string out = zt::read_all(fd, 10000);
            close(fd);
            return out;
        });
        EXPECT_EQ(got, tc.block) << tc.port << "/" << tc.nstream;
    }
    zt::stop(srv);
}

// The client must exit with 1, printing its own notice on standard output and the server's reason
// on standard error.
TEST(ClientParamLine, ThirdPartyRefusedByPolicyIsRelayed)
{
    RealServer srv({"--no3rdparty"});
    // "-S" gets the policy message here, not the invalid host block that a server without
    // --no3rdparty sends for it.
    for (const char* host3 : {"h3", "-S"}) {
        zt::Result r = zt::run(srv.client({"127.0.0.1", host3}), 20000);
        EXPECT_TRUE(r.exited && r.status == 1) << host3 << r;
        EXPECT_EQ(r.out, "zarvel-t: v5.5.5: error from server\n") << host3 << r;
        EXPECT_EQ(r.err, "server doesn't allow 3rd party zarvel\n") << host3 << r;
    }
}

// Without -l the client lowers its UDP buffer to fit the segment size; a length given with -l is
// kept and only warned about.
TEST(ClientParamLine, UdpBufferFitsTheControlConnectionMss)
{
    // Over loopback the segment size is far above 8192: nothing changes.
    {
        RealServer srv;
        zt::Result r = zt::run(srv.client({"-u", "-fdebugmtu", "-n", "8", "127.0.0.1"}), 20000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_NE(r.err.find("\nbuflen = 8192\n"), std::string::npos) << r;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r;
    }
    // Over a 1500-byte veth link the segment size is 1448.
    zt::Netns a, b;
    // 1448 is the 1500-byte MTU less 20 bytes of IPv4 header, 20 of TCP header and 12 of TCP
    // timestamps.
    zt::Link link = zt::connect_netns(a, b);
    zt::Proc srv = b.start({"-S", "--nofork"});
    ASSERT_TRUE(b.wait_listen(5000, 5000));
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // 1024 is the largest power of two that fits in 1448; the next, 2048, would not.
    const Case cases[] = {
        {{"-u", "-fdebugmtu", "-n", "8"}, "ctlconnmss = 1448\nbuflen = 1024\n"},
        {{"-u", "-fdebugmtu", "-n", "8", "-l", "8192"},
         "ctlconnmss = 1448\n"
         "zarvel-t: Warning: IP frags or no data reception since buflen=8192 > ctlconnmss=1448\n"
         "buflen = 8192\n"},
    };
    for (const Case& tc : cases) {
        std::vector<std::string> args = tc.args;
        args.push_back(link.ip4_b);
        ASSERT_TRUE(b.wait_listen(5000, 10000));
        zt::Result r = a.zarvel(args, 20000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        // rfind from position 0 is a prefix test: the output must begin with these lines, and
        // later debug output is ignored.
        EXPECT_EQ(r.err.rfind(tc.err, 0), 0u) << r;
    }
    zt::stop(srv);
}

}  // namespace
