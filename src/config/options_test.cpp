// Command-line options: the fields each option sets, the argument cursor,
// the interplay of options (-u and -l, -w and -ws, -T and -n), and the
// refusals, which end the process (death tests).
#include "config/options.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

// Parses the words; returns the index of the first argument left.
int parse(std::vector<std::string> words)
{
    // The whole record goes back to its defaults first, so the checks after a parse see just the
    // options of that one word list.
    run_config = RunConfig{};
    // Argv puts one entry ahead of the words, which is why the expected indices count from 1: in
    // {"-t", "host"} the host has index 2.
    Argv a(std::move(words));
    return parse_options(a.argc(), a.argv());
}

// Member c refers to the global itself, so it shows the outcome of every parse. The reset in SetUp
// matters to a test that reads c before its first parse, as Pacing does.
class Options : public ::testing::Test {
protected:
    void SetUp() override { run_config = RunConfig{}; }
    RunConfig& c = run_config;
};

TEST_F(Options, CursorStopsAtTheFirstNonOption)
{
    EXPECT_EQ(parse({"-t", "host"}), 2);
    EXPECT_EQ(parse({"-l", "8192", "host"}), 3);
    // The value of -T is optional: somehost is no number, so it stays as the first argument left
    // and the limit becomes 10 seconds. A following 10 is consumed and moves the index to 3.
    EXPECT_EQ(parse({"-T", "somehost"}), 2);
    EXPECT_EQ(c.timeout, 10);
    EXPECT_EQ(parse({"-T", "10", "somehost"}), 3);
    EXPECT_EQ(c.timeout, 10);
    EXPECT_EQ(parse({"-T", "5", "-r", "host"}), 4);
    EXPECT_EQ(c.timeout, 5);
    EXPECT_EQ(c.trans, 0);
    // With no argument left the result is argc, here 2.
    EXPECT_EQ(parse({"-r"}), 2);
    // The options end at the host: -N2 is left for the third party host.
    EXPECT_EQ(parse({"/b/c", "-N2"}), 1);
    EXPECT_EQ(c.nstream, 1);
    EXPECT_EQ(parse({"-I", "name", "host"}), 3);
    EXPECT_STREQ(c.ident, "-name");
    EXPECT_EQ(parse({"--idle-data-timeout", "10", "-S"}), 4);
    EXPECT_EQ(c.clientserver, 1);
}

TEST_F(Options, RoleAndModeOptions)
{
    parse({"-tu"});   // options are never combined: the u is ignored
    EXPECT_EQ(c.trans, 1);
    EXPECT_EQ(c.udp, 0);

    // The letters after -S are flags of that same option: f sets force_server and P sets
    // pass_ctlport. The server role also turns trans off.
    parse({"-SfP"});
    EXPECT_EQ(c.trans, 0);
    EXPECT_EQ(c.clientserver, 1);
    EXPECT_EQ(c.brief, 0);
    EXPECT_EQ(c.verbose, 1);
    EXPECT_EQ(c.force_server, 1);
    EXPECT_EQ(c.pass_ctlport, 1);

    parse({"-S"});
    EXPECT_EQ(c.force_server, 0);
    EXPECT_EQ(c.pass_ctlport, 0);

    // -1 implies the server role, so no separate -S is needed.
    parse({"-1"});
    EXPECT_EQ(c.oneshot, 1);
    EXPECT_EQ(c.clientserver, 1);
    EXPECT_EQ(c.trans, 0);

    parse({"-6", "-3", "-F", "-a"});
    EXPECT_EQ(c.af, AF_INET6);
    EXPECT_EQ(c.domain, AF_INET6);
    EXPECT_EQ(c.explicitaf, 1);
    EXPECT_EQ(c.thirdparty, 1);
    EXPECT_EQ(c.reverse, 1);
    EXPECT_EQ(c.retry_server, 1);

    parse({"-4"});
    EXPECT_EQ(c.af, AF_INET);

    parse({"-xtrace"});
    EXPECT_EQ(c.traceroute, 1);
    EXPECT_EQ(c.brief, 1);

    parse({"--nofork", "--no3rdparty", "--single-threaded"});
    EXPECT_EQ(c.nofork, 1);
    EXPECT_EQ(c.no3rd, 1);
    EXPECT_EQ(c.single_threaded, 1);
}

