// The run configuration: initial values and the per-client reset of a
// server, applied after a client that changed many settings.
#include "config/run_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/options.h"

namespace {

// Checks the defaults on a fresh const local rather than the global run_config, so settings left
// behind by another test cannot change the result.
TEST(RunConfig, InitialValues)
{
    const RunConfig c{};
    EXPECT_EQ(c.trans, 1);
    EXPECT_EQ(c.nstream, 1);
    EXPECT_EQ(c.buflen, 65536);
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    EXPECT_EQ(c.sinkmode, 1);
    EXPECT_EQ(c.brief, 1);
    EXPECT_EQ(c.brief3, 1);
    EXPECT_EQ(c.start_idx, 1);
    EXPECT_EQ(c.srvrwin, -1);
    EXPECT_EQ(c.vers_major, 5);
    EXPECT_EQ(c.vers_minor, 5);
    EXPECT_EQ(c.vers_delta, 5);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.ctlport, 0);
    EXPECT_EQ(c.nbuf, 0u);
    EXPECT_EQ(c.timeout, 0.0);
    EXPECT_EQ(c.interval, 0.0);
    EXPECT_EQ(c.format, 0u);
    EXPECT_STREQ(c.ident, "");
    EXPECT_EQ(c.firsttime, 1);
    EXPECT_EQ(c.srvr_helo, 1);
    EXPECT_EQ(c.one, 1);
    EXPECT_GT(c.realt, 0.0);   // never 0: rates never divide by zero
    EXPECT_GT(c.cput, 0.0);
    // Compared exactly, without a tolerance: the default has to be the same double as this
    // literal.
    EXPECT_EQ(c.realt, 0.000001);
    EXPECT_EQ(c.idle_data_min, 5.0);
    EXPECT_EQ(c.idle_data_default, 30.0);
    EXPECT_EQ(c.idle_data_max, 60.0);
    EXPECT_EQ(c.host3, nullptr);
    EXPECT_EQ(c.buf, nullptr);
    for (const addrinfo* ai : c.stream_addrs) EXPECT_EQ(ai, nullptr);
    for (int fd : c.fd) EXPECT_EQ(fd, 0);
}

// A server after a client that used -N 4 -u -R 50m -fparse: the next client
// starts from neutral settings, while buflen and the role fields stay.
TEST(RunConfig, PerClientResetAfterABusyClient)
{
    // The record is global, so the test first puts it back to its defaults.
    run_config = RunConfig{};
    std::vector<std::string> words = {"zarvel", "-S", "-N", "4", "-u", "-R", "50m", "-fparse",
                                      "-l4000", "-i1", "-T3", "-I", "abc", "-F", "-xt", "-c46"};
    // The pointers lead into the strings of words, which must stay alive and unresized while argv
    // is in use. The closing null, as in main's argv, is not counted in the size passed below.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_options(static_cast<int>(words.size()), argv.data());

    RunConfig& c = run_config;
    // ASSERT, not EXPECT: if parsing had left these at their defaults, the checks after the reset
    // would prove nothing. The 50m of -R is held as 50000.
    ASSERT_EQ(c.nstream, 4);
    ASSERT_EQ(c.rate, 50000u);
    // The orig values differ from the 1 and 2 set just below, so the checks can tell a restored
    // window from one left alone or zeroed.
    c.origsendwin = 16384;
    c.origrcvwin = 131072;
    c.sendwin = 1;
    c.rcvwin = 2;
    c.nbytes = 12345;
    c.ntbytes = 7;
    c.pbytes = 8;
    c.numCalls = 99;
    c.intr = 1;
    c.done = 1;
    c.port = 6001;
    c.host3 = "third";
    c.clientaddr.s_addr = 0x0100007f;
    c.frominet.ss_family = AF_INET;
    c.realt = 5.0;
    c.cput = 2.0;
    c.oneshot = 0;
    c.got_begin = 1;
    c.handle_urg = 1;
    // Any non-null pointer serves, as it is only compared. It is the record's own address, not
    // heap memory, so a reset that freed it or wrote through it would do damage.
    c.buf = reinterpret_cast<char*>(&c);   // kept, never touched
    c.mallocsize = 4000;

    reset_per_client();

    EXPECT_EQ(c.nstream, 1);
    EXPECT_EQ(c.udp, 0);
    EXPECT_EQ(c.rate, RATE_UNLIMITED);
    EXPECT_EQ(c.format, 0u);
    EXPECT_EQ(c.buflen, 4000);           // kept
    EXPECT_EQ(c.mallocsize, 4000);
    EXPECT_EQ(c.buf, reinterpret_cast<char*>(&c));
    EXPECT_EQ(c.clientserver, 1);        // role fields kept
    EXPECT_EQ(c.verbose, 1);
    EXPECT_EQ(c.interval, 0.0);
    EXPECT_EQ(c.timeout, 0.0);
    EXPECT_EQ(c.reverse, 0);
    EXPECT_EQ(c.traceroute, 0);
    EXPECT_EQ(c.tos, 0);
    EXPECT_EQ(c.b_flag, 0);
    // The neutral state is not the initial one: brief and trans start at 1 in a fresh record but
    // are 0 after the reset, just as port becomes 5001 instead of 0.
    EXPECT_EQ(c.brief, 0);
    EXPECT_EQ(c.trans, 0);
    EXPECT_EQ(c.nbytes, 0u);
    EXPECT_EQ(c.ntbytes, 0u);
    EXPECT_EQ(c.pbytes, 0u);
    EXPECT_EQ(c.numCalls, 0);
    EXPECT_EQ(c.intr, 0);
    EXPECT_EQ(c.done, 0);
    EXPECT_EQ(c.got_begin, 0);
    EXPECT_EQ(c.handle_urg, 0);
    EXPECT_EQ(c.port, 5001);
    EXPECT_EQ(c.host3, nullptr);
    EXPECT_STREQ(c.ident, "");
    EXPECT_EQ(c.sendwin, 16384);
    EXPECT_EQ(c.rcvwin, 131072);
    EXPECT_EQ(c.realt, 0.000001);
    EXPECT_EQ(c.cput, 0.000001);
    EXPECT_EQ(c.clientaddr.s_addr, 0u);
    EXPECT_EQ(c.frominet.ss_family, 0);
    EXPECT_EQ(c.stream_addrs[0], nullptr);
    EXPECT_EQ(c.stream_addrs[1], nullptr);
    // Drops the made-up buf pointer from the global record before other code can use it.
    run_config = RunConfig{};
}

}  // namespace
