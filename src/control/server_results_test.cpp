// The client's collection of the server's final lines, with a fake server
// on a socketpair that stands in for the control connection (descriptor 0).
#include "control/server_results.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/run_config.h"
#include "control/line_reader.h"
#include "unit_support.h"

namespace {

using std::string;

// No line here has "real" with "seconds", "sys" or "KB/cpu", so the result, stats and CPU branches
// of collect_server_line pass them by and only the identifier is inserted.
const string hdr =
    "zarvel-r: v5.5.5: socket\n"
    "zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n"
    "zarvel-r: accept from 127.0.0.1\n"
    "zarvel-r: send window size = 2626560, receive window size = 131072\n";
// "real" and "seconds" together select scan_result, which takes all four figures from this line.
const string result_plain =
    "zarvel-r: 10.2345 MB in 2.00 real seconds = 5240.06 KB/sec = 42.9260 Mbps\n";
// Has "seconds" but not "real", so it is not scanned as a result; "KB/cpu" then drops it unless
// verbose is set.
const string cpu_plain = "zarvel-r: 10.2345 MB in 0.12 CPU seconds = 87336.53 KB/cpu sec\n";
const string io_plain = "zarvel-r: 1310 I/O calls, msec/call = 1.56, calls/sec = 655.00\n";
// Has "real" but not "seconds", so it gets past the result test and is recognised by "sys". The
// CPU share taken from it is 6.
const string stats_plain = "zarvel-r: 0.0user 0.1sys 0:02real 6% 0i+0d 512maxrss 0+3pf 1310+2csw\n";
const string stats_plain_hours =
    "zarvel-r: 0.0user 0.1sys 1:00:02real 4% 0i+0d 512maxrss 0+3pf 1310+2csw\n";
const string result_parse =
    "zarvel-r: megabytes=10.2345 real_seconds=2.00 rate_KBps=5240.06 rate_Mbps=42.9260\n";
// Spelled without "KB/cpu", so the parse form of the CPU line is kept even when verbose is 0.
const string cpu_parse = "zarvel-r: megabytes=10.2345 cpu_seconds=0.12 KB_per_cpu_second=87336.53\n";
const string io_parse = "zarvel-r: io_calls=1310 msec_per_call=1.56 calls_per_sec=655.00\n";
// "system=" contains "sys", which sends this line to scan_stats; the scan for the share starts
// behind "stats=cpu".
const string stats_parse =
    "zarvel-r: stats=cpu user=0.0 system=0.1 elapsed=0:02 cpu=6% memory=0i+0d-512maxrss "
    "io=0+3pf swaps=1310+2csw\n";
const string stats_parse_hours =
    "zarvel-r: stats=cpu user=0.0 system=0.1 elapsed=1:00:02 cpu=4% memory=0i+0d-512maxrss "
    "io=0+3pf swaps=1310+2csw\n";

// "zarvel-r: x" -> "zarvel-r-lab1: x" on every line that begins with "zarvel-".
string with_ident(const string& text, const string& ident)
{
    string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The newline stays with its line; a last line without one runs to the end of the text.
        end = end == string::npos ? text.size() : end + 1;
        string line = text.substr(pos, end - pos);
        // "zarvel-r" is 8 characters, so the identifier goes in at index 8. "zarvel-" with its
        // newline is 8 bytes and stays as it is, while "zarvel-r" with its newline is 9 and is
        // changed.
        if (line.rfind("zarvel-", 0) == 0 && line.size() >= 9) line.insert(8, ident);
        out += line;
        pos = end;
    }
    return out;
}

