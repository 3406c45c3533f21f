// Final results: times, megabytes, CPU share, drop and loss, and the lines
// of every role in plain and parse form.
#include "report/results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

// Compares the exact text and values of the results code for chosen inputs. The functions under
// test read their inputs from the global run_config, so each case first resets it to defaults,
// fills in what matters and only then calls them. The drop and loss formatters are called directly
// through two small helpers. The tests of whole outputs start from set_transfer, optionally
// followed by set_parse_stats, and capture what print_results writes to standard output. That
// order matters, because set_transfer resets the format bits and the stats text.
std::string drops(double t, double r, int buflen, bool parse = false)
{
    // Without the reset, a parse flag set by an earlier call would stay on and change the form of
    // this one.
    run_config = RunConfig{};
    // datagrams_of_mb divides by buflen, so the packet counts depend on this value: 10 MB are 1280
    // packets of 8192 bytes, but 10240 of 1024.
    run_config.buflen = buflen;
    if (parse) run_config.format |= FMT_PARSE;
    char text[128];
    format_drops(text, sizeof text, t, r);
    return text;
}

// No buflen is needed here, since the loss is the ratio 1 - r / t and no packets are counted.
std::string loss(double t, double r, bool brief_form, bool parse = false)
{
    run_config = RunConfig{};
    if (parse) run_config.format |= FMT_PARSE;
    char text[512];
    format_loss(text, sizeof text, t, r, brief_form);
    return text;
}

