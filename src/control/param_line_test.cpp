// The parameter line on both sides: the exact line and notices a client
// writes for each server version, the MSS fit of a UDP client, and the
// server's parse, refusal blocks and buffer handling, hostile lines included.
#include "control/param_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "config/data_buffer.h"
#include "config/run_config.h"
#include "control_sides.h"
#include "unit_support.h"

namespace {

struct Sent {
    std::string line;  // what went to ctlconn
    std::string out;   // the client's standard output
};

// Points ctlconn at an in-memory stream for one call of send_param_line, so a test reads the exact
// bytes a server would get. The caller prepares run_config first, and whatever the call changes
// there stays for the test to check.
Sent send_line()
{
    char* data = nullptr;
    size_t size = 0;
    run_config.ctlconn = open_memstream(&data, &size);
    Sent s;
    s.out = capture_output(1, [] { send_param_line(); });
    // The order matters: open_memstream settles data and size only at a flush or close, so the
    // stream is closed before they are read. The memory then belongs to this function, which
    // copies it and frees it. ctlconn goes back to null so that no closed stream stays behind in
    // run_config.
    fclose(run_config.ctlconn);
    run_config.ctlconn = nullptr;
    s.line.assign(data, size);
    free(data);
    return s;
}

// The base keys without the newline, so a test can append the optional keys it expects. The
// version in it is the client's own and stays 5.5.5 whatever version the server reports.
constexpr char base_line[] =
    "buflen = 65536, nbuf = 2147483647, win = 0, nstream = 1, rate = 4294967295, port = 5001, trans = 1, "
    "braindead = 0, timeout = 10.000000, udp = 0, vers = 5.5.5";

TEST(ClientLine, DefaultsGiveTheExampleLine)
{
    default_client();
    Sent s = send_line();
    EXPECT_EQ(s.line, default_line);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(run_config.abortconn, 0);
    EXPECT_EQ(run_config.skip_data, 0);
}

TEST(ClientLine, ReceiverSendsTransZero)
{
    default_client();
    run_config.trans = 0;
    std::string expect = default_line;
    // Both texts are 9 characters long, so the rest of the line keeps its place.
    expect.replace(expect.find("trans = 1"), 9, "trans = 0");
    EXPECT_EQ(send_line().line, expect);
}

// A 5.5.0 server's warnings for a third party UDP request counted in bytes
// and paced in pps.
constexpr char third_party_udp_count_warnings[] =
    "zarvel-t: Warning: \"-n\" option in bytes for third party not supported\n"
    "          Warning: by server version 5.5.0, need >= 5.5.1\n"
    "          Warning: third party request may not transfer\n"
    "          Warning: desired number of bytes in some UDP cases\n"
    "zarvel-t: Warning: \"-R\" option in pps for third party not supported\n"
    "          Warning: by server version 5.5.0, need >= 5.5.1\n"
    "          Warning: third party request may not produce\n"
    "          Warning: desired pps rate in some UDP cases\n";

// One row per version gate: the settings asked for, the server's version,
// the line's tail after the base pieces, the notices, and what is dropped.
struct GateCase {
    // A null tail leaves the line uncompared, and then the row checks just the notices and the
    // state left in run_config. ask runs on fresh client defaults before the call, after looks at
    // run_config when the call has returned.
    const char* name;
    int major, minor, delta;
    std::function<void(RunConfig&)> ask;
    const char* tail;
    const char* out;
    int abortconn;
    std::function<bool(const RunConfig&)> after;
};

TEST(ClientLine, VersionGatesWriteOnlyWhatTheServerKnows)
{
    auto nothing = [](RunConfig&) {};
    auto any = [](const RunConfig&) { return true; };
    // Most rows sit one step below a gate: interval needs 3.3.2, so 3.3.1 must get a line without
    // the key, a notice, and a cleared setting, while 3.3.2 gets the key and no notice. The
    // expected tail also shows which keys come in with which version, since a 3.6.0 server gets
    // interval, reverse and format but not yet traceroute and irate. An abortconn of 1 marks an
    // option the test cannot do without; format and irate are dropped with abortconn still 0, so
    // the test goes on.
    const GateCase cases[] = {
        {"interval to 3.3.1", 3, 3, 1, [](RunConfig& c) { c.interval = 1; }, "\n",
         "zarvel-t: interval option not supported by server version 3.3.1, need >= 3.3.2\n", 1,
         [](const RunConfig& c) { return c.interval == 0; }},
        {"interval to 3.3.2", 3, 3, 2, [](RunConfig& c) { c.interval = 1; }, ", interval = 1.000000\n", "", 0, any},
        {"flip to 3.4.0", 3, 4, 0, [](RunConfig& c) { c.reverse = 1; }, ", interval = 0.000000\n",
         "zarvel-t: flip option not supported by server version 3.4.0, need >= 3.4.1\n", 1,
         [](const RunConfig& c) { return c.reverse == 0; }},
        {"format to 3.5.0", 3, 5, 0, [](RunConfig& c) { c.format = FMT_DEBUGMTU | FMT_NODROPS; },
         ", interval = 0.000000, reverse = 0\n",
         "zarvel-t: format option not supported by server version 3.5.0, need >= 3.5.1\n", 0,
         [](const RunConfig& c) { return c.format == 0; }},
        {"traceroute to 3.6.0", 3, 6, 0, [](RunConfig& c) { c.traceroute = 1; },
         ", interval = 0.000000, reverse = 0, format = 0\n",
         "zarvel-t: traceroute option not supported by server version 3.6.0, need >= 3.6.1\n", 1,
         [](const RunConfig& c) { return c.traceroute == 0; }},
        {"traceroute to 3.6.1", 3, 6, 1, [](RunConfig& c) { c.traceroute = 1; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 1, irate = 0\n", "", 0,
         [](const RunConfig& c) { return c.skip_data == 1; }},
        {"irate of a receiver to 3.6.0", 3, 6, 0,
         [](RunConfig& c) {
             // The notice depends on the direction: this receiver is told and its irate cleared,
             // while the transmitter in the next row keeps irate = 1 and prints nothing, although
             // neither line can carry the key to 3.6.0.
             c.irate = 1;
             c.trans = 0;
             c.reverse = 1;  // keeps abortconn's skip_data out of the check
         },
         nullptr, "zarvel-r: instantaneous rate option not supported by server version 3.6.0, need >= 3.6.1\n", 0,
         [](const RunConfig& c) { return c.irate == 0; }},
        {"irate of a transmitter to 3.6.0: no notice", 3, 6, 0, [](RunConfig& c) { c.irate = 1; },
         ", interval = 0.000000, reverse = 0, format = 0\n", "", 0, [](const RunConfig& c) { return c.irate == 1; }},
        {"UDP window to 3.6.1", 3, 6, 1,
         [](RunConfig& c) {
             // Both settings are needed to reach this notice, which speaks of a window for UDP. It
             // is information only: abortconn stays 0.
             c.udp = 1;
             c.srvrwin = 65536;
         },
         nullptr, "zarvel-t: server version 3.6.1 ignores UDP window parameter, need >= 3.6.2\n", 0, any},
        {"parse to 4.1.0", 4, 1, 0, [](RunConfig& c) { c.format = FMT_PARSE; },
         ", interval = 0.000000, reverse = 0, format = 64, traceroute = 0, irate = 0\n",
         "zarvel-t: \"-fparse\" option not supported by server version 4.1.0, need >= 4.1.1\n", 1,
         [](const RunConfig& c) { return c.format == 0; }},
        {"3rd party to 5.0.0", 5, 0, 0, [](RunConfig& c) { c.host3 = "h3"; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0\n",
         "zarvel-t: 3rd party zarvel not supported by server version 5.0.0, need >= 5.0.1\n", 1,
         [](const RunConfig& c) { return c.host3 == nullptr; }},
        {"3rd party -S to 5.0.0", 5, 0, 0, [](RunConfig& c) { c.host3 = "-S"; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0\n",
         "zarvel-t: 3rd party zarvel not supported by server version 5.0.0, need >= 5.0.1\n", 1,
         [](const RunConfig& c) { return c.host3 == nullptr; }},
        {"multicast to 5.1.0", 5, 1, 0, [](RunConfig& c) { c.multicast = 1; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_\n",
         "zarvel-t: multicast not supported by server version 5.1.0, need >= 5.1.1\n", 1,
         [](const RunConfig& c) { return c.multicast == 0; }},
        {"mss of a receiver to 5.2.0", 5, 2, 0,
         [](RunConfig& c) {
             // A receiver's unsupported mss ends the request, so abortconn is 1. The reverse
             // setting matters for the outcome of an abort, because a receiver without it would
             // also get skip_data = 1.
             c.datamss = 1000;
             c.trans = 0;
             c.reverse = 1;
         },
         nullptr, "zarvel-r: mss option not supported by server version 5.2.0, need >= 5.2.1\n", 1,
         [](const RunConfig& c) { return c.datamss == 0; }},
        {"tos of a receiver to 5.3.0", 5, 3, 0,
         [](RunConfig& c) {
             // Same shape as the mss row, one gate later: 5.3.0 is just short of the 5.3.1 that
             // tos needs. The next row asks 5.3.1 for 0xab and expects the digits AB, because the
             // key travels as upper-case hex without a prefix.
             c.tos = 0x10;
             c.trans = 0;
             c.reverse = 1;
         },
         nullptr, "zarvel-r: tos option not supported by server version 5.3.0, need >= 5.3.1\n", 1,
         [](const RunConfig& c) { return c.tos == 0; }},
        {"tos to 5.3.1 in upper-case hex", 5, 3, 1, [](RunConfig& c) { c.tos = 0xab; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , "
         "multicast = 0 , datamss = 0 , tos = AB\n",
         "", 0, any},
        {"nodelay of a receiver to 5.5.0", 5, 5, 0,
         [](RunConfig& c) {
             // Again a receiver is told and the request aborted, whereas the transmitter in the
             // next row keeps nodelay = 1 and gets no notice, with the key missing from its line
             // in the same way.
             c.nodelay = 1;
             c.trans = 0;
             c.reverse = 1;
         },
         nullptr, "zarvel-r: TCP_NODELAY opt not supported by server version 5.5.0, need >= 5.5.1\n", 1,
         [](const RunConfig& c) { return c.nodelay == 0; }},
        {"nodelay of a transmitter to 5.5.0: no notice", 5, 5, 0, [](RunConfig& c) { c.nodelay = 1; },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , "
         "multicast = 0 , datamss = 0 , tos = 0\n",
         "", 0, [](const RunConfig& c) { return c.nodelay == 1; }},
        {"3rd party UDP counts to 5.5.0", 5, 5, 0,
         [](RunConfig& c) {
             // The two warnings need the whole combination: a third party, UDP, a count in bytes
             // and a rate in packets. They do not abort the request. Both flags must be 0
             // afterwards, because a 5.5.0 server has no keys for them, and skip_data is 1 since
             // the data flows between the other two hosts.
             c.host3 = "h3";
             c.udp = 1;
             c.nbuf_bytes = 1;
             c.rate_pps = 1;
             c.buflenopt = 1;
         },
         nullptr,
         third_party_udp_count_warnings,
         0, [](const RunConfig& c) { return c.nbuf_bytes == 0 && c.rate_pps == 0 && c.skip_data == 1; }},
        {"3rd party -fparse UDP counts to 5.5.0", 5, 5, 0,
         [](RunConfig& c) {
             // The same request with a third party value that starts with a dash: the warnings and
             // the cleared flags must come out exactly as for a host name.
             c.host3 = "-fparse";
             c.udp = 1;
             c.nbuf_bytes = 1;
             c.rate_pps = 1;
             c.buflenopt = 1;
         },
         nullptr,
         third_party_udp_count_warnings,
         0, [](const RunConfig& c) { return c.nbuf_bytes == 0 && c.rate_pps == 0 && c.skip_data == 1; }},
        {"3rd party to 5.5.5", 5, 5, 5,
         [](RunConfig& c) {
             // A brief of 0 makes the client send brief3 = 0 directly behind the host. buflenopt
             // marks the length as given by the user, and the base pieces are expected to keep
             // their 65536. At 5.5.5 the two unit flags travel as keys of their own, so no warning
             // is due.
             c.host3 = "h3.example";
             c.brief = 0;
             c.buflenopt = 1;
         },
         ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = h3.example , "
         "brief3 = 0 , multicast = 0 , datamss = 0 , tos = 0 , nbuf_bytes = 0 , rate_pps = 0 , nodelay = 0\n",
         "", 0, [](const RunConfig& c) { return c.skip_data == 1; }},
        {"nothing asked of 0.0.0", 0, 0, 0, nothing, nullptr, "", 0, any},
    };
    // Each row starts from fresh defaults, because send_param_line clears settings and sets
    // abortconn and skip_data. The expected base is built from the settings as asked, before the
    // call can change them.
    for (const GateCase& tc : cases) {
        default_client();
        tc.ask(run_config);
        set_peer_version(tc.major, tc.minor, tc.delta);
        std::string base = base_line;
        if (!run_config.trans) base.replace(base.find("trans = 1"), 9, "trans = 0");
        if (run_config.udp) base.replace(base.find("udp = 0"), 7, "udp = 1");
        // irvers packs a version as major * 10000 + minor * 100 + delta, so 5.5.5 is 50505 and the
        // bound here is 3.1.99. Up to it the timeout is written as a whole number of seconds, 10
        // in place of 10.000000.
        if (run_config.irvers <= 30199) base.replace(base.find("10.000000"), 9, "10");
        Sent s = send_line();
        // The rows without a tail differ from the base in ways the three replacements above do not
        // cover, or matter for their notice alone.
        if (tc.tail != nullptr) {
            EXPECT_EQ(s.line, base + tc.tail) << tc.name;
        }
        EXPECT_EQ(s.out, tc.out) << tc.name;
        EXPECT_EQ(run_config.abortconn, tc.abortconn) << tc.name;
        EXPECT_TRUE(tc.after(run_config)) << tc.name << " skip_data=" << run_config.skip_data;
    }
}

// A server that told no version counts as 0.0.0 and falls below every gate at once. The three
// settings asked for are each reported, in the order their keys would have had in the line, and
// the line stops after the base keys.
TEST(ClientLine, ServerWithoutGreetingGetsBaseKeysAndVersionZeroNotices)
{
    default_client();
    RunConfig& c = run_config;
    set_peer_version(0, 0, 0);
    c.interval = 1;
    c.format = FMT_PARSE;
    c.tos = 4;
    c.trans = 0;
    Sent s = send_line();
    EXPECT_EQ(s.line,
              "buflen = 65536, nbuf = 2147483647, win = 0, nstream = 1, rate = 4294967295, port = 5001, trans = 0, "
              "braindead = 0, timeout = 10, udp = 0, vers = 5.5.5\n");
    EXPECT_EQ(s.out,
              "zarvel-r: interval option not supported by server version 0.0.0, need >= 3.3.2\n"
              "zarvel-r: format option not supported by server version 0.0.0, need >= 3.5.1\n"
              "zarvel-r: tos option not supported by server version 0.0.0, need >= 5.3.1\n");
    // One abort follows from the three notices together. It also forces brief to 1.
    EXPECT_EQ(c.abortconn, 1);
    EXPECT_EQ(c.brief, 1);
    EXPECT_EQ(c.skip_data, 1);  // a receiver without -F opens no data connection
}

// An old server reads whole seconds, so 2.5 goes out as 3: rounding is upward, which never cuts a
// test short. The notice goes to a receiver whose brief is 0 or below; a brief receiver and a
// transmitter get the rounded value without a word.
TEST(ClientLine, OldServerGetsWholeSecondsAndAReceiverIsTold)
{
    struct Case {
        int trans;
        int brief;
        const char* out;
    };
    // The three rows share one timeout and expect the same line apart from trans; only the text on
    // standard output tells them apart.
    const Case cases[] = {
        {0, 0, "zarvel-r: transmit timeout value rounded up to 3 seconds for old server\n"},
        {0, 1, ""},
        {1, 0, ""},
    };
    for (const Case& tc : cases) {
        default_client();
        RunConfig& c = run_config;
        c.trans = tc.trans;
        c.brief = tc.brief;
        // The timeout is held twice, as a double and as a timer value, and the test sets both to
        // the same 2.5 seconds so that the result does not depend on which one is read.
        c.timeout = 2.5;
        c.itimer.it_value.tv_sec = 2;
        c.itimer.it_value.tv_usec = 500000;
        set_peer_version(3, 1, 0);
        Sent s = send_line();
        EXPECT_NE(s.line.find(", timeout = 3, udp = 0"), std::string::npos) << s.line;
        EXPECT_EQ(s.out, tc.out);
    }
    // Half a second has no whole seconds at all and must still become 1, not 0. It also covers the
    // singular "second" in the notice and a brief of -1, which is not treated as brief.
    default_client();
    run_config.timeout = 0.5;
    run_config.itimer.it_value.tv_sec = 0;
    run_config.itimer.it_value.tv_usec = 500000;
    run_config.trans = 0;
    run_config.brief = -1;
    set_peer_version(3, 1, 0);
    EXPECT_EQ(send_line().out, "zarvel-r: transmit timeout value rounded up to 1 second for old server\n");
}

// Servers up to 5.5.0 know buffers and Kbps only, so the client converts before it writes the
// line. With 1000-byte buffers, 1000000 bytes become 1000 buffers, and 500 packets of 8000 bits
// per second become 4000 Kbps.
TEST(ClientLine, ThirdPartyCountsConvertedForServersUpTo550)
{
    default_client();
    RunConfig& c = run_config;
    c.host3 = "h3";
    c.buflen = 1000;
    c.nbuf = 1000000;  // bytes
    c.nbuf_bytes = 1;
    c.rate = 500;  // packets per second
    c.rate_pps = 1;
    set_peer_version(5, 5, 0);
    Sent s = send_line();
    EXPECT_EQ(c.nbuf, 1000u);
    EXPECT_EQ(c.rate, 4000u);  // 500 pps of 8000 bits
    // The conversions have to use the length of 1000 before it is replaced by 0. Cleared first, it
    // would leave nothing to divide the bytes by.
    EXPECT_EQ(c.buflen, 0);    // no -l: the third party run picks its length
    // rfind with position 0 matches only at the start of the line, so this checks the leading keys
    // and leaves the rest of the line open.
    EXPECT_EQ(s.line.rfind("buflen = 0, nbuf = 1000, win = 0, nstream = 1, rate = 4000, ", 0), 0u) << s.line;
}

// Multicast to a 5.1.0 server is the trigger here, one step below its gate. After the abort a side
// still opens its data connections if it is the transmitter without reverse or the receiver with
// it; the other two combinations set skip_data. In the table that is skip_data = 1 exactly when
// trans equals reverse.
TEST(ClientLine, AbandonedRequestStillMakesTheDataConnectionsItOpens)
{
    struct Case {
        int trans, reverse, skip_data;
    };
    const Case cases[] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1, 1}};
    for (const Case& tc : cases) {
        default_client();
        run_config.trans = tc.trans;
        run_config.reverse = tc.reverse;
        run_config.brief = 0;
        run_config.multicast = 1;
        set_peer_version(5, 1, 0);
        // The line and the notices are checked elsewhere, so the result is dropped and only the
        // state left in run_config counts. brief starts at 0 to show that the abort raises it.
        send_line();
        EXPECT_EQ(run_config.abortconn, 1);
        EXPECT_EQ(run_config.brief, 1);
        EXPECT_EQ(run_config.skip_data, tc.skip_data) << tc.trans << tc.reverse;
    }
}

// ------------------------------------------------------------ MSS check

// A loopback TCP connection whose segment size is clamped to mss; fd[0] of
// the client is its connecting end.
struct MssConn {
    int client = -1, accepted = -1;
    explicit MssConn(int mss)
    {
        // The clamp is requested through a hook that loopback_tcp runs on a descriptor, with mss
        // captured by value. TCP_MAXSEG is an upper limit: the kernel may use less, so tests read
        // the real size back from ctlconnmss.
        LoopbackTcp t = loopback_tcp([mss](int fd) { setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss); });
        client = t.client;
        accepted = t.server;
    }
    // The object owns both ends and closes them. run_config.fd[0] merely borrows the client's end,
    // so the object must outlive the client_mss_check calls that use it.
    ~MssConn()
    {
        close(client);
        close(accepted);
    }
};

// The length is halved until it fits: 8192, 4096, 2048, 1024. To keep 128 * 8192 = 1048576 bytes,
// nbuf grows by the same factor of 8 to 1024. The rate in Kbps shrinks by 8, from 4000 to 500,
// since the packet rate is to stay as it was while each packet is an eighth of the size.
TEST(MssCheck, UdpBufferHalvedToFitTheControlConnection)
{
    MssConn conn(1448);
    default_client();
    RunConfig& c = run_config;
    c.fd[0] = conn.client;
    c.udp = 1;
    c.buflen = 8192;
    c.nbuf = 128;
    c.nbuf_bytes = 1;
    c.rate = 4000;
    c.rate_pps = 1;
    // This flag is what brings the two debug lines to standard error. The warning test below runs
    // without it and expects the warning alone.
    c.format = FMT_DEBUGMTU;
    std::string err = capture_output(2, [] { client_mss_check(); });
    // TCP options such as timestamps take room from each segment, so the size may come out below
    // 1448. The bounds hold as long as it is above 1024, which is what makes three halvings the
    // right number.
    int mss = c.ctlconnmss;
    EXPECT_GT(mss, 1024);
    EXPECT_LE(mss, 1448);
    EXPECT_EQ(c.buflen, 1024);  // three halvings
    EXPECT_EQ(c.nbuf, 1024u);   // the same number of bytes
    EXPECT_EQ(c.rate, 500u);    // the same number of packets
    EXPECT_EQ(err, "ctlconnmss = " + std::to_string(mss) + "\nbuflen = 1024\n");
}

// A length the user gave with buflenopt is never halved, even when it exceeds the segment size;
// the client warns and keeps 8192. With FMT_PARSE the same warning becomes one key="value" pair
// with underscores for blanks, so that a program can split the output at spaces.
TEST(MssCheck, GivenBufferLengthStaysWithAWarning)
{
    MssConn conn(1448);
    struct Case {
        uint32_t format;
        const char* text;
    };
    const Case cases[] = {
        {0, "zarvel-t: Warning: IP frags or no data reception since buflen=8192 > ctlconnmss=@\n"},
        {FMT_PARSE, "zarvel-t: Warning=\"IP_frags_or_no_data_reception_since_buflen=8192_>_ctlconnmss=@\"\n"},
    };
    for (const Case& tc : cases) {
        default_client();
        RunConfig& c = run_config;
        c.fd[0] = conn.client;
        c.udp = 1;
        c.buflen = 8192;
        c.buflenopt = 1;
        c.format = tc.format;
        std::string err = capture_output(2, [] { client_mss_check(); });
        std::string expect = tc.text;
        // The @ in the expected text holds the place of the segment size, which is known only
        // after client_mss_check has read it from the connection.
        expect.replace(expect.find('@'), 1, std::to_string(c.ctlconnmss));
        EXPECT_EQ(err, expect);
        EXPECT_EQ(c.buflen, 8192);
    }
}

// At a clamp of 60000 the loopback segment size stays well above 8192, so UDP has nothing to
// halve. The TCP call has to come first: ctlconnmss is still 0 after it, which shows that the
// connection was not even asked, and the UDP call then fills it in.
TEST(MssCheck, TcpAndLoopbackUdpKeepTheirLength)
{
    MssConn conn(60000);
    default_client();
    RunConfig& c = run_config;
    c.fd[0] = conn.client;
    c.buflen = 8192;
    client_mss_check();  // TCP: not looked at
    EXPECT_EQ(c.ctlconnmss, 0);
    c.udp = 1;
    client_mss_check();
    EXPECT_GT(c.ctlconnmss, 8192);
    EXPECT_EQ(c.buflen, 8192);
}

// ------------------------------------------------------------ server parse

struct Parsed {
    // The verdict, and what the parser wrote to standard output: empty for an accepted line, the
    // whole block from KO to KO for a refused one.
    bool ok;
    std::string out;
};

// Parses line as the server's buf holds it.
Parsed parse(const std::string& line)
{
    RunConfig& c = run_config;
    // The buffer grows only when the line and its terminating zero do not fit. The old contents
    // are not needed, so free and malloc do, and mallocsize must change along with buf because the
    // program takes it as the buffer's capacity. default_server has to run first so that the two
    // agree.
    if (line.size() + 1 > static_cast<size_t>(c.mallocsize)) {
        free(c.buf);
        c.mallocsize = static_cast<int>(line.size() + 1);
        c.buf = static_cast<char*>(malloc(line.size() + 1));
    }
    memcpy(c.buf, line.c_str(), line.size() + 1);
    Parsed p{};
    // The lambda writes ok through a reference, as the value captured by capture_output is the
    // text alone.
    p.out = capture_output(1, [&p] { p.ok = parse_param_line(); });
    return p;
}

// Each changed key checks one conversion. win fills both sendwin and rcvwin and sets b_flag; a
// rate of 0 becomes RATE_UNLIMITED; 2.500000 is split into 2 seconds and 500000 microseconds for
// the timer; tos is read as hex, so 1C is 28. The line says trans = 1 and the server ends with 0,
// as it takes the opposite part.
TEST(ServerParse, DefaultLineIsTakenOver)
{
    default_server();
    std::string line = default_line;
    line = with(line, "win", "131072");
    line = with(line, "nstream", "4");
    line = with(line, "timeout", "2.500000");
    line = with(line, "interval", "0.500000");
    line = with(line, "format", "64");
    line = with(line, "tos", "1C");
    line = with(line, "nodelay", "1");
    line = with(line, "rate", "0");
    Parsed p = parse(line);
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(p.out, "");
    const RunConfig& c = run_config;
    EXPECT_EQ(c.trans, 0);
    EXPECT_EQ(c.buflen, 65536);
    EXPECT_EQ(c.nbuf, 2147483647u);
    EXPECT_EQ(c.sendwin, 131072);
    EXPECT_EQ(c.rcvwin, 131072);
    EXPECT_EQ(c.nstream, 4);
    EXPECT_EQ(c.b_flag, 1);
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(c.timeout, 2.5);
    EXPECT_EQ(c.itimer.it_value.tv_sec, 2);
    EXPECT_EQ(c.itimer.it_value.tv_usec, 500000);
    EXPECT_EQ(c.interval, 0.5);
    EXPECT_EQ(c.format, FMT_PARSE);
    EXPECT_EQ(c.tos, 0x1c);
    EXPECT_EQ(c.nodelay, 1);
    EXPECT_EQ(c.irvers, 50505);
    // The line does carry a thirdparty key, with the value _NULL_, which must come out as no host
    // at all.
    EXPECT_EQ(c.host3, nullptr);
    EXPECT_EQ(c.skip_data, 0);
}

// The line is a function so that a row can build it from one or more changed keys. A null block
// stands for a refusal of the timeout whose printed value is not compared.
struct Refusal {
    const char* name;
    std::function<std::string()> line;
    const char* block;
};

TEST(ServerParse, EachCheckRefusesWithItsBlock)
{
    // Changes one key of the default line. It captures the two pointers, not copies of the text,
    // which works because the rows pass string literals.
    auto w = [](const char* key, const char* value) {
        return [key, value] { return with(default_line, key, value); };
    };
    // The ports used run from port to port + nstream - 1, so 65535 with 2 streams would need
    // 65536, and 5000 with 3 covers 5000 to 5002 and hits ctlport. 4990 with 20 covers it too, but
    // the range check comes first and names the block. tos is hex: 100 is 256, one above the
    // limit, and FFFFFFFF lands in an int as -1. A UDP datagram over IPv4 carries at most 65535 -
    // 20 - 8 = 65507 bytes, hence 65508 is refused there, while TCP accepts it in the next test.
    const Refusal cases[] = {
        {"nstream 129", w("nstream", "129"), "KO\nzarvel-r: v5.5.5: invalid nstream\nnstream = 129\nKO\n"},
        {"nstream 0", w("nstream", "0"), "KO\nzarvel-r: v5.5.5: invalid nstream\nnstream = 0\nKO\n"},
        {"port 4999", w("port", "4999"), "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4999/1\nKO\n"},
        {"port 65535 with 2 streams", [] { return with(with(default_line, "port", "65535"), "nstream", "2"); },
         "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 65535/2\nKO\n"},
        {"port below 5000 covering ctlport", [] { return with(with(default_line, "port", "4990"), "nstream", "20"); },
         "KO\nzarvel-r: v5.5.5: invalid port/nstream\nport/nstream = 4990/20\nKO\n"},
        {"ports covering ctlport", [] { return with(with(default_line, "port", "5000"), "nstream", "3"); },
         "KO\nzarvel-r: v5.5.5: ctlport overlaps port/nstream\nctlport = 5000, port/nstream = 5000/3\nKO\n"},
        {"win -1", w("win", "-1"), "KO\nzarvel-r: v5.5.5: invalid win\nwin = -1\nKO\n"},
        {"nbuf 0", w("nbuf", "0"), "KO\nzarvel-r: v5.5.5: invalid nbuf\nnbuf = 0\nKO\n"},
        {"timeout -1", w("timeout", "-1.000000"), "KO\nzarvel-r: v5.5.5: invalid timeout\ntimeout = -1.000000\nKO\n"},
        {"timeout beyond the timer", w("timeout", "1e300"), nullptr},
        {"timeout infinite", w("timeout", "1e999"), "KO\nzarvel-r: v5.5.5: invalid timeout\ntimeout = inf\nKO\n"},
        {"timeout nan", w("timeout", "nan"), nullptr},
        {"interval -1", w("interval", "-1.000000"),
         "KO\nzarvel-r: v5.5.5: invalid interval\ninterval = -1.000000\nKO\n"},
        {"interval infinite", w("interval", "inf"), "KO\nzarvel-r: v5.5.5: invalid interval\ninterval = inf\nKO\n"},
        {"interval huge", w("interval", "3e9"),
         "KO\nzarvel-r: v5.5.5: invalid interval\ninterval = 3000000000.000000\nKO\n"},
        {"multicast ttl 256", w("multicast", "256"),
         "KO\nzarvel-r: v5.5.5: invalid multicast ttl\nmulticast ttl = 256\nKO\n"},
        {"datamss -1", w("datamss", "-1"), "KO\nzarvel-r: v5.5.5: invalid datamss\ndatamss = -1\nKO\n"},
        {"tos 100 hex", w("tos", "100"), "KO\nzarvel-r: v5.5.5: invalid tos\ntos = 256\nKO\n"},
        {"tos FFFFFFFF", w("tos", "FFFFFFFF"), "KO\nzarvel-r: v5.5.5: invalid tos\ntos = -1\nKO\n"},
        {"nbuf_bytes -1", w("nbuf_bytes", "-1"), "KO\nzarvel-r: v5.5.5: invalid nbuf_bytes\nnbuf_bytes = -1\nKO\n"},
        {"rate_pps -1", w("rate_pps", "-1"), "KO\nzarvel-r: v5.5.5: invalid rate_pps\nrate_pps = -1\nKO\n"},
        {"nodelay -1", w("nodelay", "-1"), "KO\nzarvel-r: v5.5.5: invalid nodelay\nnodelay = -1\nKO\n"},
        {"buflen 0", w("buflen", "0"), "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 0\nKO\n"},
        {"buflen -5", w("buflen", "-5"), "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = -5\nKO\n"},
        {"buflen 1 GiB", w("buflen", "1073741824"),
         "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 1073741824\nKO\n"},
        {"UDP buflen above one datagram", [] { return with(with(default_line, "udp", "1"), "buflen", "65508"); },
         "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 65508\nKO\n"},
        {"UDP buflen below the markers", [] { return with(with(default_line, "udp", "1"), "buflen", "4"); },
         "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 4\nKO\n"},
        {"multicast buflen above one datagram",
         [] { return with(with(default_line, "multicast", "1"), "buflen", "70000"); },
         "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 70000\nKO\n"},
        {"3rd party host with _", w("thirdparty", "a_b"),
         "KO\nzarvel-t: v5.5.5: invalid 3rd party host\n3rd party host = 'a_b'\nKO\n"},
        {"3rd party host with ;", w("thirdparty", "a;rm"),
         "KO\nzarvel-t: v5.5.5: invalid 3rd party host\n3rd party host = 'a;rm'\nKO\n"},
    };
    for (const Refusal& tc : cases) {
        // A refused line may already have changed run_config, so every row begins with a fresh
        // server.
        default_server();
        Parsed p = parse(tc.line());
        EXPECT_FALSE(p.ok) << tc.name;
        if (tc.block != nullptr) {
            EXPECT_EQ(p.out, tc.block) << tc.name;
        } else {
            // 37 is the length of this text, so only the heading is compared. 1e300 prints as some
            // three hundred digits, and the sign of a printed nan can vary.
            EXPECT_EQ(p.out.compare(0, 37, "KO\nzarvel-r: v5.5.5: invalid timeout\n"), 0) << tc.name << ": " << p.out;
        }
    }
}

// These are the values next to the refusals above: FF is the largest tos, and 65535 is a valid
// port as long as one stream uses it. A multicast ttl above 0 changes other settings as well,
// turning the request into a single UDP stream at 1000 Kbps.
TEST(ServerParse, AcceptedEdgeValues)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        std::function<bool(const RunConfig&)> check;
    };
    const Case cases[] = {
        {"tos FF", "tos", "FF", [](const RunConfig& c) { return c.tos == 255; }},
        {"multicast ttl 2 forces one UDP stream at 1000 Kbps", "multicast", "2",
         [](const RunConfig& c) { return c.udp == 1 && c.nstream == 1 && c.rate == 1000u && c.multicast == 2; }},
        {"multicast 0 is unicast", "multicast", "0", [](const RunConfig& c) { return c.udp == 0 && c.multicast == 0; }},
        {"3rd party _NULL_ means none", "thirdparty", "_NULL_",
         [](const RunConfig& c) { return c.host3 == nullptr && c.skip_data == 0; }},
        {"port 65535 with one stream", "port", "65535", [](const RunConfig& c) { return c.port == 65535; }},
        {"whole-number timeout", "timeout", "3", [](const RunConfig& c) { return c.itimer.it_value.tv_sec == 3; }},
        {"TCP buflen above one datagram", "buflen", "65508", [](const RunConfig& c) { return c.buflen == 65508; }},
    };
    // The length of 1024 is put in first and the row's own key after it, so the row about buflen
    // replaces 1024 with 65508.
    for (const Case& tc : cases) {
        default_server();
        // A UDP buffer a real client would send, for the multicast case.
        Parsed p = parse(with(with(default_line, "buflen", "1024"), tc.key, tc.value));
        EXPECT_TRUE(p.ok) << tc.name << ": " << p.out;
        EXPECT_TRUE(tc.check(run_config)) << tc.name;
    }
}

// --max-rate holds whatever unit the request is in: a client sends its own
// packet rate converted (rate_pps only says how it was given), a third party
// request passes packets per second on, which count at the buffer length,
// the run's own default length included.
TEST(ServerParse, RateLimitComparesPacketRatesInKbps)
{
    struct Case {
        const char* name;
        const char* buflen;
        const char* udp;
        const char* rate;
        const char* host3;
        bool pps;  // the request says rate_pps = 1
        bool accepted;
    };
    // A packet rate becomes Kbps as rate * buflen * 8 / 1000. At 8192 bytes, 15 packets are 983.04
    // Kbps and pass the limit of 1000, 16 are 1048.576 and do not. A buflen of 0 counts at the
    // default, so 1 packet of 65536 bytes is 524.288 Kbps and passes, and 16 UDP packets at 8192
    // are again too many. Without a third party the number is Kbps even when rate_pps is 1: the
    // 1001 row is refused for 1001, not for its packets.
    const Case cases[] = {
        {"1000 Kbps", "65536", "0", "1000", "_NULL_", false, true},
        {"1001 Kbps", "65536", "0", "1001", "_NULL_", false, false},
        {"converted pps of 1000 Kbps", "65536", "0", "1000", "_NULL_", true, true},
        {"converted pps of 1001 Kbps", "8192", "1", "1001", "_NULL_", true, false},
        {"3rd party 8 pps of 125 bytes is 8 Kbps", "125", "0", "8", "198.18.0.3", true, true},
        {"3rd party 15 pps of 8 KiB UDP", "8192", "1", "15", "198.18.0.3", true, true},
        {"3rd party 16 pps of 8 KiB UDP", "8192", "1", "16", "198.18.0.3", true, false},
        {"3rd party 1000 pps at its 64 KiB default", "0", "0", "1000", "198.18.0.3", true, false},
        {"3rd party 1 pps at its 64 KiB default", "0", "0", "1", "198.18.0.3", true, true},
        {"3rd party 16 pps at its 8 KiB UDP default", "0", "1", "16", "198.18.0.3", true, false},
    };
    for (const Case& tc : cases) {
        default_server();
        run_config.max_rate = 1000;
        std::string line = with(default_line, "buflen", tc.buflen);
        line = with(line, "udp", tc.udp);
        line = with(line, "rate", tc.rate);
        line = with(line, "thirdparty", tc.host3);
        // The key stays at its default unless the row asks for it, so the rows in Kbps look like a
        // plain client's request.
        if (tc.pps) line = with(line, "rate_pps", "1");
        Parsed p = parse(line);
        EXPECT_EQ(p.ok, tc.accepted) << tc.name << ": " << p.out;
        if (!tc.accepted) {
            // Just the heading is searched for, leaving the way the rate itself is printed open.
            EXPECT_NE(p.out.find(": invalid rate\nrate = "), std::string::npos) << tc.name << ": " << p.out;
        }
    }
    // Drops the limit of 1000 so that it cannot reach tests that run later. The buffer is freed
    // first, because the assignment overwrites the only pointer to it.
    free(run_config.buf);
    run_config = RunConfig{};
}

TEST(ServerParse, UnscannableLinesAreEchoedInTheRefusal)
{
    // role: the server's trans (0, or the line's 1 once scanned) inverted.
    struct Case {
        // The line is sent as it stands and must come back unchanged inside the block.
        const char* line;
        const char* role;
    };
    // The place of the bad value decides the role: nbuf, rate and port stand before trans, so the
    // server still has its own 0, while vers and the optional keys come after it. The numbers lie
    // just or far outside their types: 4294967296 is one more than 32 bits hold, 1FFFFFFFF needs
    // 33 bits, 3000000000 exceeds a signed int. The last row would misbehave if the line were ever
    // used as a printf format; it must be echoed character by character.
    const Case cases[] = {
        {"garbage\n", "-t"},
        {"buflen = 65536, nbuf = 2147483647\n", "-t"},
        {"buflen = 99999999999, nbuf = 1, win = 0, nstream = 1, rate = 1, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5\n",
         "-t"},
        {"buflen = 1024, nbuf = -1, win = 0, nstream = 1, rate = 1, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5\n",
         "-t"},
        {"buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 4294967296, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5\n",
         "-t"},
        {"buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 1, port = 70000, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5\n",
         "-t"},
        {"buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 1, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 99999999999.5.5\n",
         "-r"},
        {"buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 1, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5, tos = 1FFFFFFFF\n",
         "-r"},
        {"buflen = 1024, nbuf = 1, win = 0, nstream = 1, rate = 1, port = 5001, trans = 1, braindead = 0, "
         "timeout = 1, udp = 0, vers = 5.5.5, datamss = 3000000000\n",
         "-r"},
        {"%s%n%s%n\n", "-t"},
    };
    for (const Case& tc : cases) {
        default_server();
        Parsed p = parse(tc.line);
        EXPECT_FALSE(p.ok) << tc.line;
        EXPECT_EQ(p.out, std::string("KO\nzarvel") + tc.role +
                             ": v5.5.5: error scanning parameters\nmay be using older client version than server\n" +
                             tc.line + "KO\n");
    }
    // A line that lacks its newline gets one in the block, so the closing KO still stands on a
    // line of its own. The 15 characters compared are the newline before the echo, the 10 of the
    // text, its added newline and the closing KO with its own.
    default_server();
    Parsed p = parse("no newline");
    EXPECT_EQ(p.out.substr(p.out.size() - 15), "\nno newline\nKO\n");
}

// The line claims 5.5.5, so the server looks for all optional keys and finds them absent, empty or
// unreadable. That is no error: the defaults apply. A value that can be read but is out of range,
// such as tos 100, is refused instead.
TEST(ServerParse, MissingOrMalformedOptionalKeysTakeDefaults)
{
    const char base[] =
        "buflen = 65536, nbuf = 10, win = 0, nstream = 1, rate = 100, port = 5001, trans = 1, braindead = 0, "
        "timeout = 10.000000, udp = 0, vers = 5.5.5";
    // The third line also ends without a newline right after an equals sign, so the parser meets
    // the end of the text where a value should begin.
    const std::string lines[] = {
        std::string(base) + "\n",
        std::string(base) + ", interval = abc, tos = zz, multicast = \n",
        std::string(base) + ", tos =",
        std::string(base) + ", nodelay =\n",
        std::string(base) + ", thirdparty =\n",
        std::string(base) + ", thirdparty = \n",
    };
    for (const std::string& line : lines) {
        default_server();
        // The 7s are leftovers as from an earlier client. Finding 0 afterwards shows that the
        // parse resets these settings and does not just leave them alone.
        run_config.interval = 7;
        run_config.tos = 7;
        run_config.mc_param = 7;
        Parsed p = parse(line);
        EXPECT_TRUE(p.ok) << line << p.out;
        const RunConfig& c = run_config;
        EXPECT_EQ(c.interval, 0) << line;
        EXPECT_EQ(c.tos, 0) << line;
        EXPECT_EQ(c.mc_param, 0) << line;
        EXPECT_EQ(c.nodelay, 0) << line;
        EXPECT_EQ(c.host3, nullptr) << line;
    }
}

// What counts is the version in the line, not the keys that happen to be there. A 3.3.1 client is
// too old for interval, which starts at 3.3.2, and for reverse, so both values are passed over
// without a refusal.
TEST(ServerParse, OptionalKeysAreReadOnlyFromClientsThatSendThem)
{
    default_server();
    std::string line = with(with(default_line, "vers", "3.3.1"), "interval", "2.000000");
    line = with(line, "reverse", "1");
    Parsed p = parse(line);
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(run_config.irvers, 30301);
    EXPECT_EQ(run_config.interval, 0);
    EXPECT_EQ(run_config.reverse, 0);
}

TEST(ServerParse, ThirdPartyAndTracerouteRequests)
{
    default_server();
    // With no3rd set the server turns down any third party before it matters whether the host is
    // valid, and this block has no version heading.
    run_config.no3rd = 1;
    Parsed p = parse(with(default_line, "thirdparty", "h3"));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "KO\ndoesn't allow 3rd party zarvel\nKO\n");