void write_all(int fd, const string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        // A failed write ends quietly; the test then notices the missing text in its own
        // comparisons.
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Holds one fake connection at a time. A test that needs several calls TearDown and SetUp by hand
// between them, so both must bear being called more than once.
class ServerResults : public ::testing::Test {
protected:
    int saved_stdin = -1;
    int peer = -1;
    pid_t writer = -1;

    void SetUp() override
    {
        run_config = RunConfig{};
        run_config.clientserver = 1;
        run_config.client = 1;
        run_config.buflen = 8192;
    }

    void TearDown() override
    {
        // After print_server_trailer ctlconn is already null and descriptor 0 closed; the null
        // check and the dup2 below cover that state as well as an untouched connection.
        if (run_config.ctlconn) fclose(run_config.ctlconn);
        run_config.ctlconn = nullptr;
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        }
        if (peer >= 0) close(peer);
        if (writer > 0) waitpid(writer, nullptr, 0);
        // Back to -1, so that the runner's own TearDown after a manual one closes and waits for
        // nothing twice.
        saved_stdin = peer = writer = -1;
        ctl_reader_reset();
    }

    // A fake server that sends script and then ends its sending side; with a
    // delay the script is written by a child once the client is waiting.
    void serve(const string& script, int delay_ms = 0)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        saved_stdin = dup(0);
        dup2(sv[0], 0);
        // Same layout as in the client: descriptor 0 is a duplicate of fd[0], and ctlconn is
        // opened on fd[0] itself. The close order in print_server_trailer depends on it.
        run_config.fd[0] = sv[0];
        run_config.ctlconn = fdopen(sv[0], "w");
        ctl_reader_reset();
        peer = sv[1];
        if (delay_ms == 0) {
            // Written before the client reads anything, so the whole script has to fit into the
            // socket's buffer or this call blocks.
            write_all(peer, script);
            // Ends only the sending direction: the client reads to end of file, while peer stays
            // open so that a test can watch the client close its side.
            shutdown(peer, SHUT_WR);
            return;
        }
        writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            write_all(sv[1], script);
            shutdown(sv[1], SHUT_WR);
            // Keeps the child from flushing inherited stdio buffers and from running the remaining
            // tests.
            _exit(0);
        }
        close(peer);
        peer = -1;
    }

    // What the collection shows at once.
    string collect()
    {
        // Returns only what is printed during the collection, that is alerting lines in brief
        // mode; the collected text itself is in srvrbuf.
        return capture_stdout(read_server_results);
    }

    string trailer()
    {
        // Works once per serve, since print_server_trailer closes descriptor 0 and the control
        // socket.
        return capture_stdout(print_server_trailer);
    }

    void expect_bounded()
    {
        // The terminating zero must lie inside srvrbuf, which leaves at most 4095 bytes of text.
        EXPECT_LT(strlen(run_config.srvrbuf), sizeof run_config.srvrbuf);
    }
};

// The figures expected in srvr_MB, srvr_realt, srvr_KBps, srvr_Mbps and srvr_cpu_util.
struct Figures {
    double mb, realt, kbps, mbps;
    int cpu;
};

struct Case {
    const char* what;
    // The rows are filled by position: 1, 0, 0, 1 is a TCP transmitter without -vv in brief mode.
    int trans, udp, verbose, brief;
    // Sets the form the client expects, not the form of the script. When the two differ, sscanf
    // converts nothing and the figures stay 0.
    bool parse;
    const char* ident;
    string script;
    string expect_buf;
    string expect_shown;
    Figures expect;
};

