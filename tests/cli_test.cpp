// The command line of the real binary: usage and version, every refusal of
// the options and of the argument checks with its exact message and exit
// status 1, the notices after which the run goes on, bad input that must
// never crash, and the default ports from a private services database.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

// The usage text as printed ("%%" of the format shows as "%").
const char usage_text[] =
    "Usage: zarvel or zarvel -h\tprints this usage info\n"
    "Usage: zarvel -V\t\tprints version info\n"
    "Usage: zarvel -xt [-m] host\tforward and reverse traceroute to/from server\n"
    "Usage (transmitter): zarvel [-t] [-options] [ctl_addr/]host [3rd-party] [<in]\n"
    "      |(receiver):   zarvel -r [-options] [host] [3rd-party] [>out]\n"
    "\t-4\tUse IPv4\n"
    "\t-6\tUse IPv6\n"
    "\t-c##\tcos dscp value on data streams (t|T suffix for full TOS field)\n"
    "\t-l##\tlength of network write|read buf (default 1K|8K/udp, 64K/tcp)\n"
    "\t-s\tuse stdin|stdout for data input|output instead of pattern data\n"
    "\t-n##\tnumber of source bufs written to network (default unlimited)\n"
    "\t-w##\ttransmitter|receiver window size in KB (or (m|M)B or (g|G)B)\n"
    "\t-ws##\tserver receive|transmit window size in KB (or (m|M)B or (g|G)B)\n"
    "\t-wb\tbraindead Solaris 2.8 (sets both xmit and rcv windows)\n"
    "\t-p##\tport number to send to|listen at (default 5001)\n"
    "\t-P##\tport number for control connection (default 5000)\n"
    "\t-u\tuse UDP instead of TCP\n"
    "\t-m##\tuse multicast with specified TTL instead of unicast (UDP)\n"
    "\t-M##\tMSS for data connection (TCP)\n"
    "\t-N##\tnumber of streams (starting at port number), implies -B\n"
    "\t-R##\ttransmit rate limit in Kbps (or (m|M)bps or (g|G)bps or (p)ps)\n"
    "\t-T##\ttransmit timeout in seconds (or (m|M)inutes or (h|H)ours)\n"
    "\t-i##\treceiver interval reporting in seconds (or (m|M)inutes)\n"
    "\t-Ixxx\tidentifier for zarvel output (max of 40 characters)\n"
    "\t-F\tflip option to reverse direction of data connection open\n"
    "\t-a\tretry failed server connection \"again\" for transient errors\n"
    "\t-d\tset TCP SO_DEBUG option on data socket\n"
    "\t-v[v]\tverbose [or very verbose] output\n"
    "\t-b\tbrief output (default)\n"
    "\t-D\txmit only: don't buffer TCP writes (sets TCP_NODELAY sockopt)\n"
    "\t-B\trecv only: only output full blocks of size from -l## (for TAR)\n"
    "Usage (server): zarvel -S[f][P] [-options]\n"
    "\t\tnote server mode excludes use of -s\n"
    "\t\t'f' suboption forces server mode (useful with rsh/ssh)\n"
    "\t\t'P' suboption makes 3rd party {in,out}bound control ports same\n"
    "\t-4\tUse IPv4 (default)\n"
    "\t-6\tUse IPv6\n"
    "\t-1\toneshot server mode (implied with inetd/xinetd), implies -S\n"
    "\t-P##\tport number for server connection (default 5000)\n"
    "\t\tnote don't use with inetd/xinetd (use services file instead)\n"
    "\t--idle-data-timeout <value|minimum/default/maximum>  (default: 5/30/60)\n"
    "\t\t     server timeout in seconds for idle data connection\n"
    "\t--no3rdparty don't allow 3rd party capability\n"
    "\t--nofork     don't fork server\n"
    "\t--single-threaded  make manually started server be single threaded\n"
    "Format options:\n"
    "\t-fxmitstats\talso give transmitter stats (MB) with -i (UDP only)\n"
    "\t-frunningtotal\talso give cumulative stats on interval reports\n"
    "\t-f-drops\tdon't give packet drop info on brief output (UDP)\n"
    "\t-f-percentloss\tdon't give %loss info on brief output (UDP)\n"
    "\t-fparse\t\tgenerate key=value parsable output\n";