    default_server();
    // A host of 100 characters is cut to 80 and still accepted.
    std::string line = with(default_line, "thirdparty", std::string(100, 'a'));
    // A replace of 0 characters is an insertion: brief3 goes between thirdparty and multicast,
    // where the client writes it.
    line.replace(line.find(" , multicast"), 0, " , brief3 = 0");
    p = parse(line);
    EXPECT_TRUE(p.ok) << p.out;
    EXPECT_EQ(std::string(run_config.host3), std::string(80, 'a'));
    // The server only passes the request on, so it opens no data connections itself, and brief is
    // forced to 1 while the client's own wish is kept apart in brief3. The traceroute request
    // below sets the same two.
    EXPECT_EQ(run_config.skip_data, 1);
    EXPECT_EQ(run_config.brief, 1);
    EXPECT_EQ(run_config.brief3, 0);

    default_server();
    p = parse(with(default_line, "traceroute", "1"));
    EXPECT_TRUE(p.ok) << p.out;
    EXPECT_EQ(run_config.skip_data, 1);
    EXPECT_EQ(run_config.brief, 1);
}

// An accepted request commits no memory: the buffer of the client's length
// is made (and patterned) at the start of the transfer, fit_data_buffer
// with the request's length, as main does.
TEST(ServerParse, BufferIsMadeForTheTransferNotTheRequest)
{
    default_server();
    // The requests below run on one server without a new default_server, as successive clients
    // would, so leftovers of one could show up in the next.
    RunConfig& c = run_config;
    Parsed p = parse(with(default_line, "buflen", "67108864"));
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(c.buflen, 67108864);
    // 64 MiB were requested and accepted, yet the buffer keeps its 65536 bytes: the parse records
    // the length and allocates nothing.
    EXPECT_EQ(c.mallocsize, 65536);

    p = parse(with(default_line, "buflen", "100000"));
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(c.mallocsize, 65536);
    fit_data_buffer(c.buflen);
    EXPECT_GE(c.mallocsize, 100000);
    // The pattern runs through the 95 printable ASCII characters from the blank on. 99999 % 95 is
    // 59, so the last byte of the request is character 91, a left bracket.
    EXPECT_EQ(c.buf[99999], static_cast<char>(' ' + 99999 % 95));

    // A received buffer is patterned again before it may be sent.
    memset(c.buf, 'X', 100000);
    p = parse(with(default_line, "buflen", "100000"));
    ASSERT_TRUE(p.ok);
    // The buffer is already large enough here, so this call has nothing to allocate and must still
    // write the pattern. The parse left the start of the line at the front of the buffer, so a
    // blank at index 0 can come only from the new pattern.
    fit_data_buffer(c.buflen);
    EXPECT_EQ(c.buf[0], ' ');

    // A traceroute length of 0 is no data length for the next client.
    p = parse(with(with(default_line, "traceroute", "1"), "buflen", "0"));
    ASSERT_TRUE(p.ok);
    // Cleared by hand, since the same server state goes on. The next line asks for 0 bytes without
    // a traceroute and has to be refused, which shows that the accepted 0 opened no way for a
    // later request.
    c.traceroute = 0;
    p = parse(with(default_line, "buflen", "0"));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "KO\nzarvel-r: v5.5.5: invalid buflen\nbuflen = 0\nKO\n");
}