TEST_F(Options, BufferLengthAndUdp)
{
    // An explicit length must survive -u in either order. -u puts in UDP_DEFAULT_BUFLEN only when
    // no -l was given, which buflenopt records.
    parse({"-u", "-l4096"});
    EXPECT_EQ(c.buflen, 4096);
    parse({"-l4096", "-u"});
    EXPECT_EQ(c.buflen, 4096);
    EXPECT_EQ(c.buflenopt, 1);
    parse({"-u"});
    EXPECT_EQ(c.buflen, 8192);
    EXPECT_EQ(c.udp, 1);
    EXPECT_EQ(c.haverateopt, 0);
    // The second u counts as giving a rate, the unlimited one. Plain -u leaves haverateopt at 0,
    // so the two cases can be told apart although the rate field has an unlimited default.
    parse({"-uu"});
    EXPECT_EQ(c.haverateopt, 1);
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    parse({"-l8k"});
    EXPECT_EQ(c.buflen, 8192);
}

TEST_F(Options, CountsAndStreams)
{
    // A count of 0 is not refused but replaced by 2048 buffers.
    parse({"-n", "0"});
    EXPECT_EQ(c.nbuf, 2048u);
    EXPECT_EQ(c.nbuf_bytes, 0);
    // A suffix makes the value a byte count with k as 1024, so 10k is 10 * 1024 = 10240 bytes.
    parse({"-n10k"});
    EXPECT_EQ(c.nbuf, 10240u);
    EXPECT_EQ(c.nbuf_bytes, 1);
    // A later count without a suffix is a count of buffers again.
    parse({"-n10k", "-n5"});
    EXPECT_EQ(c.nbuf, 5u);
    EXPECT_EQ(c.nbuf_bytes, 0);

    parse({"-N4"});
    EXPECT_EQ(c.nstream, 4);
    EXPECT_EQ(c.b_flag, 1);
    parse({"-N1"});
    EXPECT_EQ(c.b_flag, 0);
    // Too many streams are cut to MAXSTREAM, which keeps nstream inside the per-stream arrays. A
    // number too large for an int ends at the same limit, whereas 0 is refused.
    parse({"-N200"});
    EXPECT_EQ(c.nstream, MAXSTREAM);
    EXPECT_EQ(c.b_flag, 1);
    parse({"-N99999999999999"});
    EXPECT_EQ(c.nstream, MAXSTREAM);
}

TEST_F(Options, PortsMulticastMssBrief)
{
    parse({"-p5001", "-P65535"});
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(c.ctlport, 65535);
    parse({"-m", "host"});
    EXPECT_EQ(c.mc_param, 1);
    EXPECT_EQ(c.multicast, 1);
    // 255 is the largest value the 8-bit multicast field can hold; 256 would wrap to 0, which
    // means unicast, and is among the refusals below.
    parse({"-m255"});
    EXPECT_EQ(c.multicast, 255);
    parse({"-M", "1400", "host"});
    EXPECT_EQ(c.datamss, 1400);
    parse({"-M", "1400"});   // always takes the next argument
    EXPECT_EQ(c.datamss, 1400);
    parse({"-b", "host"});
    EXPECT_EQ(c.brief, 1);
    parse({"-b-3"});
    EXPECT_EQ(c.brief, -3);
    // A level beyond the int range saturates at the largest int instead of wrapping.
    parse({"-b99999999999999"});
    EXPECT_EQ(c.brief, 2147483647);
    parse({"-v"});
    EXPECT_EQ(c.brief, 0);
    EXPECT_EQ(c.verbose, 0);
    parse({"-vv"});
    EXPECT_EQ(c.verbose, 1);
}

TEST_F(Options, Rates)
{
    // Rates are kept in Kbps with decimal suffixes, unlike lengths and counts: 10m is 10 * 1000 =
    // 10000.
    parse({"-R10m"});
    EXPECT_EQ(c.rate, 10000u);
    EXPECT_EQ(c.haverateopt, 1);
    EXPECT_EQ(c.irate, 0);
    parse({"-Ri", "5m", "host"});
    EXPECT_EQ(c.rate, 5000u);
    EXPECT_EQ(c.irate, 1);
    // The trailing p switches the unit to packets per second, so 2k stays a plain 2000.
    parse({"-Ri2kp"});
    EXPECT_EQ(c.rate, 2000u);
    EXPECT_EQ(c.rate_pps, 1);
    // Each -R sets the unit anew; without that, the 5 would be read as packets per second.
    parse({"-R100p", "-R5"});
    EXPECT_EQ(c.rate_pps, 0);
    parse({"-R10m", "-Ru"});
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    EXPECT_EQ(c.haverateopt, 1);
    parse({"-R0"});
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
}