TEST_F(ServerResults, Collection)
{
    const Figures tcp = {10.2345, 2.00, 5240.06, 42.9260, 6};
    const Figures none = {0, 0, 0, 0, 0};
    const string final_plain = result_plain + cpu_plain + io_plain + stats_plain;
    const string final_parse = result_parse + cpu_parse + io_parse + stats_parse;
    // Shown at once are the warning, error and debug lines. "errno=9" does not alert, so it is
    // collected only, and without the "zarvel-" prefix it gets no identifier.
    const string warn =
        "zarvel-r: Warning: send window size 212992 < requested window size 8388608\n"
        "zarvel-r: v5.5.5: Error: accept: Bad file descriptor\n"
        "errno=9\n"
        "zarvel-r: Debug: something\n";
    // In the UDP row the client sent 10 MB and the server counted 9.9: the missing 0.1 MB is
    // 104857.6 bytes, or 12.8 buffers of 8192, shown as 13 of 1280 and 1.00%. The NUL row passes
    // the length 18 because a plain literal would end at the zero byte.
    const Case cases[] = {
        {"plain, CPU line dropped without -vv, ident inserted", 1, 0, 0, 1, false, "-lab1",
         hdr + final_plain, with_ident(hdr + result_plain + io_plain + stats_plain, "-lab1"), "",
         tcp},
        {"plain with -vv keeps the CPU line", 1, 0, 1, 0, false, "", hdr + final_plain,
         hdr + final_plain, "", tcp},
        {"stats line with hours", 0, 0, 0, 0, false, "",
         result_plain + io_plain + stats_plain_hours, result_plain + io_plain + stats_plain_hours,
         "", {10.2345, 2.00, 5240.06, 42.9260, 4}},
        {"parse: the CPU line has no KB/cpu and stays", 1, 0, 0, 0, true, "-x", final_parse,
         with_ident(final_parse, "-x"), "", tcp},
        {"parse stats with hours", 1, 0, 0, 0, true, "", result_parse + stats_parse_hours,
         result_parse + stats_parse_hours, "", {10.2345, 2.00, 5240.06, 42.9260, 4}},
        {"plain client reading parse lines takes no figures", 1, 0, 0, 0, false, "", final_parse,
         final_parse, "", none},
        {"brief: warnings, errors and debug lines shown at once", 1, 0, 0, 1, false, "-lab1",
         hdr + warn + final_plain, with_ident(hdr + warn + result_plain + io_plain + stats_plain, "-lab1"),
         with_ident(warn.substr(0, warn.find("errno")) + "zarvel-r: Debug: something\n", "-lab1"),
         tcp},
        {"verbose: nothing shown during the collection", 1, 0, 0, 0, false, "", hdr + warn,
         hdr + warn, "", none},
        {"server closes without result lines", 1, 0, 0, 1, false, "-lab1", hdr,
         with_ident(hdr, "-lab1"), "", none},
        {"server sends nothing", 1, 0, 0, 1, false, "", "", "", "", none},
        {"udp transmitter adds the drop/loss line", 1, 1, 0, 0, false, "-lab1",
         "zarvel-r: 9.9000 MB in 2.00 real seconds = 5068.80 KB/sec = 41.5236 Mbps\n" + io_plain,
         "zarvel-r-lab1: 9.9000 MB in 2.00 real seconds = 5068.80 KB/sec = 41.5236 Mbps\n"
         "zarvel-r-lab1: 13 / 1280 drop/pkt 1.00% data loss\n" +
             with_ident(io_plain, "-lab1"),
         "", {9.9, 2.00, 5068.80, 41.5236, 0}},
        {"udp transmitter, parse, no ident", 1, 1, 0, 0, true, "",
         "zarvel-r: megabytes=10.0000 real_seconds=2.00 rate_KBps=5120.00 rate_Mbps=41.9430\n",
         "zarvel-r: megabytes=10.0000 real_seconds=2.00 rate_KBps=5120.00 rate_Mbps=41.9430\n"
         "zarvel-r: drop=0 pkt=1280 data_loss=0.00000\n",
         "", {10.0, 2.00, 5120.00, 41.9430, 0}},
        {"udp receiver adds nothing", 0, 1, 0, 0, false, "", result_plain + stats_plain,
         result_plain + stats_plain, "", tcp},
        {"a line with a NUL byte keeps its text before it", 1, 0, 0, 0, false, "",
         string("zarvel-r: abc\0def\n", 18) + io_plain, "zarvel-r: abc\n" + io_plain, "", none},
        {"short zarvel- line", 1, 0, 0, 0, false, "-q", "zarvel-\nzarvel-r\n", "zarvel-\nzarvel-r-q\n",
         "", none},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Must come before the settings and before serve, as it replaces the whole run_config,
        // fd[0] and ctlconn included.
        SetUp();
        RunConfig& c = run_config;
        c.trans = k.trans;
        c.udp = k.udp;
        c.verbose = k.verbose;
        c.brief = k.brief;
        if (k.parse) c.format |= FMT_PARSE;
        strcpy(c.ident, k.ident);
        c.nbytes = 10485760;  // own_mb 10.0000
        serve(k.script);
        string shown = collect();
        EXPECT_EQ(string(c.srvrbuf), k.expect_buf);
        EXPECT_EQ(shown, k.expect_shown);
        // Set even when the server sent nothing: it says that the collection ran, not that a
        // result arrived.
        EXPECT_EQ(c.got_srvr_output, 1);
        EXPECT_DOUBLE_EQ(c.srvr_MB, k.expect.mb);
        EXPECT_DOUBLE_EQ(c.srvr_realt, k.expect.realt);
        EXPECT_DOUBLE_EQ(c.srvr_KBps, k.expect.kbps);
        EXPECT_DOUBLE_EQ(c.srvr_Mbps, k.expect.mbps);
        EXPECT_EQ(c.srvr_cpu_util, k.expect.cpu);
        expect_bounded();
        TearDown();
    }
}