// Opt-in keys: appended behind every other piece, only when used; the
// server takes them, tries the congestion control on a socket and refuses
// what the kernel would not take before it accepts the request.
TEST(OptInKeys, SentOnlyWhenUsedAndTakenByTheServer)
{
    default_client();
    // With both settings unused the line is the plain default, so a server that does not know the
    // keys sees nothing new.
    EXPECT_EQ(send_line().line, default_line);
    strcpy(run_config.congestion, "reno");
    run_config.fq_rate = 200000;
    std::string line = send_line().line;
    std::string tail = " , congestion = reno , fq_rate = 200000\n";
    std::string expect = default_line;
    // The last character is the newline; the tail that replaces it brings its own.
    expect.replace(expect.size() - 1, 1, tail);
    EXPECT_EQ(line, expect);

    default_server();
    // The server gets the very line the client wrote, so a change to the format on one side alone
    // fails here. reno is built into every Linux kernel, which lets the trial on a socket succeed.
    Parsed p = parse(line);
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_STREQ(run_config.congestion, "reno");
    EXPECT_EQ(run_config.fq_rate, 200000u);

    // A later client without the keys gets the system's defaults.
    p = parse(default_line);
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_STREQ(run_config.congestion, "");
    EXPECT_EQ(run_config.fq_rate, 0u);
}