TEST_F(Options, TimesAndTimer)
{
    // A limit of 0 falls back to 10 seconds, and nbuf becomes unlimited so that time alone ends
    // the transfer.
    parse({"-T0"});
    EXPECT_EQ(c.timeout, 10);
    EXPECT_EQ(c.itimer.it_value.tv_sec, 10);
    EXPECT_EQ(c.nbuf, NBUF_UNLIMITED);
    // The fraction goes into microseconds: 0.25 * 1000000 = 250000.
    parse({"-T2.25"});
    EXPECT_EQ(c.itimer.it_value.tv_sec, 2);
    EXPECT_EQ(c.itimer.it_value.tv_usec, 250000);
    parse({"-n", "100", "-T5"});   // a count given first is kept
    EXPECT_EQ(c.nbuf, 100u);
    parse({"-T5", "-n", "100"});
    EXPECT_EQ(c.nbuf, 100u);
    parse({"-i0"});
    EXPECT_EQ(c.interval, 1);
    // For an interval the suffix m means minutes: 2 * 60 = 120 seconds.
    parse({"-i2m"});
    EXPECT_EQ(c.interval, 120);
}

TEST_F(Options, Windows)
{
    // A window without a suffix is in units of 1024 bytes, so 64 gives 65536. -w also fills
    // srvrwin, unless -ws has set it, whichever comes first.
    parse({"-w64", "-ws128"});
    EXPECT_EQ(c.sendwin, 65536);
    EXPECT_EQ(c.rcvwin, 65536);
    EXPECT_EQ(c.srvrwin, 131072);
    parse({"-w64"});
    EXPECT_EQ(c.srvrwin, 65536);
    parse({"-ws128", "-w64"});   // -ws given first stays
    EXPECT_EQ(c.srvrwin, 131072);
    EXPECT_EQ(c.sendwin, 65536);
    parse({"-wb"});
    EXPECT_EQ(c.braindead, 1);
    EXPECT_EQ(c.sendwin, 0);
    EXPECT_EQ(c.srvrwin, -1);
    parse({"-wb32"});
    EXPECT_EQ(c.braindead, 1);
    EXPECT_EQ(c.sendwin, 32768);
    EXPECT_EQ(c.rcvwin, 32768);
    EXPECT_EQ(c.srvrwin, 32768);
}

TEST_F(Options, TosIdentFormatAndFlags)
{
    // A plain -c value is a DSCP, the upper six bits of the TOS byte: 46 * 4 = 184. With p it is a
    // precedence, the upper three bits: 5 * 32 = 160. With t it is the byte itself.
    parse({"-c46"});
    EXPECT_EQ(c.tos, 184);
    parse({"-c", "5p"});
    EXPECT_EQ(c.tos, 160);
    parse({"-c0xb8t"});
    EXPECT_EQ(c.tos, 184);

    // The text is cut to 40 characters; with the leading dash that makes 41, which fits the
    // 44-byte ident with its terminator.
    parse({"-I" + std::string(60, 'x')});
    EXPECT_EQ(std::strlen(c.ident), 41u);
    EXPECT_EQ(std::string(c.ident), "-" + std::string(40, 'x'));

    parse({"-fparse", "-f-drops", "-fxmitstats", "-fdebugmtu"});
    EXPECT_EQ(c.format, FMT_PARSE | FMT_NODROPS | FMT_XMITSTATS | FMT_DEBUGMTU);
    parse({"-fdebuginterval", "-frunningtotal", "-f-percentloss", "-fdebugpoll"});
    EXPECT_EQ(c.format, FMT_DEBUGINTERVAL | FMT_RUNNINGTOTAL | FMT_NOPERCENTLOSS | FMT_DEBUGPOLL);

    parse({"-D", "-B", "-d", "-s"});
    EXPECT_EQ(c.nodelay, 1);
    EXPECT_EQ(c.b_flag, 1);
    EXPECT_EQ(c.options, SO_DEBUG);
    EXPECT_EQ(c.sinkmode, 0);
}

TEST_F(Options, IdleDataTimeout)
{
    // A single value sets all three limits. Three values are taken in the order minimum, default,
    // maximum and stored as given, even with the default of 50 above the maximum of 20.
    parse({"--idle-data-timeout", "10"});
    EXPECT_EQ(c.idle_data_min, 10);
    EXPECT_EQ(c.idle_data_default, 10);
    EXPECT_EQ(c.idle_data_max, 10);
    parse({"--idle-data-timeout", "5/50/20"});
    EXPECT_EQ(c.idle_data_min, 5);
    EXPECT_EQ(c.idle_data_default, 50);
    EXPECT_EQ(c.idle_data_max, 20);
    // The value is always the next argument, even one starting with "-".
    EXPECT_EQ(parse({"--idle-data-timeout", "-S"}), 3);
    EXPECT_EQ(c.idle_data_min, 5);
}