// Gives the resolver's own error text for looking up a name in one address family. The Refusals
// rows build their expected messages with it, so they match the wording of whatever C library the
// test runs on. For example, "::1" looked up as AF_INET fails, and the text of that failure is
// returned.
std::string gai_text(const char* name, int family)
{
    // Value-initialised because getaddrinfo requires the hint fields that are not set to be zero
    // or null; only the family restricts the lookup.
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc == 0) {
        // The result list exists only after a successful lookup, so it is released on this path
        // alone. The text returned here is no resolver error, so a lookup that unexpectedly
        // succeeds shows up plainly in the expected message.
        freeaddrinfo(res);
        return "(resolved)";
    }
    return gai_strerror(rc);
}

// Exited by itself with status 0 or 1: no signal, no sanitizer status, no hang.
::testing::AssertionResult ended_cleanly(const zt::Result& r)
{
    if (r.exited && (r.status == 0 || r.status == 1)) return ::testing::AssertionSuccess();
    // The whole result goes into the failure text, so callers need to add only what identifies
    // their case.
    return ::testing::AssertionFailure() << r;
}

// Each of these command lines must print the complete usage text and nothing on standard error.
// The status is 1 even for -h, where the user asked for the text. Among the cases are an unknown
// option, a value on an option that takes none (--nofork=1), a transmitter without a host, a
// server given a host, three hosts, and long options whose value is left out.
TEST(Usage, PrintedOnStandardOutputWithStatus1)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-h"}, {"-"}, {"-q"}, {"--foo"}, {"--nofork=1"}, {"-t"},
        {"-S", "127.0.0.1"}, {"-1", "127.0.0.1"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
        {"--idle-data-timeout"}, {"--pacing"}, {"--handshake-timeout"}, {"--max-clients"},
        {"--max-time"}, {"--max-rate"},
    };
    for (const auto& args : cases) {
        zt::Result r = zt::run(args, 10000);
        // The first case has no arguments at all, so args[0] must not be read for it.
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_TRUE(r.exited && r.status == 1) << shown << "\n" << r;
        // Compared as a whole, tabs and newlines included: a change to the program's usage text
        // needs the same change in usage_text.
        EXPECT_EQ(r.out, usage_text) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
    // The text has 51 lines.
    std::string text = usage_text;
    // This counts the lines of the constant, not of the output, so a line taken out of both the
    // program and usage_text is still noticed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
}

// Both streams are used here: the reason goes to standard error and the usage text to standard
// output. The rows of Refusals differ in that their standard output must stay empty.
TEST(Usage, ServerModeIsForReceiversOnly)
{
    zt::Result r = zt::run({"-S", "-t"}, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "server mode only allowed for receiver\n");
    EXPECT_EQ(r.out, usage_text);
}

// The version ends the run as soon as -V is reached, with status 0. What follows is not judged:
// "-x" alone is refused in Refusals and "--bad" is no valid option, yet neither leaves anything on
// standard error here.
TEST(Version, PrintedEvenWhenOptionsFollow)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"-V", "-x"}, {"-t", "-V", "--bad"}}) {
        zt::Result r = zt::run(args, 10000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.out, "zarvel-5.5.5\n");
        EXPECT_EQ(r.err, "");
    }
}

// One refused command line. The message is the complete standard error, with its final newline,
// not just a part to search for.
struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