TEST(OptInKeys, CongestionRefusals)
{
    std::string base = default_line;
    base.pop_back();
    // nosuchcc is a well-formed name that fails only when the system is asked, so its block
    // carries the error text and the allowed list. The other three are turned down on their form
    // alone: a character outside the permitted ones, 16 letters where Linux holds 15 and a
    // terminating zero, and an empty name.
    const struct {
        const char* value;
        const char* block;
    } cases[] = {
        {"nosuchcc", "KO\nzarvel-r: v5.5.5: invalid congestion\ncongestion control \"nosuchcc\" refused: "
                     "No such file or directory; allowed: "},
        {"a;b", "KO\nzarvel-r: v5.5.5: invalid congestion\ncongestion = a;b\nKO\n"},
        {"abcdefghijklmnop", "KO\nzarvel-r: v5.5.5: invalid congestion\ncongestion = abcdefghijklmnop\nKO\n"},
        {"", "KO\nzarvel-r: v5.5.5: invalid congestion\ncongestion = \nKO\n"},
    };
    for (const auto& tc : cases) {
        default_server();
        Parsed p = parse(base + " , congestion = " + tc.value + "\n");
        EXPECT_FALSE(p.ok) << tc.value;
        // Only the start is compared, because the list of allowed algorithms differs between
        // machines. The check after it makes sure the block is still closed by KO.
        EXPECT_EQ(p.out.rfind(tc.block, 0), 0u) << tc.value << ": " << p.out;
        EXPECT_EQ(p.out.substr(p.out.size() - 3), "KO\n") << p.out;
    }
}

}  // namespace