TEST_F(Options, Pacing)
{
    EXPECT_EQ(c.pacing_sleep, 0);
    EXPECT_EQ(parse({"--pacing", "sleep", "-u"}), 4);
    EXPECT_EQ(c.pacing_sleep, 1);
    EXPECT_EQ(c.udp, 1);
    parse({"--pacing", "sleep", "--pacing", "spin"});
    EXPECT_EQ(c.pacing_sleep, 0);
}

TEST_F(Options, CongestionAndFqRate)
{
    EXPECT_EQ(parse({"--congestion", "bbr", "--fq-rate", "200m", "host"}), 5);
    EXPECT_STREQ(c.congestion, "bbr");
    EXPECT_EQ(c.fq_rate, 200000u);
    // Fifteen characters is the longest name that fits the 16-byte congestion field with its
    // terminator.
    parse({"--fq-rate", "1.5g", "--congestion", "abcdefghijklmno"});
    EXPECT_EQ(c.fq_rate, 1500000u);
    EXPECT_STREQ(c.congestion, "abcdefghijklmno");
    parse({"--fq-rate", "640"});
    EXPECT_EQ(c.fq_rate, 640u);
    EXPECT_STREQ(c.congestion, "");
}

using OptionsDeath = Options;

TEST_F(OptionsDeath, RefusalsExitWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;   // a regular expression for standard error
    };
    // The patterns are searched for within standard error, so those with both ^ and $ pin the
    // whole message. In -ws-1 the value is scaled first, giving -1024, while the b suffix in
    // -wb-1b means bytes and leaves -1.
    const Case cases[] = {
        {{"-l0"}, "^invalid buflen = 0\n$"},
        {{"-nb5"}, "^option \"-nb\" no longer supported, use \"-n###\\[k\\|m\\|g\\|t\\|p\\]\" instead\n$"},
        {{"-N0"}, "^invalid nstream = 0\n$"},
        {{"-p4999"}, "^invalid port = 4999\n$"},
        {{"-P4999"}, "^invalid ctlport = 4999\n$"},
        {{"-m256"}, "^invalid multicast ttl = 256\n$"},
        {{"-M-1"}, "^invalid datamss = -1\n$"},
        {{"-T-1"}, "^invalid timeout = -1.000000\n$"},
        {{"-x"}, "^invalid null x option\n$"},
        {{"-xq"}, "^invalid x option \"q\"\n$"},
        {{"-ffoo"}, "^invalid format option \"foo\"\n$"},
        {{"-f"}, "^invalid null format option\nperhaps the \"-F\" flip option was intended\n$"},
        {{"-ws-1"}, "^invalid srvrwin = -1024\n$"},
        {{"-wb-1b"}, "^invalid sendwin = -1\n$"},
        {{"--pacing", "fast"}, "^invalid pacing = fast\n$"},
        {{"--pacing", "Sleep"}, "^invalid pacing = Sleep\n$"},
        {{"--congestion", "abcdefghijklmnop"}, "^invalid congestion control name \"abcdefghijklmnop\""},
        {{"--congestion", "re no"}, "^invalid congestion control name \"re no\" \\(1 to 15 letters"},
        {{"--congestion", ""}, "^invalid congestion control name \"\""},
        {{"--fq-rate", "0"}, "^invalid value for fq-rate = 0\n$"},
        {{"--fq-rate", "10p"}, "^invalid value for fq-rate = 10p\n$"},
        {{"--fq-rate", "5i"}, "^invalid value for fq-rate = 5i\n$"},
        {{"--fq-rate", "-1"}, "^invalid value for fq-rate = -1\n$"},
    };
    for (const Case& tc : cases) {
        // EXPECT_EXIT runs the parse in a child process, so the exit does not end the test run. A
        // failure prints just the first word, which several --congestion and --fq-rate cases
        // share.
        EXPECT_EXIT(parse(tc.args), ::testing::ExitedWithCode(1), tc.message) << tc.args[0];
    }
}

TEST_F(OptionsDeath, VersionAndUsage)
{
    // -V ends the process with status 0 before -x is reached, which would have given 1. The empty
    // pattern accepts whatever is on standard error.
    EXPECT_EXIT(parse({"-V", "-x"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(1), "");
    // An option that needs a value and is the last word exits with status 1.
    EXPECT_EXIT(parse({"--idle-data-timeout"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"--pacing"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"--congestion"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"--fq-rate"}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