string filler(int lines)
{
    string s;
    for (int i = 0; i < lines; ++i) {
        char line[96];
        // The running number makes lines distinct, so a lost or doubled line at the cut shows up
        // in the comparison.
        snprintf(line, sizeof line, "zarvel-r: filler line %03d ..................................\n", i);
        s += line;
    }
    return s;
}

// Output beyond the 4096 bytes: the line that does not fit ends the
// collection; brief mode shows everything from it on, whole and unchanged.
TEST_F(ServerResults, OutputBeyondTheBufferBrief)
{
    const string script = filler(100) + result_plain + stats_plain;
    // Guards the premise: a shorter script would fit and the test would pass through no cut at
    // all.
    ASSERT_GT(script.size(), 4096u);
    run_config.trans = 1;
    serve(script);
    EXPECT_EQ(collect(), "");
    expect_bounded();
    string kept = run_config.srvrbuf;
    EXPECT_GT(kept.size(), 4000u);
    // No identifier is set, so the kept text must be an exact beginning of the script, and it must
    // end on a whole line.
    EXPECT_EQ(kept, script.substr(0, kept.size()));
    EXPECT_EQ(kept.back(), '\n');
    EXPECT_EQ(run_config.srvr_MB, 0.0);  // the result line came after the cut
    // The trailer prints the part that was set aside and then reads on from the connection.
    // Together they must continue the script right where srvrbuf ends, with no byte missing or
    // repeated.
    EXPECT_EQ(trailer(), script.substr(kept.size()));
}

TEST_F(ServerResults, OutputBeyondTheBufferVerbose)
{
    const string script = filler(100) + result_plain;
    run_config.trans = 1;
    run_config.brief = 0;
    serve(script);
    EXPECT_EQ(collect(), "");
    string kept = run_config.srvrbuf;
    // Outside brief mode the trailer prints an empty line and srvrbuf; the line that did not fit
    // and those after it do not appear.
    EXPECT_EQ(trailer(), "\n" + kept);
}

TEST_F(ServerResults, LongLinesKeepTheirRest)
{
    // At 624 bytes this is longer than the pieces of the phase 1 relay, but the collection reads
    // straight into the free part of srvrbuf, so the line stays whole and gets the identifier
    // once.
    const string long_line = "zarvel-r: Warning: " + string(600, 'w') + " end\n";
    run_config.trans = 1;
    strcpy(run_config.ident, "-lab1");
    serve(long_line + result_plain);
    string shown = collect();
    string expect = with_ident(long_line, "-lab1");
    EXPECT_EQ(shown, expect);
    EXPECT_EQ(string(run_config.srvrbuf), expect + with_ident(result_plain, "-lab1"));
    EXPECT_DOUBLE_EQ(run_config.srvr_MB, 10.2345);
    expect_bounded();
}