// Walks the edges of the choice between two and five decimals. A loss of 0.0005 is below 0.001 and
// prints as 0.05000, while 1 - 0.999 comes out just above 0.001 in binary and prints as 0.10. A
// negative loss also counts as small, so r = 1.01 gives -1.00000. Zero loss keeps two decimals,
// and t = 0 reports zero whatever r is, which avoids the division.
TEST(DropLoss, LossDecimals)
{
    struct Case {
        double t, r;
        const char* brief_plain;
        const char* verbose_plain;
        const char* parse;
    } cases[] = {
        {1.0, 0.9995, " 0.05000 %loss", " 0.05000% data loss", " data_loss=0.05000"},
        {1.0, 0.998, " 0.20 %loss", " 0.20% data loss", " data_loss=0.20000"},
        {1.0, 1.0, " 0.00 %loss", " 0.00% data loss", " data_loss=0.00000"},
        {1.0, 0.999, " 0.10 %loss", " 0.10% data loss", " data_loss=0.10000"},
        {1.0, 1.01, " -1.00000 %loss", " -1.00000% data loss", " data_loss=-1.00000"},
        {0.0, 0.0, " 0.00 %loss", " 0.00% data loss", " data_loss=0.00000"},
        {0.0, 3.0, " 0.00 %loss", " 0.00% data loss", " data_loss=0.00000"},
        {10.0, 9.0, " 10.00 %loss", " 10.00% data loss", " data_loss=10.00000"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(loss(k.t, k.r, true), k.brief_plain) << k.t << " " << k.r;
        EXPECT_EQ(loss(k.t, k.r, false), k.verbose_plain) << k.t << " " << k.r;
        // The parse form has a single format with five decimals, so both values of brief_form must
        // give the same text.
        EXPECT_EQ(loss(k.t, k.r, true, true), k.parse);
        EXPECT_EQ(loss(k.t, k.r, false, true), k.parse);
    }
}

TEST(DropLoss, DropsAndPackets)
{
    struct Case {
        double t, r;
        int buflen;
        const char* plain;
        const char* parse;
    } cases[] = {
        {10.0, 9.9, 8192, " 13 / 1280 drop/pkt", " drop=13 pkt=1280"},
        {1.0, 1.0, 1024, " 0 / 1024 drop/pkt", " drop=0 pkt=1024"},
        {1.0, 1.01, 1024, " -9 / 1024 drop/pkt", " drop=-9 pkt=1024"},  // R > T
        {0.0, 0.0, 8192, " 0 / 0 drop/pkt", " drop=0 pkt=0"},
        {0.0, 2.0, 8192, " -255 / 0 drop/pkt", " drop=-255 pkt=0"},
        // A peer's absurd figure is pinned, never converted out of range.
        {1e300, 0.0, 8192, " 9223372036854775807 / 9223372036854775807 drop/pkt",
         " drop=9223372036854775807 pkt=9223372036854775807"},
        {1.0, -1e300, 8192, " 9223372036854775807 / 128 drop/pkt",
         " drop=9223372036854775807 pkt=128"},
        {-5.0, 0.0, 8192, " -639 / 0 drop/pkt", " drop=-639 pkt=0"},
        // Just below a half packet: megabytes times 1024 * 1024 first, then
        // the division by buflen (one rounding, not two).
        {5516667.7342, 0.0, 1811, " 3194171941 / 3194171941 drop/pkt",
         " drop=3194171941 pkt=3194171941"},
        {5516668.7342, 1.0, 1811, " 3194171941 / 3194172521 drop/pkt",
         " drop=3194171941 pkt=3194172521"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(drops(k.t, k.r, k.buflen), k.plain) << k.t << " " << k.r;
        EXPECT_EQ(drops(k.t, k.r, k.buflen, true), k.parse) << k.t << " " << k.r;
    }
    // NaN minus 1.0 is still NaN, so both counts pass through the NaN branch of to_count and
    // become 0.
    EXPECT_EQ(drops(__builtin_nan(""), 1.0, 8192), " 0 / 0 drop/pkt");
}

// With EOD0 seen, only the measured gap is subtracted: 10 - 0.25 = 9.75, and eod_number is
// ignored. Without it, each marker number stands for half a second: number 3 gives 10 - 1.5 = 8.5,
// and number 79 gives -29.5, which is raised to the floor of 0.000001. The transmitter and TCP
// cases carry a marker number too, to show that it has no effect there.
TEST(FinalTimes, FloorsAndEndMarkerCorrection)
{
    struct Case {
        const char* what;
        int udp, trans, got_eod0;
        double eod_gap;
        int eod_number;
        double realt, cput;
        double expect_realt, expect_cput;
    } cases[] = {
        {"EOD0 lost, ended by EOD3", 1, 0, 0, 0, 3, 10.0, 1.0, 8.5, 1.0},
        {"EOD0 lost, ended by EOD2", 1, 0, 0, 0, 2, 10.0, 1.0, 9.0, 1.0},
        {"EOD0 seen", 1, 0, 1, 0.25, 1, 10.0, 1.0, 9.75, 1.0},
        {"no end marker", 1, 0, 0, 0, 0, 10.0, 1.0, 10.0, 1.0},
        {"early marker: never zero or negative", 1, 0, 1, 20.0, 1, 10.0, 1.0, 0.000001, 1.0},
        {"forged marker number", 1, 0, 0, 0, 79, 10.0, 1.0, 0.000001, 1.0},
        {"udp transmitter untouched", 1, 1, 0, 0, 3, 10.0, 1.0, 10.0, 1.0},
        {"tcp receiver untouched", 0, 0, 0, 0, 3, 10.0, 1.0, 10.0, 1.0},
        {"zero and negative floors", 0, 1, 0, 0, 0, 0.0, -1.0, 0.000001, 0.000001},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        // A reference, not a copy: finish_times changes run_config in place, and the checks below
        // read the changed values through it.
        RunConfig& c = run_config;
        c.udp = k.udp;
        c.trans = k.trans;
        c.got_eod0 = k.got_eod0;
        c.eod_gap = k.eod_gap;
        c.eod_number = k.eod_number;
        c.realt = k.realt;
        c.cput = k.cput;
        finish_times();
        EXPECT_DOUBLE_EQ(c.realt, k.expect_realt) << k.what;
        EXPECT_DOUBLE_EQ(c.cput, k.expect_cput) << k.what;
    }
}

// The value passes through text with four decimals, so 52 bytes (0.0000496 MB) become 0 and 53
// bytes (0.0000505 MB) become 0.0001.
TEST(OwnFigures, MegabytesCarryFourDecimals)
{
    struct Case {
        uint64_t nbytes;
        double mb;
    } cases[] = {
        {0, 0.0}, {1, 0.0}, {1572864, 1.5}, {123456789, 117.7376}, {52, 0.0000}, {53, 0.0001},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        run_config.nbytes = k.nbytes;
        // Exact equality works because own_mb reads its result back from decimal text, which gives
        // the same double as the literal in the table.
        EXPECT_EQ(own_mb(), k.mb) << k.nbytes;
    }
}

// The form of the stats text has to agree with the parse flag, because own_cpu_util passes that
// flag on to the scan. Elapsed times with one and with two colons are both covered. Text without a
// percentage expects 0, the value own_cpu_util starts from.
TEST(OwnFigures, CpuShareFromStats)
{
    struct Case {
        const char* stats;
        bool parse;
        int expect;
    } cases[] = {
        {"0.1user 0.2sys 0:10real 3% 0i+0d 512maxrss 0+567pf 89+12csw", false, 3},
        {"1.0user 0.5sys 1:02:05real 57% 0i+0d 512maxrss 0+567pf 89+12csw", false, 57},
        {"user=0.1 system=0.2 elapsed=0:10 cpu=3% memory=0i+0d-512maxrss io=0+567pf swaps=8+1csw",
         true, 3},
        {"user=1.0 system=0.5 elapsed=1:02:05 cpu=57% memory=0i+0d-512maxrss", true, 57},
        {"garbage", false, 0},
        {"", true, 0},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        if (k.parse) run_config.format |= FMT_PARSE;
        // strcpy checks no length, so the text of a new case has to fit the stats buffer.
        strcpy(run_config.stats, k.stats);
        EXPECT_EQ(own_cpu_util(), k.expect) << k.stats;
    }
}

// 10 MB in 2 seconds with 0.5 CPU seconds and 160 calls.
void set_transfer(int clientserver, int client, int trans, int udp)
{
    // Also clears ident, format, interval, brief and verbose, so a test must set these after this
    // call.
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.clientserver = clientserver;
    c.client = client;
    c.trans = trans;
    c.udp = udp;
    c.buflen = 8192;
    // Exactly 10 MB, which over 2 seconds gives 5120 KB/sec and 41.9430 Mbps. With 160 calls the
    // time per call is 2 * 1024 / 160 = 12.80, since the code scales seconds by 1024.
    c.nbytes = 10485760;
    c.realt = 2.0;
    c.cput = 0.5;
    c.numCalls = 160;
    strcpy(c.stats, "0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw");
    // The server's figures differ from this side's, so a mix-up of the two shows in the expected
    // lines. As transmitter it sent 10.5 MB against 10 received: 0.5 MB are 64 packets of 8192
    // bytes out of 1344, a loss of 4.76 percent.
    c.srvr_MB = 10.5;
    c.srvr_realt = 2.01;
    c.srvr_Mbps = 43.8;
    c.srvr_cpu_util = 7;
}

void set_parse_stats()
{
    // The flag and the text change together: with only one of them, the stats would not be in the
    // form the CPU scan is told to expect. The share stays 15 percent, so both forms expect the
    // same number.
    run_config.format |= FMT_PARSE;
    strcpy(run_config.stats,
           "user=0.1 system=0.2 elapsed=0:02 cpu=15% memory=0i+0d-512maxrss io=0+567pf "
           "swaps=89+12csw");
}

// The drop and loss line belongs only to a client that receives over UDP, directly after the
// result line. The server and the transmitters must not print it.
TEST(Results, VerboseLines)
{
    struct Case {
        const char* what;
        int clientserver, client, trans, udp, verbose;
        bool parse;
        const char* ident;
        const char* expect;
    } cases[] = {
        {"server receiver", 1, 0, 0, 0, 1, false, "",
         "zarvel-r: 10.0000 MB in 2.00 real seconds = 5120.00 KB/sec = 41.9430 Mbps\n"
         "zarvel-r: 10.0000 MB in 0.50 CPU seconds = 20480.00 KB/cpu sec\n"
         "zarvel-r: 160 I/O calls, msec/call = 12.80, calls/sec = 80.00\n"
         "zarvel-r: 0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw\n"},
        {"server receiver, parse", 1, 0, 0, 0, 1, true, "",
         "zarvel-r: megabytes=10.0000 real_seconds=2.00 rate_KBps=5120.00 rate_Mbps=41.9430\n"
         "zarvel-r: megabytes=10.0000 cpu_seconds=0.50 KB_per_cpu_second=20480.00\n"
         "zarvel-r: io_calls=160 msec_per_call=12.80 calls_per_sec=80.00\n"
         "zarvel-r: stats=cpu user=0.1 system=0.2 elapsed=0:02 cpu=15% memory=0i+0d-512maxrss "
         "io=0+567pf swaps=89+12csw\n"},
        {"classic transmitter -v", 0, 0, 1, 0, 0, false, "-lab1",
         "zarvel-t-lab1: 10.0000 MB in 2.00 real seconds = 5120.00 KB/sec = 41.9430 Mbps\n"
         "zarvel-t-lab1: 160 I/O calls, msec/call = 12.80, calls/sec = 80.00\n"
         "zarvel-t-lab1: 0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw\n"},
        {"client udp receiver", 1, 1, 0, 1, 0, false, "-lab1",
         "zarvel-r-lab1: 10.0000 MB in 2.00 real seconds = 5120.00 KB/sec = 41.9430 Mbps\n"
         "zarvel-r-lab1: 64 / 1344 drop/pkt 4.76% data loss\n"
         "zarvel-r-lab1: 160 I/O calls, msec/call = 12.80, calls/sec = 80.00\n"
         "zarvel-r-lab1: 0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw\n"},
        {"client udp receiver, parse", 1, 1, 0, 1, 0, true, "",
         "zarvel-r: megabytes=10.0000 real_seconds=2.00 rate_KBps=5120.00 rate_Mbps=41.9430\n"
         "zarvel-r: drop=64 pkt=1344 data_loss=4.76190\n"
         "zarvel-r: io_calls=160 msec_per_call=12.80 calls_per_sec=80.00\n"
         "zarvel-r: stats=cpu user=0.1 system=0.2 elapsed=0:02 cpu=15% memory=0i+0d-512maxrss "
         "io=0+567pf swaps=89+12csw\n"},
        {"client udp transmitter: no drop line", 1, 1, 1, 1, 0, false, "",
         "zarvel-t: 10.0000 MB in 2.00 real seconds = 5120.00 KB/sec = 41.9430 Mbps\n"
         "zarvel-t: 160 I/O calls, msec/call = 12.80, calls/sec = 80.00\n"
         "zarvel-t: 0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw\n"},
    };
    for (const Case& k : cases) {
        set_transfer(k.clientserver, k.client, k.trans, k.udp);
        if (k.parse) set_parse_stats();
        // Zero selects the verbose lines alone; a negative value would add the brief line and a
        // positive one would drop the verbose lines.
        run_config.brief = 0;
        // Adds just the CPU seconds line; the other lines print without it.
        run_config.verbose = k.verbose;
        strcpy(run_config.ident, k.ident);
        EXPECT_EQ(capture_stdout(print_results), k.expect) << k.what;
    }
}

// Zero calls would otherwise divide by zero in the time per call. The elapsed time stays at 2
// seconds, so the rates are plain zeros.
TEST(Results, IoLineWithoutCalls)
{
    set_transfer(0, 0, 1, 0);
    run_config.brief = 0;
    run_config.numCalls = 0;
    run_config.nbytes = 0;
    std::string out = capture_stdout(print_results);
    EXPECT_NE(out.find("zarvel-t: 0.0000 MB in 2.00 real seconds = 0.00 KB/sec = 0.0000 Mbps\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("zarvel-t: 0 I/O calls, msec/call = 0.00, calls/sec = 0.00\n"),
              std::string::npos)
        << out;
}

TEST(Results, BriefLines)
{
    struct Case {
        const char* what;
        int clientserver, client, trans, udp;
        uint32_t format;
        double interval;
        const char* ident;
        const char* expect;
    } cases[] = {
        {"classic transmitter", 0, 0, 1, 0, 0, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 15 %TX\n"},
        {"classic receiver with ident", 0, 0, 0, 0, 0, 0, "-lab1",
         "lab1:    10.0000 MB /   2.00 sec =   41.9430 Mbps 15 %RX\n"},
        {"classic udp receiver: no parse form, no loss", 0, 0, 0, 1, FMT_PARSE, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 15 %RX\n"},
        {"client tcp transmitter: the server's figures", 1, 1, 1, 0, 0, 0, "",
         "   10.5000 MB /   2.01 sec =   43.8000 Mbps 15 %TX 7 %RX\n"},
        {"client tcp receiver", 1, 1, 0, 0, 0, 0, "-lab1",
         "lab1:    10.0000 MB /   2.00 sec =   41.9430 Mbps 7 %TX 15 %RX\n"},
        {"client tcp transmitter with -i", 1, 1, 1, 0, 0, 1.0, "",
         "\n   10.5000 MB /   2.01 sec =   43.8000 Mbps 15 %TX 7 %RX\n"},
        {"client udp receiver", 1, 1, 0, 1, 0, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 7 %TX 15 %RX 64 / 1344 drop/pkt 4.76 "
         "%loss\n"},
        {"client udp receiver -f-drops", 1, 1, 0, 1, FMT_NODROPS, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 7 %TX 15 %RX 4.76 %loss\n"},
        {"client udp receiver -f-percentloss", 1, 1, 0, 1, FMT_NOPERCENTLOSS, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 7 %TX 15 %RX 64 / 1344 drop/pkt\n"},
        {"client udp receiver -fxmitstats", 1, 1, 0, 1, FMT_XMITSTATS | FMT_NODROPS, 0, "",
         "   10.0000 MB /   2.00 sec =   41.9430 Mbps 7 %TX 15 %RX 4.76 %loss Trans: 10.5000 "
         "MB\n"},
        {"client udp transmitter: receiver side is the server", 1, 1, 1, 1, 0, 0, "",
         "   10.5000 MB /   2.01 sec =   43.8000 Mbps 15 %TX 7 %RX -63 / 1280 drop/pkt -5.00000 "
         "%loss\n"},
        {"client udp transmitter, parse", 1, 1, 1, 1, FMT_PARSE | FMT_XMITSTATS, 0, "-a",
         "a: megabytes=10.5000 real_seconds=2.01 rate_Mbps=43.8000 tx_cpu=15 rx_cpu=7 drop=-63 "
         "pkt=1280 data_loss=-5.00000 tx_megabytes=10.0000\n"},
    };
    for (const Case& k : cases) {
        set_transfer(k.clientserver, k.client, k.trans, k.udp);
        // Must come before the format bits are added only in the sense that both follow
        // set_transfer; the bits are combined with OR, so setting the parse flag twice does no
        // harm.
        if (k.format & FMT_PARSE) set_parse_stats();
        run_config.format |= k.format;
        // A nonzero interval makes the client's brief line start with a newline.
        run_config.interval = k.interval;
        strcpy(run_config.ident, k.ident);
        EXPECT_EQ(capture_stdout(print_results), k.expect) << k.what;
    }
}

// The client prints the server's figures as stored and divides by none of them, so a zero time is
// harmless. Its own CPU share still appears.
TEST(Results, ServerWithoutResultLinePrintsZeros)
{
    set_transfer(1, 1, 1, 0);
    run_config.srvr_MB = 0;
    run_config.srvr_realt = 0;
    run_config.srvr_Mbps = 0;
    run_config.srvr_cpu_util = 0;
    EXPECT_EQ(capture_stdout(print_results),
              "    0.0000 MB /   0.00 sec =    0.0000 Mbps 15 %TX 0 %RX\n");
}

TEST(Results, LevelsChooseTheFamilies)
{
    // Negative brief: verbose lines, a blank line, the brief line.
    set_transfer(0, 0, 1, 0);
    // verbose keeps its default here, so the CPU seconds line is absent even though the verbose
    // lines print.
    run_config.brief = -1;
    EXPECT_EQ(capture_stdout(print_results),
              "zarvel-t: 10.0000 MB in 2.00 real seconds = 5120.00 KB/sec = 41.9430 Mbps\n"
              "zarvel-t: 160 I/O calls, msec/call = 12.80, calls/sec = 80.00\n"
              "zarvel-t: 0.1user 0.2sys 0:02real 15% 0i+0d 512maxrss 0+567pf 89+12csw\n"
              "\n"
              "   10.0000 MB /   2.00 sec =   41.9430 Mbps 15 %TX\n");

    // A server prints no brief line whatever brief says.
    set_transfer(1, 0, 0, 0);
    // A positive value skips the verbose lines, and a server matches neither brief branch of
    // print_results, so the output is empty.
    run_config.brief = 1;
    EXPECT_EQ(capture_stdout(print_results), "");
}

}  // namespace