// --omit: the key goes last and only with the option; the server takes it
// when it leaves a counted part of a timed test and refuses it otherwise.
TEST(ClientLine, OmitKeyOnlyWhenAsked)
{
    default_client();
    run_config.omit = 1.5;
    std::string expect = default_line;
    // Inserted in front of the final newline, behind all other keys.
    expect.insert(expect.size() - 1, " , omit = 1.500000");
    EXPECT_EQ(send_line().line, expect);
}

TEST(ServerParse, OmitKeyIsTakenWhenItLeavesACountedPart)
{
    // Builds a request from the three values that decide about omit. An nbuf of 2147483647 is the
    // default line's value and stands for a test that is not limited by a count.
    auto line = [](const char* omit, const char* timeout, const char* nbuf) {
        std::string l = with(with(default_line, "timeout", timeout), "nbuf", nbuf);
        l.insert(l.size() - 1, std::string(" , omit = ") + omit);
        return l;
    };
    default_server();
    Parsed p = parse(line("1.000000", "3.000000", "2147483647"));
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(run_config.omit, 1.0);
    default_server();
    ASSERT_TRUE(parse(default_line).ok);
    EXPECT_EQ(run_config.omit, 0.0);

    struct Case {
        const char* name;
        const char* omit;
        const char* timeout;
        const char* nbuf;
        const char* detail;
    };
    // The omitted part must be shorter than the time limit: at 3 of 3 seconds nothing would be
    // left to count. A limit by count is refused even when the times would fit, and so is a
    // timeout of 0. nan needs care, because each ordering comparison with it is false and a check
    // written the wrong way round would let it pass.
    const Case cases[] = {
        {"at the time limit", "3.000000", "3.000000", "2147483647", "omit = 3.000000, timeout = 3.000000\n"},
        {"beyond it", "4.000000", "3.000000", "2147483647", "omit = 4.000000, timeout = 3.000000\n"},
        {"with a count", "1.000000", "3.000000", "1000", "omit = 1.000000, timeout = 3.000000\n"},
        {"without a time limit", "1.000000", "0.000000", "1000", "omit = 1.000000, timeout = 0.000000\n"},
        {"negative", "-1.000000", "3.000000", "2147483647", "omit = -1.000000, timeout = 3.000000\n"},
        {"not a number", "nan", "3.000000", "2147483647", "omit = nan, timeout = 3.000000\n"},
    };
    for (const Case& tc : cases) {
        default_server();
        Parsed r = parse(line(tc.omit, tc.timeout, tc.nbuf));
        EXPECT_FALSE(r.ok) << tc.name;
        EXPECT_EQ(r.out, std::string("KO\nzarvel-r: v5.5.5: invalid omit\n") + tc.detail + "KO\n") << tc.name;
    }
}