TEST_F(ServerResults, LineLongerThanTheBufferBrief)
{
    // 5011 bytes, more than the whole of srvrbuf. The reader returns a piece without a newline,
    // which is set aside, and the trailer reads the rest of the same line behind it.
    const string huge = "zarvel-r: " + string(5000, 'h') + "\n";
    const string script = hdr + huge + result_plain;
    run_config.trans = 1;
    serve(script);
    collect();
    expect_bounded();
    EXPECT_EQ(string(run_config.srvrbuf), hdr);
    EXPECT_EQ(trailer(), huge + result_plain);
}

// The line fits as sent but not once the identifier is inserted.
TEST_F(ServerResults, RewrittenLineThatDoesNotFit)
{
    const string big = string(4000, 'x') + "\n";  // no identifier to insert
    const string tight = "zarvel-r: " + string(83, 'b') + "\n";  // exactly the space left
    // 4001 + 94 = 4095 bytes, so the second line just fits with its terminating zero. The five
    // characters of "-lab1" no longer do, and the line is set aside.
    ASSERT_EQ(big.size() + tight.size(), sizeof run_config.srvrbuf - 1);
    const string tail = "zarvel-r: tail\n";
    run_config.trans = 1;
    strcpy(run_config.ident, "-lab1");
    serve(big + tight + tail);
    collect();
    expect_bounded();
    EXPECT_EQ(string(run_config.srvrbuf), big);
    // A line that could not take the identifier is shown as the server sent it.
    EXPECT_EQ(trailer(), tight + tail);
}

TEST_F(ServerResults, UdpAddedLineThatDoesNotFit)
{
    const string big = string(4000, 'x') + "\n";
    // These 73 bytes leave 22 of the 4096 free, while the drop line needs 45 and a zero. The
    // result is kept with its figures, and the collection stops there, with the I/O line still
    // unread.
    const string result = "zarvel-r: 9.9000 MB in 2.00 real seconds = 5068.80 KB/sec = 41.5236 Mbps\n";
    run_config.trans = 1;
    run_config.udp = 1;
    run_config.nbytes = 10485760;
    serve(big + result + io_plain);
    collect();
    expect_bounded();
    EXPECT_EQ(string(run_config.srvrbuf), big + result);
    EXPECT_DOUBLE_EQ(run_config.srvr_MB, 9.9);
}

TEST_F(ServerResults, CutLastLineIsNotCollected)
{
    run_config.trans = 1;
    serve(result_plain + "zarvel-r: Warning: cut");
    // Without a newline the line counts as not fitting, so it is not shown at once although it is
    // a warning; the trailer brings it.
    EXPECT_EQ(collect(), "");
    EXPECT_EQ(string(run_config.srvrbuf), result_plain);
    EXPECT_EQ(trailer(), "zarvel-r: Warning: cut");
}

// "DONE" seen during the transfer leaves descriptor 0 non-blocking; the
// collection still waits for the server's lines.
TEST_F(ServerResults, WaitsOnANonBlockingDescriptor)
{
    run_config.trans = 1;
    serve(result_plain + stats_plain, 200);
    int flags = fcntl(0, F_GETFL);
    // Set after serve, which is what puts the socket on descriptor 0. If read_server_results left
    // the flag on, its first read would find nothing in the 200 ms delay and the collection would
    // end empty.
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    collect();
    EXPECT_DOUBLE_EQ(run_config.srvr_MB, 10.2345);
    EXPECT_EQ(run_config.srvr_cpu_util, 6);
}

