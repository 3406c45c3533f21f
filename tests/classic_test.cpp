// Classic mode end to end: a hand-started receiver (zarvel -r) and a
// transmitting client that finds no server and falls back. The default
// 10-second test, counts, time limit, buffer length, several streams (and
// a receiver that listens late on the later ones), windows, -D, -M, the
// verbose forms, the refusals of the fallback, and SIGINT on the receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

constexpr char info_lines[] =
    "zarvel-t: Info: attempting to switch to deprecated \"classic\" mode\n"
    "zarvel-t: Info: will use less reliable transmitter side statistics\n";

using zt::Brief;

// The classic brief line of role "TX" or "RX" (zt::find_classic_brief).
Brief find_brief(const std::string& out, const char* role)
{
    return zt::find_classic_brief(out, role);
}

size_t count_of(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The text of out that follows `lead`, empty when lead is missing.
const char* after(const std::string& out, const char* lead)
{
    size_t at = out.find(lead);
    return at == std::string::npos ? "" : out.c_str() + at + strlen(lead);
}

// A classic receiver on fresh ports and a transmitter aimed at it.
using Pair = zt::ClassicPair;
using zt::classic_pair;

// The road of a classic test with every default: ports 5000/5001 in a
// namespace of its own, 10 seconds of data, brief lines that agree.
TEST(ClassicDefault, TenSecondsOnDefaultPorts)
{
    zt::Netns ns;
    zt::Proc rx = ns.start({"-r"});
    ASSERT_TRUE(ns.wait_listen(5001, 5000));
    zt::Result tx = ns.zarvel({"127.0.0.1"}, 30000);
    zt::Result rxr = zt::wait(rx, 10000);
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    ASSERT_TRUE(rxr.exited && rxr.status == 0) << rxr;
    EXPECT_EQ(tx.err, info_lines);
    Brief t = find_brief(tx.out, "TX");
    Brief r = find_brief(rxr.out, "RX");
    ASSERT_TRUE(t.found) << tx;
    ASSERT_TRUE(r.found) << rxr;
    EXPECT_EQ(t.mb, r.mb);
    EXPECT_GT(t.mb, 0);
    EXPECT_GE(t.sec, 9.9);
    EXPECT_LT(t.sec, 12.0);
    EXPECT_GE(r.sec, 9.9);
    EXPECT_EQ(rxr.err, "");
}

struct CountCase {
    const char* name;
    Args tx;
    const char* mb;      // megabytes on both brief lines
    const char* calls;   // the transmitter's write calls (one per buffer)
};

class Counts : public ::testing::TestWithParam<CountCase> {};

// -n: buffers, or bytes with a suffix (divided by the buffer length), or a
// hexadecimal count; the transmitter writes exactly that many buffers.
TEST_P(Counts, ExactBuffersMoved)
{
    const CountCase& cc = GetParam();
    Args tx = cc.tx;
    tx.push_back("-b-1");
    Pair p = classic_pair({}, tx);
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    ASSERT_TRUE(p.rx.exited && p.rx.status == 0) << p.rx;
    Brief t = find_brief(p.tx.out, "TX");
    Brief r = find_brief(p.rx.out, "RX");
    ASSERT_TRUE(t.found && r.found) << p.tx << p.rx;
    char mb[32];
    snprintf(mb, sizeof mb, "%.4f", r.mb);
    EXPECT_STREQ(mb, cc.mb);
    EXPECT_EQ(t.mb, r.mb);
    EXPECT_NE(p.tx.out.find(std::string("\nzarvel-t: ") + cc.calls + " I/O calls, msec/call = "),
              std::string::npos)
        << p.tx;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Counts,
    ::testing::Values(CountCase{"buffers", {"-n", "16"}, "1.0000", "16"},
                      CountCase{"megabytes", {"-n1m"}, "1.0000", "16"},
                      CountCase{"kilobytes_small_buffers", {"-n5k", "-l", "1024"}, "0.0049", "5"},
                      CountCase{"hexadecimal", {"-n0x30"}, "3.0000", "48"},
                      CountCase{"bytes_not_a_multiple", {"-n", "10000b", "-l", "3000"}, "0.0086",
                                "3"},
                      CountCase{"buffer_length_only", {"-n", "3", "-l", "1000"}, "0.0029", "3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassicTimeLimit, OneSecond)
{
    Pair p = classic_pair({}, {"-T", "1"});
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    ASSERT_TRUE(p.rx.exited && p.rx.status == 0) << p.rx;
    Brief t = find_brief(p.tx.out, "TX");
    Brief r = find_brief(p.rx.out, "RX");
    ASSERT_TRUE(t.found && r.found) << p.tx << p.rx;
    EXPECT_EQ(t.mb, r.mb);
    EXPECT_GE(t.sec, 0.99);
    EXPECT_LT(t.sec, 3.0);
}

// Established TCP sockets with this local port (IPv4 loopback table).
int established_on(int port)
{
    int n = 0;
    for (const zt::NetSocket& s : zt::net_sockets("tcp"))
        if (s.port == port && s.state == 0x01) ++n;
    return n;
}

// -N 3: three streams on three consecutive ports from -p up, one
// "accept from" line for the last stream only, full-block reads that count
// exactly what was sent.
TEST(ClassicStreams, ThreeConsecutivePorts)
{
    zt::ClassicReceiver rx = zt::start_classic_receiver({"-v", "-N", "3"}, 3);
    ASSERT_TRUE(rx.listening);
    int base = rx.base;
    Args tx_args = rx.ports;
    tx_args.insert(tx_args.end(), {"-N", "3", "-T", "2", "-l", "10000", "127.0.0.1"});
    zt::Proc tx = zt::start(tx_args);
    bool all_three = false;
    for (int k = 0; k < 150 && !all_three; ++k) {
        all_three = established_on(base + 1) == 1 && established_on(base + 2) == 1 &&
                    established_on(base + 3) == 1;
        usleep(10000);
    }
    EXPECT_TRUE(all_three);
    EXPECT_EQ(established_on(base + 4), 0);
    zt::Result txr = zt::wait(tx, 20000);
    zt::Result rxr = zt::wait(rx.proc, 20000);
    ASSERT_TRUE(txr.exited && txr.status == 0) << txr;
    ASSERT_TRUE(rxr.exited && rxr.status == 0) << rxr;
    EXPECT_EQ(count_of(rxr.out, "zarvel-r: accept from 127.0.0.1\n"), 1u) << rxr;
    Brief t = find_brief(txr.out, "TX");
    ASSERT_TRUE(t.found) << txr;
    double rx_mb = 0;
    size_t at = rxr.out.find(" MB in ");
    ASSERT_NE(at, std::string::npos) << rxr;
    size_t start = rxr.out.rfind("zarvel-r: ", at);
    ASSERT_EQ(sscanf(rxr.out.c_str() + start, "zarvel-r: %lf MB in ", &rx_mb), 1);
    EXPECT_EQ(rx_mb, t.mb);
}

// A receiver that listens on each data port after the first only some
// 300 ms after accepting the stream before (as a loaded one may): the
// transmitter tries the refused streams again and moves every byte.
TEST(ClassicStreams, LateListenerOnLaterPortIsRetried)
{
    int base = zt::port_block(3);
    int first = zt::tcp_listen(base + 1);
    ASSERT_GE(first, 0);
    zt::Proc tx = zt::start({"-P", std::to_string(base), "-p", std::to_string(base + 1), "-N",
                             "3", "-n", "6", "-l", "1000", "127.0.0.1"});
    std::vector<int> listeners = {first}, streams;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            usleep(300000);  // the transmitter's tries are refused meanwhile
            listeners.push_back(zt::tcp_listen(base + 1 + k));
            ASSERT_GE(listeners.back(), 0);
        }
        streams.push_back(zt::accept_timeout(listeners.back(), 5000));
        ASSERT_GE(streams.back(), 0) << "stream " << k + 1;
    }
    size_t moved = 0;
    for (int fd : streams) moved += zt::read_all(fd, 5000).size();
    zt::Result txr = zt::wait(tx, 10000);
    for (int fd : streams) close(fd);
    for (int fd : listeners) close(fd);
    EXPECT_TRUE(txr.exited && txr.status == 0) << txr;
    EXPECT_EQ(txr.err, info_lines) << txr;
    EXPECT_EQ(moved, 6000u) << txr;
    EXPECT_TRUE(find_brief(txr.out, "TX").found) << txr;
}

int kernel_cap()
{
    int w = static_cast<int>(zt::sysctl_number("net/core/wmem_max"));
    int r = static_cast<int>(zt::sysctl_number("net/core/rmem_max"));
    return w > r ? w : r;
}

struct WindowCase {
    const char* name;
    const char* option;  // "-w" or "-wb"
    bool tx_receive_warning;
    bool rx_send_warning;
};

class Windows : public ::testing::TestWithParam<WindowCase> {};

// A window above about 2.04 x the kernel cap reads back short: -w warns the
// transmitter about its send window and the receiver about its receive
// window; -wb sets and checks both on each side.
TEST_P(Windows, WarningsForWindowsBeyondTheCap)
{
    const WindowCase& wc = GetParam();
    std::string w = std::to_string(3 * kernel_cap()) + "b";
    Pair p = classic_pair({wc.option, w}, {wc.option, w, "-n", "10"});
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    ASSERT_TRUE(p.rx.exited && p.rx.status == 0) << p.rx;
    char send_warning[128];
    snprintf(send_warning, sizeof send_warning, " < requested window size %d\n", 3 * kernel_cap());
    EXPECT_EQ(count_of(p.tx.err, "zarvel-t: Warning: send window size "), 1u) << p.tx;
    EXPECT_EQ(count_of(p.tx.err, "zarvel-t: Warning: receive window size "),
              wc.tx_receive_warning ? 1u : 0u)
        << p.tx;
    EXPECT_EQ(count_of(p.rx.err, "zarvel-r: Warning: receive window size "), 1u) << p.rx;
    EXPECT_EQ(count_of(p.rx.err, "zarvel-r: Warning: send window size "),
              wc.rx_send_warning ? 1u : 0u)
        << p.rx;
    EXPECT_NE(p.tx.err.find(send_warning), std::string::npos) << p.tx;
}

INSTANTIATE_TEST_SUITE_P(Cases, Windows,
                         ::testing::Values(WindowCase{"w", "-w", false, false},
                                           WindowCase{"wb", "-wb", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Windows, GrantedWindowNoWarning)
{
    Pair p = classic_pair({"-w", "64"}, {"-w", "64", "-n", "10", "-v"});
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    EXPECT_EQ(p.tx.err, info_lines);
    EXPECT_EQ(p.rx.err, "");
    int send_window = 0, receive_window = 0;
    ASSERT_EQ(sscanf(after(p.tx.out, "zarvel-t: send window size = "),
                     "%d, receive window size = %d\n", &send_window, &receive_window),
              2)
        << p.tx;
    EXPECT_GE(send_window, 65536);
    EXPECT_GT(receive_window, 0);
}

// -D sets TCP_NODELAY on the transmitter's stream and says so with -v.
TEST(ClassicOptions, NodelayLine)
{
    Pair p = classic_pair({"-v"}, {"-D", "-v", "-n", "10"});
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    EXPECT_EQ(count_of(p.tx.out, "zarvel-t: v5.5.5: nodelay\n"), 1u) << p.tx;
    EXPECT_EQ(count_of(p.rx.out, "nodelay"), 0u) << p.rx;

    Pair q = classic_pair({}, {"-v", "-n", "10"});
    EXPECT_EQ(count_of(q.tx.out, "nodelay"), 0u) << q.tx;
}

// -M: the transmitter warns once per data stream, still sets the segment
// size, and reports the size it got on the "connect to" line.
TEST(ClassicOptions, MaximumSegmentSize)
{
    Pair p = classic_pair({"-v", "-N", "2"}, {"-M", "1000", "-v", "-N", "2", "-n", "10"}, 2);
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    ASSERT_TRUE(p.rx.exited && p.rx.status == 0) << p.rx;
    EXPECT_EQ(count_of(p.tx.err,
                       "zarvel-t: Warning: setting maximum segment size not supported on windows\n"),
              2u)
        << p.tx;
    int mss = 0;
    ASSERT_EQ(sscanf(after(p.tx.out, "zarvel-t: connect to 127.0.0.1 with mss="), "%d\n", &mss), 1)
        << p.tx;
    EXPECT_GT(mss, 0);
    EXPECT_LE(mss, 1000);
    EXPECT_EQ(count_of(p.rx.out, "zarvel-r: accept from 127.0.0.1\n"), 1u) << p.rx;
}

struct VerboseCase {
    const char* name;
    Args tx;
    std::vector<const char*> tx_has;  // pieces of the transmitter's output
    std::vector<const char*> tx_lacks;
    bool brief_line;
};

class Verbose : public ::testing::TestWithParam<VerboseCase> {};

TEST_P(Verbose, Lines)
{
    const VerboseCase& vc = GetParam();
    Args tx = vc.tx;
    tx.insert(tx.end(), {"-n", "16"});
    Pair p = classic_pair({}, tx);
    ASSERT_TRUE(p.tx.exited && p.tx.status == 0) << p.tx;
    for (const char* piece : vc.tx_has) EXPECT_NE(p.tx.out.find(piece), std::string::npos) << piece << p.tx;
    for (const char* piece : vc.tx_lacks) EXPECT_EQ(p.tx.out.find(piece), std::string::npos) << piece << p.tx;
    EXPECT_EQ(find_brief(p.tx.out, "TX").found, vc.brief_line) << p.tx;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verbose,
    ::testing::Values(
        VerboseCase{"brief_default", {}, {}, {"zarvel-t: v5.5.5: socket\n", "connect to", " MB in "}, true},
        VerboseCase{"v",
                    {"-v"},
                    {"zarvel-t: v5.5.5: socket\n", "zarvel-t: connect to 127.0.0.1 with mss=",
                     "zarvel-t: send window size = ", "zarvel-t: 1.0000 MB in ",
                     "zarvel-t: 16 I/O calls, "},
                    {" CPU seconds = "},
                    false},
        VerboseCase{"vv",
                    {"-vv"},
                    {"zarvel-t: connect to 127.0.0.1 with mss=", " real seconds = ",
                     "zarvel-t: 1.0000 MB in ", " CPU seconds = ", " KB/cpu sec\n"},
                    {},
                    false},
        VerboseCase{"b_minus_1",
                    {"-b-1"},
                    {"zarvel-t: v5.5.5: socket\n", "zarvel-t: 1.0000 MB in ", "\n\n    1.0000 MB / "},
                    {},
                    true},
        VerboseCase{"parse",
                    {"-v", "-fparse"},
                    {"zarvel-t: connect=127.0.0.1 mss=", "zarvel-t: send_window_size="},
                    {"connect to"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    Args args;
    const char* err;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// A transmitting client without a server refuses what needs one, in the
// order of its checks, after the reason the connect failed.
TEST_P(Refusals, FallbackRefuses)
{
    const RefusalCase& rc = GetParam();
    int base = zt::port_block(1);
    Args args = {"-P", std::to_string(base), "-p", std::to_string(base + 1)};
    args.insert(args.end(), rc.args.begin(), rc.args.end());
    zt::Result r = zt::run(args, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, rc.err) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"udp", {"-u", "127.0.0.1"},
                    "connect failed: Connection refused\nUDP transfers only supported for client/server mode\n"},
        RefusalCase{"interval", {"-i", "1", "127.0.0.1"},
                    "connect failed: Connection refused\ninterval option only supported for client/server mode\n"},
        RefusalCase{"flip", {"-F", "127.0.0.1"},
                    "connect failed: Connection refused\nflip option only supported for client/server mode\n"},
        RefusalCase{"traceroute", {"-xt", "127.0.0.1"},
                    "connect failed: Connection refused\ntraceroute option only supported for client/server mode\n"},
        RefusalCase{"third_host", {"127.0.0.1", "127.0.0.2"},
                    "connect failed: Connection refused\n3rd party zarvel only supported for client/server mode\n"},
        RefusalCase{"multicast_before_udp", {"-m", "1", "127.0.0.1"},
                    "connect failed: Connection refused\nmulticast only supported for client/server mode\n"},
        RefusalCase{"third_party_run", {"-3", "-u", "127.0.0.1"},
                    "3rd party connect failed: Connection refused\n3rd party zarvel only supported for client/server mode\n"},
        RefusalCase{"interval_before_flip", {"-i", "1", "-F", "127.0.0.1"},
                    "connect failed: Connection refused\ninterval option only supported for client/server mode\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no classic receiver either, the data connect is fatal at once, with
// several streams too: only the streams after the first are tried again
// (for 5 seconds) when refused.
TEST(ClassicFallback, NoReceiverIsFatal)
{
    for (const char* nstream : {"1", "3"}) {
        SCOPED_TRACE(std::string("-N ") + nstream);
        int base = zt::port_block(3);
        auto begun = std::chrono::steady_clock::now();
        zt::Result r = zt::run({"-P", std::to_string(base), "-p", std::to_string(base + 1), "-N",
                                nstream, "127.0.0.1"},
                               10000);
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, std::string(info_lines) +
                             "zarvel-t: v5.5.5: Error: connect: Connection refused\nerrno=111\n");
        EXPECT_LT(took, std::chrono::seconds(4)) << "the first stream was retried";
    }
}

// The fallback transmitter has no server to hear from: it ends without
// reading its standard input (a terminal or an open pipe).
TEST(ClassicFallback, DoesNotReadStandardInput)
{
    zt::ClassicReceiver rx = zt::start_classic_receiver({});
    ASSERT_TRUE(rx.listening);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_TRUE(zt::write_all(in[1], "not for zarvel\n"));
    Args tx_args = rx.ports;
    tx_args.insert(tx_args.end(), {"-n", "10", "127.0.0.1"});
    zt::Proc tx = zt::start(tx_args, {.stdin_fd = in[0]});
    close(in[0]);
    zt::Result txr = zt::wait(tx, 5000);
    zt::Result rxr = zt::wait(rx.proc, 5000);
    close(in[1]);
    EXPECT_FALSE(txr.timed_out) << txr;
    EXPECT_TRUE(txr.exited && txr.status == 0) << txr;
    EXPECT_TRUE(find_brief(txr.out, "TX").found) << txr;
    EXPECT_EQ(txr.out.find("not for zarvel"), std::string::npos) << txr;
}

// SIGINT during a receive: the interruption line, then the results of
// what arrived, exit 0.
TEST(ClassicInterrupt, SigintDuringReceive)
{
    zt::ClassicReceiver rx = zt::start_classic_receiver({});
    ASSERT_TRUE(rx.listening);
    Args tx_args = rx.ports;
    tx_args.insert(tx_args.end(), {"-T", "8", "127.0.0.1"});
    zt::Proc tx = zt::start(tx_args);
    for (int k = 0; k < 200 && established_on(rx.base + 1) == 0; ++k) usleep(10000);
    usleep(300000);
    kill(rx.proc.pid, SIGINT);
    zt::Result rxr = zt::wait(rx.proc, 5000);
    zt::Result txr = zt::wait(tx, 15000);
    ASSERT_TRUE(rxr.exited && rxr.status == 0) << rxr;
    EXPECT_EQ(rxr.out.rfind("\n*** transfer interrupted ***\n", 0), 0u) << rxr;
    Brief r = find_brief(rxr.out, "RX");
    ASSERT_TRUE(r.found) << rxr;
    EXPECT_GT(r.mb, 0);
    EXPECT_LT(r.sec, 5.0);
    // The transmitter's next write fails on the closed stream: an I/O error.
    EXPECT_TRUE(txr.exited && txr.status == 1) << txr;
    EXPECT_NE(txr.err.find("zarvel-t: v5.5.5: Error: IO: "), std::string::npos) << txr;
}

// A second SIGINT ends the process: shown while the receiver waits in accept.
TEST(ClassicInterrupt, SecondSigintEndsWaitingReceiver)
{
    int base = zt::port_block(1);
    zt::Proc rx = zt::start({"-r", "-p", std::to_string(base + 1)});
    ASSERT_TRUE(zt::wait_listen(base + 1, 5000));
    kill(rx.pid, SIGINT);
    ASSERT_TRUE(zt::wait_output(rx, "*** transfer interrupted ***\n", 5000));
    EXPECT_TRUE(zt::running(rx));
    kill(rx.pid, SIGINT);
    zt::Result r = zt::wait(rx, 5000);
    EXPECT_TRUE(r.signaled && r.signal == SIGINT) << r;
}

}  // namespace
