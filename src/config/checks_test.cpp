// Argument checks: data paths resolved per stream, default ports, unit
// conversions and whole runs of the checks for client, classic and
// non-forking server command lines.
#include "config/checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/data_buffer.h"
#include "config/options.h"
#include "config/run_config.h"
#include "config/signals.h"
#include "server/prepare.h"
#include "unit_support.h"

namespace {

// Text form of the first address resolved for stream i.
std::string first_address(int i)
{
    const addrinfo* ai = run_config.stream_addrs[i];
    // An unfilled entry becomes the text "(none)", so a missing address fails the comparison in
    // the test instead of crashing it.
    if (!ai) return "(none)";
    char text[INET6_ADDRSTRLEN] = {};
    // The family decides which sockaddr the bytes are read as. Only the head of the resolver's
    // list is looked at.
    if (ai->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    return text;
}

// Every test works on the one global run_config, so the fixture resets it before and after. Tests
// that do several runs also call TearDown themselves, which leaves the later automatic call
// nothing to free.
class Checks : public ::testing::Test {
protected:
    void SetUp() override { run_config = RunConfig{}; }
    void TearDown() override
    {
        // The lists and the buffer are freed before the reset below, which overwrites the pointers
        // to them.
        for (addrinfo*& ai : run_config.stream_addrs) {
            if (ai) freeaddrinfo(ai);
            ai = nullptr;
        }
        free(run_config.buf);
        run_config = RunConfig{};
        // Signal handlers belong to the process, not to run_config, so the reset does not undo
        // what install_handlers did.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
    }

    // The start of main over words: the options, the checks, the server's
    // preparation, the derived settings, the buffer and the handlers. The
    // words stay alive in args because host and host3 point into them.
    void run(std::vector<std::string> words)
    {
        // A second run destroys the words of the first. TearDown has to come between the two, so
        // that no host pointer into the old words is left in run_config.
        args = std::make_unique<Argv>(std::move(words));
        int first = parse_options(args->argc(), args->argv());
        // first is the index of the first word after the options, so the difference is the number
        // of host arguments.
        int nargs = args->argc() - first;
        check_arguments(nargs, args->argv() + first);
        // Read only after check_arguments, which chooses the mode. A classic run has 0 here and
        // skips the server's preparation.
        if (run_config.clientserver) prepare_server();
        derive_settings(nargs);
        // With the current buflen passed as the previous one, a change of length never counts. A
        // new buffer comes only from a null buf or from a buflen above mallocsize.
        fit_data_buffer(run_config.buflen);
        install_handlers();
    }

    std::unique_ptr<Argv> args;
    // A reference to the global itself, so it stays valid when run_config is assigned a fresh
    // value.
    RunConfig& c = run_config;
};

struct PathCase {
    const char* arg;
    int nstream;
    // Pins the case to IPv4; "localhost" could otherwise resolve to ::1 first.
    int explicit_v4;
    const char* host;                  // host after the checks
    // Must hold nstream + 1 entries, because the loop over the streams indexes it without a bounds
    // check.
    std::vector<const char*> streams;  // first address of entries 0 .. nstream
};

TEST_F(Checks, DataPathsAreResolvedPerStream)
{
    const PathCase cases[] = {
        {"127.0.0.1/127.0.0.2/127.0.0.3", 2, 0, "127.0.0.2/127.0.0.3",
         {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {"127.0.0.1/127.0.0.2/127.0.0.3", 4, 0, "127.0.0.2/127.0.0.3",
         {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}},
        {"/127.0.0.2/127.0.0.3", 2, 0, "127.0.0.2/127.0.0.3", {"127.0.0.2", "127.0.0.2", "127.0.0.3"}},
        {"/127.0.0.2", 1, 0, "127.0.0.2", {"127.0.0.2", "127.0.0.2"}},
        {"127.0.0.9", 3, 0, "127.0.0.9", {"127.0.0.9", "127.0.0.9", "127.0.0.9", "127.0.0.9"}},
        {"127.0.0.1/127.0.0.7", 3, 0, "127.0.0.7", {"127.0.0.1", "127.0.0.7", "127.0.0.7", "127.0.0.7"}},
        {"localhost/127.0.0.5", 1, 1, "127.0.0.5", {"127.0.0.1", "127.0.0.5"}},
        {"localhost", 2, 1, "localhost", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
        {"::1", 1, 0, "::1", {"::1", "::1"}},
    };
    for (const PathCase& tc : cases) {
        // This reset loses no address list, because each pass frees its own at the end.
        run_config = RunConfig{};
        c.nstream = tc.nstream;
        if (tc.explicit_v4) {
            c.af = c.domain = AF_INET;
            c.explicitaf = 1;
        }
        // A writable copy, as the function takes a char*. It has to outlive the check of c.host,
        // which points into it.
        std::string arg = tc.arg;
        resolve_host_argument(arg.data());
        EXPECT_EQ(arg, tc.arg) << "the argument text is left as given";
        EXPECT_STREQ(c.host, tc.host) << tc.arg;
        for (int i = 0; i <= tc.nstream; ++i)
            EXPECT_EQ(first_address(i), tc.streams[i]) << tc.arg << " stream " << i;
        // Nothing is resolved past the last stream, so the entry after it stays null.
        EXPECT_EQ(c.stream_addrs[tc.nstream + 1], nullptr) << tc.arg;
        EXPECT_EQ(c.af, std::string(tc.arg) == "::1" ? AF_INET6 : AF_INET) << tc.arg;
        EXPECT_EQ(c.domain, c.af);
        for (addrinfo*& ai : c.stream_addrs) {
            if (ai) freeaddrinfo(ai);
            ai = nullptr;
        }
    }
}

// The counterpart of two refusals in BadHostArguments: separate paths are accepted when trans and
// reverse differ, and refused when both are 0 or both are 1.
TEST_F(Checks, ReceiverMayUseDataPathsOnlyWhenFlipped)
{
    c.trans = 0;
    c.reverse = 1;
    std::string arg = "127.0.0.1/127.0.0.2";
    resolve_host_argument(arg.data());
    EXPECT_EQ(first_address(0), "127.0.0.1");
    EXPECT_EQ(first_address(1), "127.0.0.2");
}

using ChecksDeath = Checks;

// EXPECT_EXIT runs the call in a child process, so its exit does not end the test and nothing it
// resolves reaches this process. That is why the loop frees no addresses.
TEST_F(ChecksDeath, BadHostArguments)
{
    struct Case {
        const char* arg;
        int nstream, trans, reverse, v4;
        // A regular expression matched against standard error. With ^ and $ it covers the whole
        // output, and [^\n]+ stands for the resolver's own wording, which depends on the system
        // library.
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1/127.0.0.2/127.0.0.3", 1, 1, 0, 0,
         "^bad hostname or address: too many data paths for nstream=1: 127.0.0.1/127.0.0.2/127.0.0.3\n$"},
        {"127.0.0.1/", 1, 1, 0, 0,
         "^bad hostname or address: trailing '/' not allowed: 127.0.0.1/\n$"},
        {"127.0.0.1/127.0.0.2", 1, 0, 0, 0, "^multiple control/data paths not supported for receive\n$"},
        {"127.0.0.1/127.0.0.2", 1, 1, 1, 0,
         "^multiple control/data paths not supported for flipped transmit\n$"},
        {"::1", 1, 1, 0, 1, "^bad hostname or address: [^\n]+: ::1\n$"},
        // A mix of families fails with the resolver's text for the second name.
        {"127.0.0.1/::1", 1, 1, 0, 0, "^bad hostname or address: [^\n]+: 127.0.0.1/::1\n$"},
    };
    for (const Case& tc : cases) {
        run_config = RunConfig{};
        c.nstream = tc.nstream;
        c.trans = tc.trans;
        c.reverse = tc.reverse;
        if (tc.v4) {
            c.af = c.domain = AF_INET;
            c.explicitaf = 1;
        }
        std::string arg = tc.arg;
        EXPECT_EXIT(resolve_host_argument(arg.data()), ::testing::ExitedWithCode(1), tc.message)
            << tc.arg;
    }
}

// The fallback numbers can only be seen where the services lookup fails, so the test stops at once
// on a machine that has the entry.
TEST_F(Checks, DefaultPortsWithoutServiceEntries)
{
    // The machine's services database has no zarvel entries.
    ASSERT_EQ(getservbyname("zarvel", "tcp"), nullptr);
    c.af = AF_INET;
    default_ports();
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(c.ctlport, 5000);

    // The two ports are filled independently: the 6001 already set is kept while the zero ctlport
    // still gets its default.
    run_config = RunConfig{};
    c.af = AF_INET6;
    c.port = 6001;
    default_ports();
    EXPECT_EQ(c.port, 6001);
    EXPECT_EQ(c.ctlport, 5000);
}

TEST_F(ChecksDeath, DefaultPortsNeedAnIpFamily)
{
    c.af = AF_UNIX;
    EXPECT_EXIT(default_ports(), ::testing::ExitedWithCode(1), "Error: unsupported AF");
}

// A byte count is divided by buflen: 1048576 / 8192 = 128 buffers. A packet rate becomes pps *
// buflen * 8 / 1000 Kbps: 1000 packets of 1000 bytes give 8000. The last case comes to about
// 2.1e12 Kbps, too much for the 32-bit rate, and ends as unlimited.
TEST_F(Checks, ByteCountsAndPacketRates)
{
    struct Case {
        uint64_t nbuf;
        int nbuf_bytes;
        uint32_t rate;
        int rate_pps;
        int buflen;
        bool third_party;
        uint64_t want_nbuf;
        uint32_t want_rate;
    };
    const Case cases[] = {
        {1 << 20, 1, RATE_UNLIMITED, 0, 8192, false, 128, RATE_UNLIMITED},
        {100000, 1, RATE_UNLIMITED, 0, 65536, false, 1, RATE_UNLIMITED},   // remainder dropped
        {100, 0, RATE_UNLIMITED, 0, 65536, false, 100, RATE_UNLIMITED},
        {1 << 20, 1, 1000, 1, 8192, true, 1 << 20, 1000},                  // passed on in bytes
        {10, 0, 1000, 1, 1000, false, 10, 8000},
        {10, 0, 1000, 0, 1000, false, 10, 1000},                           // already Kbps
        {10, 0, 1, 1, 5, false, 10, 1},            // 0.04 Kbps: at least 1
        {10, 0, 4000000000u, 1, 65507, false, 10, RATE_UNLIMITED},   // beyond 32 bits
    };
    for (const Case& tc : cases) {
        run_config = RunConfig{};
        c.nbuf = tc.nbuf;
        c.nbuf_bytes = tc.nbuf_bytes;
        c.rate = tc.rate;
        c.rate_pps = tc.rate_pps;
        c.buflen = tc.buflen;
        if (tc.third_party) c.host3 = "thirdhost";
        convert_units();
        EXPECT_EQ(c.nbuf, tc.want_nbuf) << tc.nbuf << " " << tc.buflen;
        EXPECT_EQ(c.rate, tc.want_rate) << tc.rate << " " << tc.buflen;
        EXPECT_EQ(c.nbuf_bytes, tc.nbuf_bytes);   // stays set for later buflen changes
    }
    // host3 is null here and both unit flags are set, so traceroute alone keeps the two values
    // from being converted.
    run_config = RunConfig{};
    c.traceroute = 1;
    c.nbuf = 4096;
    c.nbuf_bytes = 1;
    c.rate = 100;
    c.rate_pps = 1;
    convert_units();
    EXPECT_EQ(c.nbuf, 4096u);
    EXPECT_EQ(c.rate, 100u);
}

// With neither a time nor a count given, the run is limited by time: 10 seconds, also loaded into
// the timer, and an unlimited buffer count.
TEST_F(Checks, DefaultClientRun)
{
    run({"127.0.0.1"});
    EXPECT_EQ(c.client, 1);
    EXPECT_EQ(c.clientserver, 1);
    EXPECT_EQ(c.start_idx, 0);
    EXPECT_EQ(c.trans, 1);
    EXPECT_EQ(c.timeout, 10);
    EXPECT_EQ(c.itimer.it_value.tv_sec, 10);
    EXPECT_EQ(c.itimer.it_value.tv_usec, 0);
    EXPECT_EQ(c.nbuf, NBUF_UNLIMITED);
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(c.ctlport, 5000);
    EXPECT_EQ(c.srvrwin, 0);
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    EXPECT_EQ(c.af, AF_INET);
    EXPECT_EQ(c.ivers, 50505);
    EXPECT_EQ(c.host3, nullptr);
    EXPECT_EQ(c.mallocsize, 65536);
    ASSERT_NE(c.buf, nullptr);
    for (int i = 0; i < c.buflen; ++i) {
        // The pattern has 95 characters, ' ' (32) to '~' (126), so byte 95 is a blank again.
        ASSERT_EQ(c.buf[i], static_cast<char>(' ' + i % 95)) << "byte " << i;
    }
    struct sigaction sa{};
    // A null new action only reads the current handler and changes nothing.
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, &sigpipe);
    sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, &sigint);
}

// Under the old System V rules a handler set with signal() falls back to the default after one
// delivery, and a second SIGPIPE would then kill the process. The test also needs sigpipe to
// return.
TEST_F(Checks, SigpipeStaysInstalled)
{
    signal(SIGPIPE, sigpipe);
    raise(SIGPIPE);
    struct sigaction sa{};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, &sigpipe);
}

TEST_F(Checks, ClientRunsDeriveTheirSettings)
{
    run({"-u", "-n1m", "127.0.0.1"});
    EXPECT_EQ(c.buflen, 8192);
    EXPECT_EQ(c.nbuf, 128u);
    EXPECT_EQ(c.rate, 1000u);   // UDP default rate
    EXPECT_EQ(c.timeout, 0);    // a count was given
    EXPECT_EQ(c.mallocsize, 8192);
    TearDown();

    // Without a unit suffix the count is in buffers, so it is not divided by buflen.
    run({"-n", "100", "127.0.0.1"});
    EXPECT_EQ(c.nbuf, 100u);
    EXPECT_EQ(c.timeout, 0);
    TearDown();

    run({"-u", "-R1000p", "-l1000", "127.0.0.1"});
    EXPECT_EQ(c.rate, 8000u);
    EXPECT_EQ(c.mallocsize, 1024);   // at least 1024 bytes
    TearDown();

    run({"-u", "-uu", "127.0.0.1"});
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    TearDown();

    // A length of 2 is raised to the minimum of 5, which is too short for interval loss
    // information. The run with -l32 below has enough room.
    run({"-u", "-l2", "-i1", "127.0.0.1"});
    EXPECT_EQ(c.buflen, 5);
    EXPECT_EQ(c.udplossinfo, 0);
    TearDown();

    run({"-u", "-l70000", "-i1", "127.0.0.1"});
    EXPECT_EQ(c.buflen, MAXUDPBUFLEN);
    EXPECT_EQ(c.udplossinfo, 1);
    TearDown();

    run({"-u", "-l32", "-i1", "127.0.0.1"});
    EXPECT_EQ(c.udplossinfo, 1);
    TearDown();

    // An interval that does not fit into the 5 seconds of the run is dropped to 0; 4.5 in the next
    // run is kept.
    run({"-T5", "-i10", "127.0.0.1"});
    EXPECT_EQ(c.interval, 0);
    EXPECT_EQ(c.timeout, 5);
    TearDown();

    run({"-T5", "-i4.5", "127.0.0.1"});
    EXPECT_EQ(c.interval, 4.5);
    TearDown();

    // Multicast switches to UDP and cuts the three streams to one, but keeps a length that was
    // given. Without -l the next run gets 1024.
    run({"-l100", "-m", "-N3", "127.0.0.1"});
    EXPECT_EQ(c.udp, 1);
    EXPECT_EQ(c.buflen, 100);
    EXPECT_EQ(c.nstream, 1);
    EXPECT_EQ(c.multicast, 1);
    TearDown();

    run({"-m", "127.0.0.1"});
    EXPECT_EQ(c.buflen, 1024);
    TearDown();

    run({"-xt", "-N4", "127.0.0.1"});
    EXPECT_EQ(c.nstream, 1);
    EXPECT_EQ(c.traceroute, 1);
    TearDown();

    // The second host argument names the third party. The count stays 10 * 1024 bytes, undivided.
    run({"-n10k", "127.0.0.1", "third-host.example:1/x"});
    EXPECT_STREQ(c.host3, "third-host.example:1/x");
    EXPECT_EQ(c.nbuf, 10240u);   // passed on in bytes
    TearDown();

    run({"-p6000", "-N3", "-P6003", "127.0.0.1"});
    EXPECT_EQ(c.port, 6000);
    EXPECT_EQ(c.ctlport, 6003);
    TearDown();

    // The window is given in KB: 64 * 1024 = 65536.
    run({"-w64", "127.0.0.1"});
    EXPECT_EQ(c.srvrwin, 65536);
}

// A classic run has no control connection, so its streams start at index 1 and entry 0 stays null.
// With no host to resolve, the family is IPv4 unless -6 is given.
TEST_F(Checks, ClassicReceiverRun)
{
    run({"-r"});
    EXPECT_EQ(c.clientserver, 0);
    EXPECT_EQ(c.client, 0);
    EXPECT_EQ(c.start_idx, 1);
    EXPECT_EQ(c.af, AF_INET);
    EXPECT_EQ(c.domain, AF_INET);
    EXPECT_EQ(c.stream_addrs[0], nullptr);
    TearDown();

    run({"-r", "-6"});
    EXPECT_EQ(c.af, AF_INET6);
}

TEST_F(Checks, NonForkingServerRun)
{
    Stdin in(open("/dev/null", O_RDONLY));
    // The identifier and -u given ahead of -S do not survive into the server's settings, as the
    // checks below show, while the control port from -P does.
    run({"-I", "srv", "-u", "-s", "-S", "--nofork", "-P6000"});
    EXPECT_EQ(c.clientserver, 1);
    EXPECT_EQ(c.client, 0);
    EXPECT_EQ(c.start_idx, 0);
    EXPECT_EQ(c.inetd, 0);
    EXPECT_STREQ(c.ident, "");
    EXPECT_EQ(c.udp, 0);
    EXPECT_EQ(c.sinkmode, 1);
    EXPECT_EQ(c.ctlport, 6000);
    EXPECT_EQ(c.port, 5001);
}

}  // namespace