TEST_F(ServerResults, TrailerBriefRelaysUnchangedAndCloses)
{
    // Lines that arrive after the collection are relayed as they come, with
    // no identifier inserted.
    const string late = "zarvel-r: late line\nsecond " + string(5000, 's') + "\nno newline";
    run_config.brief = 1;
    strcpy(run_config.ident, "-lab1");
    serve(late);
    // Kept here because print_server_trailer sets fd[0] to -1.
    int control = run_config.fd[0];
    EXPECT_EQ(trailer(), late);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(fcntl(control, F_GETFD), -1);
    EXPECT_EQ(run_config.ctlconn, nullptr);
    // Every client handle is gone: the server end sees the close.
    char byte;
    // 0 means end of file, which needs every client handle closed. MSG_DONTWAIT turns a handle
    // left open into a failed check instead of a hang.
    EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(ServerResults, TrailerVerbosePrintsTheCollection)
{
    run_config.trans = 1;
    // This turns brief mode off but leaves verbose at 0, so the CPU line is still dropped from the
    // collection.
    run_config.brief = 0;
    strcpy(run_config.ident, "-lab1");
    serve(hdr + result_plain + cpu_plain + io_plain + stats_plain);
    collect();
    // Appended rather than "\n" + ...: g++ 12 at -O2 reports a false
    // -Wrestrict overlap inside operator+(const char*, string&&).
    string expect = "\n";
    expect += with_ident(hdr + result_plain + io_plain + stats_plain, "-lab1");
    EXPECT_EQ(trailer(), expect);
}

TEST_F(ServerResults, TrailerVerboseWithoutCollection)
{
    run_config.brief = -1;
    serve("zarvel-r: late\n");
    // With got_srvr_output still 0 only the empty line is printed, and the waiting server line is
    // not read.
    EXPECT_EQ(trailer(), "\n");
}

}  // namespace

// -fudpstats: the server's datagram line comes last; its figures are taken
// and the result and stats lines before it are scanned as ever. The
// transmitting client prints those figures itself, so the line is left out
// of the block that -v shows. A transmitting server's count of datagrams
// sent is taken and kept.
TEST_F(ServerResults, UdpstatsLines)
{
    run_config.udpstats = 1;
    run_config.udp = 1;
    run_config.brief = 1;
    // The loss share fits the counts: 1 lost of 5 + 1 datagrams is 16.67%.
    const string udp_line =
        "zarvel-r: UDP: 5 rcvd 1 lost 1 reord 2 dup 3 late 16.67% lost, 0.010 ms jitter, 0.020 / "
        "0.030 / 0.040 ms p50/p99/max delay\n";
    serve(result_plain + stats_plain + udp_line);
    EXPECT_EQ(collect(), "");
    // A UDP transmitter's own drop line follows the result line.
    string buf = run_config.srvrbuf;
    EXPECT_EQ(buf.rfind(result_plain, 0), 0u) << buf;
    ASSERT_GE(buf.size(), stats_plain.size());
    // The stats line ends the buffer, so the datagram line sent after it left nothing behind; the
    // client's drop line sits between result and stats.
    EXPECT_EQ(buf.substr(buf.size() - stats_plain.size()), stats_plain);
    EXPECT_EQ(buf.find("UDP:"), string::npos) << buf;
    EXPECT_DOUBLE_EQ(run_config.srvr_MB, 10.2345);
    EXPECT_EQ(run_config.srvr_cpu_util, 6);
    ASSERT_EQ(run_config.got_srvr_udp, 1);
    const UdpSummary& u = run_config.srvr_udp;
    EXPECT_EQ(u.received, 5u);
    EXPECT_EQ(u.lost, 1u);
    EXPECT_EQ(u.out_of_order, 1u);
    EXPECT_EQ(u.duplicates, 2u);
    EXPECT_EQ(u.late, 3u);
    EXPECT_EQ(u.timed, 1);
    EXPECT_DOUBLE_EQ(u.jitter_ms, 0.010);
    EXPECT_DOUBLE_EQ(u.max_ms, 0.040);
    TearDown();

    SetUp();
    run_config.udpstats = 1;
    run_config.udp = 1;
    // As a receiver the client does not print the sent count itself, so the line stays in srvrbuf.
    // It carries no receiver figures, and got_srvr_udp remains 0.
    run_config.trans = 0;
    serve(result_plain + "zarvel-t: UDP: 1250 sent\n");
    collect();
    EXPECT_EQ(run_config.srvr_sent, 1250u);
    EXPECT_NE(string(run_config.srvrbuf).find("zarvel-t: UDP: 1250 sent\n"), string::npos);
    EXPECT_EQ(run_config.got_srvr_udp, 0);
}