// Runs each row on its own and compares all of standard error, so a second message after the first
// refusal would also fail. The port rows show how ranges are checked: -p65535 with -N2 would need
// port 65536, and -N3 from the default 5001 takes 5001, 5002 and 5003, so -P5003 collides with the
// last stream.
TEST(Refusals, ExactMessageOnStandardErrorAndStatus1)
{
    // Letters only, so the length is the one thing wrong with this host.
    const std::string long_host3(81, 'a');
    const std::vector<ErrorCase> cases = {
        // Option values.
        {{"-l0", "127.0.0.1"}, "invalid buflen = 0\n"},
        {{"-l"}, "invalid buflen = 0\n"},
        {{"-l", "127.0.0.1"}, "invalid buflen = 0\n"},
        {{"-l-3k", "127.0.0.1"}, "invalid buflen = -3\n"},
        {{"-l2048m", "127.0.0.1"}, "invalid buflen = 2048m\n"},
        {{"-nb5", "127.0.0.1"},
         "option \"-nb\" no longer supported, use \"-n###[k|m|g|t|p]\" instead\n"},
        {{"-nabc", "127.0.0.1"}, "invalid nbuf = abc\n"},
        {{"-n", "127.0.0.1"}, "invalid nbuf = \n"},
        {{"-N0", "127.0.0.1"}, "invalid nstream = 0\n"},
        {{"-N-4", "127.0.0.1"}, "invalid nstream = -4\n"},
        {{"-p4999", "127.0.0.1"}, "invalid port = 4999\n"},
        {{"-p65536", "127.0.0.1"}, "invalid port = 65536\n"},
        {{"-P4999", "127.0.0.1"}, "invalid ctlport = 4999\n"},
        {{"-P65536", "127.0.0.1"}, "invalid ctlport = 65536\n"},
        {{"-m0", "127.0.0.1"}, "invalid multicast ttl = 0\n"},
        {{"-m256", "127.0.0.1"}, "invalid multicast ttl = 256\n"},
        {{"-M-1", "127.0.0.1"}, "invalid datamss = -1\n"},
        {{"-T-1", "127.0.0.1"}, "invalid timeout = -1.000000\n"},
        {{"-Tnan", "127.0.0.1"}, "invalid timeout = nan\n"},
        {{"-i-2", "127.0.0.1"}, "invalid interval = -2.000000\n"},
        {{"-iinf", "127.0.0.1"}, "invalid interval = inf\n"},
        {{"-Rabc", "127.0.0.1"}, "invalid rate = abc\n"},
        {{"-R-5m", "127.0.0.1"}, "invalid rate = -5m\n"},
        {{"-R5000g", "127.0.0.1"}, "invalid rate = 5000g\n"},
        {{"-w-1", "127.0.0.1"}, "invalid sendwin = -1024\n"},
        {{"-w2g", "127.0.0.1"}, "invalid sendwin = 2g\n"},
        {{"-ws-1", "127.0.0.1"}, "invalid srvrwin = -1024\n"},
        {{"-wb-2b", "127.0.0.1"}, "invalid sendwin = -2\n"},
        {{"-c64", "127.0.0.1"}, "invalid dscp = 64\n"},
        {{"-c8p", "127.0.0.1"}, "invalid precedence = 8\n"},
        {{"-c256t", "127.0.0.1"}, "invalid tos = 256\n"},
        {{"-x"}, "invalid null x option\n"},
        {{"-xq", "127.0.0.1"}, "invalid x option \"q\"\n"},
        {{"-f", "127.0.0.1"}, "invalid null format option\nperhaps the \"-F\" flip option was intended\n"},
        {{"-ffoo", "127.0.0.1"}, "invalid format option \"foo\"\n"},
        {{"-fParse", "127.0.0.1"}, "invalid format option \"Parse\"\n"},
        {{"--idle-data-timeout", "2/3/1", "-S"},
         "error: idle-data-timeout maximum of 1.000000 < minimum of 2.000000\n"},
        {{"--idle-data-timeout", "1/2", "-S"}, "invalid idle-data-timeout parameter = 1/2\n"},
        {{"--idle-data-timeout", "1/2/x", "-S"}, "error scanning idle-data-timeout parameter = 1/2/x\n"},
        {{"--idle-data-timeout", "0/2/3", "-S"}, "invalid value for idle-data-timeout minimum = 0.000000\n"},
        {{"--idle-data-timeout", "1/0/3", "-S"}, "invalid value for idle-data-timeout default = 0.000000\n"},
        {{"--idle-data-timeout", "1/2/-1", "-S"}, "invalid value for idle-data-timeout maximum = -1.000000\n"},
        {{"--idle-data-timeout", "0", "-S"}, "invalid value for idle-data-timeout = 0.000000\n"},
        {{"--idle-data-timeout", "inf", "-S"}, "invalid value for idle-data-timeout = inf\n"},
        {{"--handshake-timeout", "-1", "-S"}, "invalid value for handshake-timeout = -1.000000\n"},
        {{"--handshake-timeout", "5s", "-S"}, "invalid handshake-timeout parameter = 5s\n"},
        {{"--max-time", "inf", "-S"}, "invalid value for max-time = inf\n"},
        {{"--max-time", "", "-S"}, "invalid max-time parameter = \n"},
        {{"--max-clients", "-1", "-S"}, "invalid value for max-clients = -1\n"},
        {{"--max-clients", "2x", "-S"}, "invalid value for max-clients = 2x\n"},
        {{"--max-rate", "10p", "-S"}, "invalid value for max-rate = 10p\n"},
        {{"--max-rate", "5000g", "-S"}, "invalid value for max-rate = 5000g\n"},
        {{"--pacing", "fast", "-S"}, "invalid pacing = fast\n"},
        {{"--pacing", "", "127.0.0.1"}, "invalid pacing = \n"},
        // Argument checks.
        {{"127.0.0.1", "x_y"}, "invalid 3rd party host 'x_y'\n"},
        {{"127.0.0.1", "a b"}, "invalid 3rd party host 'a b'\n"},
        {{"127.0.0.1", long_host3}, "3rd party host '" + long_host3 + "' too long\n"},
        {{"127.0.0.1/"}, "bad hostname or address: trailing '/' not allowed: 127.0.0.1/\n"},
        {{"-r", "127.0.0.1/127.0.0.2"}, "multiple control/data paths not supported for receive\n"},
        {{"-F", "127.0.0.1/127.0.0.2"},
         "multiple control/data paths not supported for flipped transmit\n"},
        {{"127.0.0.1/127.0.0.2/127.0.0.3"},
         "bad hostname or address: too many data paths for nstream=1: 127.0.0.1/127.0.0.2/127.0.0.3\n"},
        {{"-4", "::1"}, "bad hostname or address: " + gai_text("::1", AF_INET) + ": ::1\n"},
        {{"-6", "127.0.0.1"},
         "bad hostname or address: " + gai_text("127.0.0.1", AF_INET6) + ": 127.0.0.1\n"},
        {{"127.0.0.1/::1"},
         "bad hostname or address: " + gai_text("::1", AF_INET) + ": 127.0.0.1/::1\n"},
        {{"-m", "-6", "::1"}, "multicast not yet supported for IPv6\n"},
        {{"-p65535", "-N2", "127.0.0.1"}, "invalid port/nstream = 65535/2\n"},
        {{"-P5001", "127.0.0.1"}, "ctlport = 5001 overlaps port/nstream = 5001/1\n"},
        {{"-P5003", "-N3", "127.0.0.1"}, "ctlport = 5003 overlaps port/nstream = 5001/3\n"},
        {{"-r", "-i1"}, "interval option only supported for client/server mode\n"},
        {{"-r", "-F"}, "flip option only supported for client/server mode\n"},
        {{"-u", "-F", "127.0.0.1"}, "flip option not supported for UDP\n"},
        {{"-r", "-xt"}, "traceroute option only supported for client/server mode\n"},
    };
    for (const ErrorCase& tc : cases) {
        zt::Result r = zt::run(tc.args, 10000);
        std::string shown;
        // The loop goes on after a failed row, so the joined arguments are what tells the rows
        // apart in the output.
        for (const std::string& a : tc.args) shown += a + " ";
        EXPECT_TRUE(r.exited && r.status == 1) << shown << "\n" << r;
        EXPECT_EQ(r.err, tc.message) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

// A client towards ports where nothing listens: the notices come first and
// the run goes on to its connection attempt.
std::vector<std::string> to_nowhere(int base, std::vector<std::string> args)
{
    // The host goes last, after the options under test. Both ports are given explicitly, so the
    // outcome does not depend on a server that happens to run on the default ports. The caller's
    // block must hold at least base and base + 1. The arguments are taken by value, so the table
    // rows stay unchanged.
    args.insert(args.end(), {"-P", std::to_string(base), "-p", std::to_string(base + 1), "127.0.0.1"});
    return args;
}

bool starts_with(const std::string& s, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal instead of throwing, because position 0 is
    // valid even in an empty string: "ab" does not start with "abc".
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Checks that each notice is the first thing on standard error and that the client still goes on.
// Only the beginning is compared, since the text of the failed connection follows it.
TEST(Notices, ClientNoticesThenTheRunGoesOn)
{
    // One port for control and one for data. Nothing here listens on them, so all cases can share
    // the pair.
    int base = zt::port_block(2);
    struct Case {
        std::vector<std::string> args;
        std::string notice;
    };
    // The -T1 -i1 row is the boundary: an equal interval is ignored too. With -l2 two notices come
    // in a fixed order, because the length is first raised to 5 and 5 is still below 32; -l20 is
    // long enough for the first check and gets only the second notice.
    const Case cases[] = {
        {{"-T5", "-i10"}, "ignoring interval=10.000000 which is greater than or equal timeout=5.000000\n"},
        {{"-T1", "-i1"}, "ignoring interval=1.000000 which is greater than or equal timeout=1.000000\n"},
        {{"-u", "-l2", "-i1"},
         "UDP buflen = 2 < 5, set to 5\nUnable to print interval loss information if UDP buflen < 32\n"},
        {{"-u", "-l20", "-i1"}, "Unable to print interval loss information if UDP buflen < 32\n"},
    };
    for (const Case& tc : cases) {
        zt::Result r = zt::run(to_nowhere(base, tc.args), 15000);
        // Either status will do, as the way the connection attempt ends is not what this test is
        // about.
        EXPECT_TRUE(ended_cleanly(r)) << tc.args[0];
        EXPECT_TRUE(starts_with(r.err, tc.notice)) << r;
        // Something followed: the notice did not end the run.
        EXPECT_GT(r.err.size(), tc.notice.size()) << r;
    }
}

// A classic receiver waits for a transmitter, so it does not end by itself. Each part waits until
// the port is open, which proves that the notice did not stop the run, then stops the process and
// compares its complete standard error.
TEST(Notices, ClassicReceiverNoticesThenListens)
{
    // The 200 streams are cut to 128, which take base + 1 to base + 128; a block of 130 covers
    // them all.
    int base = zt::port_block(130);
    int data = base + 1;
    {
        zt::Proc p = zt::start({"-r", "-N200", "-p", std::to_string(data)});
        EXPECT_TRUE(zt::wait_listen(data, 10000)) << zt::peek_err(p);
        EXPECT_TRUE(zt::running(p));
        zt::Result r = zt::stop(p);
        EXPECT_EQ(r.err, "nstream = 200 > MAXSTREAM, set to 128\n");
    }
    struct Case {
        std::string buflen;
        std::string notice;
    };
    // One length below and one above the accepted range. The upper limit 65507 is the largest UDP
    // payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
    const Case cases[] = {
        {"-l2", "UDP buflen = 2 < 5, set to 5\n"},
        {"-l70000", "UDP buflen = 70000 > MAXUDPBUFLEN, set to 65507\n"},
    };
    for (const Case& tc : cases) {
        zt::Proc p = zt::start({"-r", "-u", tc.buflen, "-p", std::to_string(data)});
        // A UDP socket never enters the listening state, so the TCP wait used above would not see
        // it.
        EXPECT_TRUE(zt::wait_udp(data, 10000)) << zt::peek_err(p);
        EXPECT_TRUE(zt::running(p));
        // The receiver has to be gone before the next case starts, because both use the same data
        // port.
        zt::Result r = zt::stop(p);
        EXPECT_EQ(r.err, tc.notice);
    }
}

// Feeds extreme values and checks only how the run ends, not what it prints. Some values are
// refused and others may be accepted, so the first table allows status 0 or 1.
TEST(BadInput, NeverCrashes)
{
    // Leaves room for 128 streams above the control port, in case a huge -N is cut to the maximum
    // instead of refused.
    int base = zt::port_block(130);
    // 99999999999999999999 is about 1e20, beyond even an unsigned 64-bit integer, and 1e999 is
    // beyond a double. The packet rates try the conversion to bits: 4294967295 packets of 65507
    // bytes are about 2.25e15 bits a second, while one packet of 5 bytes is 40 bits, less than 1
    // Kbps. The long strings of '%' and 's' would expose input that is used as a format or copied
    // into too small a buffer.
    const std::vector<std::vector<std::string>> cases = {
        {"-l99999999999999999999"}, {"-l-99999999999999999999"}, {"-l1e300"},
        {"-w99999999999999999999g"}, {"-w-99999999999999999999"}, {"-w1e300"},
        {"-n99999999999999999999999"}, {"-n99999999999999999999p"}, {"-n-1"}, {"-n0x"},
        {"-N99999999999999999999"}, {"-N-99999999999999999999"},
        {"-p99999999999999999999"}, {"-P-99999999999999999999"},
        {"-m99999999999999999999"}, {"-M99999999999999999999"}, {"-b-99999999999999999999"},
        {"-T1e300"}, {"-T1e999"}, {"-Tinf"}, {"-T-nan"}, {"-T1e300d"}, {"-T0x1p99999"},
        {"-i1e300"}, {"-inan"}, {"-i1e-300"},
        {"-R1e300"}, {"-Rinf"}, {"-Rnan"}, {"-R-1"}, {"-R99999999999mp"}, {"-Ri1e300p"},
        {"-u", "-R4294967295p", "-l65507"}, {"-u", "-R4000000000p", "-l65507"},
        {"-u", "-R1p", "-l5", "-n1"},
        {"-c99999999999999999999t"}, {"-c-99999999999999999999"}, {"-c0x"},
        {"--idle-data-timeout", "1e999"}, {"--idle-data-timeout", "nan/nan/nan"},
        {"--idle-data-timeout", "1e999/1e999/1e999"}, {"--idle-data-timeout", "///"},
        {"-I" + std::string(5000, 'x')}, {"-I", std::string(5000, '%')},
        {"-x" + std::string(5000, '%')}, {"-f" + std::string(5000, 's')},
    };
    for (auto args : cases) {
        // Some arguments are 5000 characters long, so only the start is shown.
        std::string shown = args[0].substr(0, 40);
        zt::Result r = zt::run(to_nowhere(base, args), 15000);
        EXPECT_TRUE(ended_cleanly(r)) << shown;
    }
    // These rows bring their own hosts, so to_nowhere is not used. Each must end with status 1
    // exactly, and the bad host is the last argument of its row, which is why the failure text
    // shows args.back().
    const std::vector<std::vector<std::string>> hosts = {
        {"/"}, {"//"}, {"127.0.0.1//"}, {"-N2", "/127.0.0.1/"}, {"127.0.0.1", "%s%n%s"},
        {"127.0.0.1", std::string(5000, 'a')}, {"-4", "::1"}, {"-4", "/::1"},
        {"-6", "127.0.0.1/127.0.0.1"},
    };
    for (const auto& args : hosts) {
        zt::Result r = zt::run(args, 15000);
        EXPECT_TRUE(r.exited && r.status == 1) << args.back().substr(0, 40) << "\n" << r;
    }
}

// Runs zarvel with a private services database bind-mounted over
// /etc/services in a mount namespace of its own (the pid stays zarvel's).
struct PrivateServices {
    // Name of the temporary file that serves as the database. The destructor removes it, so the
    // object must live until the shell started by command() has mounted the file.
    std::string path;
    explicit PrivateServices(const std::string& content)
    {
        // A writable array, because mkstemp replaces the six X characters in place with the name
        // it chose.
        char name[] = "/tmp/zarvel-services-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            if (write(fd, content.data(), content.size()) < 0) path.clear();
            close(fd);
        }
        path = name;
    }
    ~PrivateServices() { unlink(path.c_str()); }

    // Builds the command for zt::start_cmd or zt::run_cmd. unshare -m makes the mount visible to
    // this process tree only, so the machine's own /etc/services is unaffected. The "&&" keeps
    // zarvel from running with the real database if the mount fails, and exec replaces the shell,
    // so no process stands between the test and zarvel.
    std::vector<std::string> command(const std::vector<std::string>& args) const
    {
        std::string line = "mount --bind " + path + " /etc/services && exec " + zt::zarvel_bin();
        // The arguments are joined without quoting and the shell splits them again, so they must
        // contain no spaces or characters special to the shell.
        for (const std::string& a : args) line += " " + a;
        return {"unshare", "-m", "sh", "-c", line};
    }
};

// Creating a mount namespace usually needs privileges, so it is tried once with a harmless
// command. Where it fails, the tests that depend on it are skipped, not failed.
bool can_unshare_mounts()
{
    zt::Result r = zt::run_cmd({"unshare", "-m", "true"}, 10000);
    return r.exited && r.status == 0;
}

// Gives no -p or -P anywhere, so the ports can come only from the database or the built-in
// defaults. Each block starts zarvel with one database and looks at the port it opens or connects
// to. The processes are ended before the next block, since ports are reused.
TEST(DefaultPorts, FromThePrivateServicesDatabase)
{
    if (!can_unshare_mounts()) GTEST_SKIP() << "no mount namespaces here";
    // In the database with both families, the first two ports belong to IPv6 and the last two to
    // IPv4, so taking the wrong entry leads to a different port and is noticed.
    int base = zt::port_block(4);
    auto port = [&](int i) { return std::to_string(base + i); };

    // IPv4: "zarvel-data" is the data port a classic receiver listens on.
    PrivateServices v4("zarvel " + port(0) + "/tcp\nzarvel-data " + port(1) + "/tcp\n");
    {
        zt::Proc p = zt::start_cmd(v4.command({"-r"}));
        // Looks for the port under zarvel's own pid, which works because command() leaves no shell
        // in between.
        EXPECT_TRUE(zt::wait_listen_pid(p.pid, base + 1, 10000)) << zt::peek_err(p);
        zt::stop(p);
    }
    // "zarvel" is the control port a client connects to.
    {
        // The listener must exist before the client starts, or the client's connection could be
        // refused.
        int lfd = zt::tcp_listen(base);
        ASSERT_GE(lfd, 0);
        zt::Proc p = zt::start_cmd(v4.command({"-n1", "127.0.0.1"}));
        int conn = zt::accept_timeout(lfd, 10000);
        EXPECT_GE(conn, 0) << zt::peek_err(p);
        // The test speaks no protocol. Closing the connection lets the client see that its peer is
        // gone and finish, with either status.
        if (conn >= 0) close(conn);
        close(lfd);
        EXPECT_TRUE(ended_cleanly(zt::wait(p, 15000)));
    }

    // IPv6 prefers "zarvel6-data" and "zarvel6"; IPv4 keeps its own entries.
    PrivateServices both("zarvel6 " + port(0) + "/tcp\nzarvel6-data " + port(1) +
                         "/tcp\nzarvel " + port(2) + "/tcp\nzarvel-data " + port(3) + "/tcp\n");
    {
        zt::Proc p = zt::start_cmd(both.command({"-r", "-6"}));
        EXPECT_TRUE(zt::wait_listen_pid(p.pid, base + 1, 10000, true)) << zt::peek_err(p);
        zt::stop(p);
    }
    {
        // Same database, but without -6 the receiver uses IPv4 and must take "zarvel-data" at base
        // + 3, not "zarvel6-data" at base + 1.
        zt::Proc p = zt::start_cmd(both.command({"-r"}));
        EXPECT_TRUE(zt::wait_listen_pid(p.pid, base + 3, 10000)) << zt::peek_err(p);
        zt::stop(p);
    }
    {
        int lfd = zt::tcp_listen(base, true);
        ASSERT_GE(lfd, 0);
        // No -6 here: the IPv6 address alone has to select the "zarvel6" entry. With the "zarvel"
        // entry the client would go to base + 2, and the accept on base would time out.
        zt::Proc p = zt::start_cmd(both.command({"-n1", "::1"}));
        int conn = zt::accept_timeout(lfd, 10000);
        EXPECT_GE(conn, 0) << zt::peek_err(p);
        if (conn >= 0) close(conn);
        close(lfd);
        EXPECT_TRUE(ended_cleanly(zt::wait(p, 15000)));
    }

    // IPv6 without "zarvel6-data" falls back to "zarvel-data".
    PrivateServices v4only("zarvel-data " + port(2) + "/tcp\n");
    {
        zt::Proc p = zt::start_cmd(v4only.command({"-r", "-6"}));
        EXPECT_TRUE(zt::wait_listen_pid(p.pid, base + 2, 10000, true)) << zt::peek_err(p);
        zt::stop(p);
    }

    // A services port below 5000 is refused like a bad -p.
    PrivateServices low("zarvel-data 4000/tcp\n");
    // The receiver ends by itself, so it is run to completion. The message is the one for the
    // whole port range, with the default of 1 stream, and differs from the "invalid port = 4999"
    // that a bad -p gives.
    zt::Result r = zt::run_cmd(low.command({"-r"}), 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "invalid port/nstream = 4000/1\n");
}

// The database holds only a comment line, so every service lookup fails and the built-in numbers
// are used. Those numbers are fixed and may be taken on the machine, so the processes are started
// and watched through a network namespace instead of a port block.
TEST(DefaultPorts, FallBackTo5001And5000)
{
    if (!can_unshare_mounts()) GTEST_SKIP() << "no mount namespaces here";
    zt::Netns ns;
    PrivateServices none("# nothing for zarvel here\n");
    {
        // The classic receiver opens the data port, so this covers 5001.
        zt::Proc p = ns.exec(none.command({"-r"}));
        EXPECT_TRUE(ns.wait_listen(5001, 10000)) << zt::peek_err(p);
        zt::stop(p);
    }
    {
        // The server opens the control port, so this covers 5000. With --nofork it stays the
        // process that was started, which zt::stop can then end.
        zt::Proc p = ns.exec(none.command({"-S", "--nofork"}));
        EXPECT_TRUE(ns.wait_listen(5000, 10000)) << zt::peek_err(p);
        zt::stop(p);
    }
}

}  // namespace