// A server run as root could set any algorithm the kernel has (and load the
// module of one it lacks): a client's name must be in the list the kernel
// allows unprivileged processes, so the refusal is the same either way.
TEST(OptInKeys, CongestionOutsideTheAllowedListIsRefused)
{
    // Returns the file's first line with a blank at either end, so that a search for a name
    // between blanks matches whole names only. A file that cannot be opened gives an empty string.
    auto read_list = [](const char* path) {
        char text[256] = "";
        FILE* f = fopen(path, "r");
        if (f == nullptr) return std::string();
        if (fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
        fclose(f);
        std::string s = text;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return " " + s + " ";
    };
    std::string allowed = read_list("/proc/sys/net/ipv4/tcp_allowed_congestion_control");
    std::string available = read_list("/proc/sys/net/ipv4/tcp_available_congestion_control");
    std::string name;
    // Starts behind the leading blank and steps from blank to blank; the trailing one guarantees
    // that find succeeds for the last name too. The empty-word test covers a list without names.
    // When several algorithms are available but not allowed, the last one is used.
    for (size_t at = 1; at < available.size();) {
        size_t end = available.find(' ', at);
        std::string word = available.substr(at, end - at);
        if (!word.empty() && allowed.find(" " + word + " ") == std::string::npos) name = word;
        at = end + 1;
    }
    // Needs a kernel with an algorithm that is available but not allowed; without one there is
    // nothing to refuse.
    if (name.empty()) GTEST_SKIP() << "every available congestion control is allowed";
    std::string line = default_line;
    line.insert(line.size() - 1, " , congestion = " + name);
    default_server();
    Parsed p = parse(line);
    EXPECT_FALSE(p.ok);
    // The text is the one for a missing privilege, whoever runs the test. The substr takes off the
    // two blanks that read_list added.
    std::string block = "KO\nzarvel-r: v5.5.5: invalid congestion\ncongestion control \"" + name +
                        "\" refused: Operation not permitted; allowed: " + allowed.substr(1, allowed.size() - 2) +
                        "\nKO\n";
    EXPECT_EQ(p.out, block);
    EXPECT_STREQ(run_config.congestion, "");
}

// A forking server's process claims its client's test slot only once the
// request passed every check: one refused by the last check (the omit) asks
// the listener nothing, an accepted one asks ('?') and takes the answer.
TEST(ServerParse, OnlyAnAcceptedRequestClaimsATestSlot)
{
    // sv[0] plays the server process's end and sv[1] the listener's, so the test can see what is
    // asked and answer it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string timed = with(default_line, "timeout", "3.000000");
    std::string bad = timed;
    // 4 seconds to omit out of 3: every other check passes and only the last one refuses.
    bad.insert(bad.size() - 1, " , omit = 4.000000");

    default_server();
    run_config.slot_fd = sv[0];
    Parsed refused = parse(bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.out.find("invalid omit"), std::string::npos) << refused.out;
    char asked = 0;
    // With MSG_DONTWAIT an empty socket returns -1 at once; a blocking read would hang here when
    // the code is right.
    EXPECT_EQ(recv(sv[1], &asked, 1, MSG_DONTWAIT), -1) << "a refused request claimed a slot";

    default_server();
    run_config.slot_fd = sv[0];
    // The answer is queued before the parse, because everything runs in one thread and the parser
    // would otherwise wait for a grant that nobody sends.
    ASSERT_EQ(send(sv[1], "Y", 1, 0), 1);  // the listener's grant, waiting
    Parsed accepted = parse(timed);
    EXPECT_TRUE(accepted.ok) << accepted.out;
    ASSERT_EQ(recv(sv[1], &asked, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(asked, '?');

    // Reset before the sockets are closed, so that a later parse does not ask for a slot on a
    // closed descriptor or on one the system has given out again.
    run_config.slot_fd = -1;
    close(sv[0]);
    close(sv[1]);
}
