// Receive side on real descriptors: Nread/mread, the UDP loop's markers and
// counts, the -B block reads, the copy loop under interrupting signals, and
// the SIGINT handler.
#include "data/receive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "config/signals.h"
#include "unit_support.h"

namespace {

void reset(int buflen)
{
    reset_record(buflen);
}

// A UDP receiver on 127.0.0.1 as data stream 1 and a sender aimed at it.
struct UdpPair {
    UdpSocket sink{4 << 20};
    int rx = sink.fd;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);

    UdpPair() = default;
    ~UdpPair() { close(tx); }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;
    void send(const std::string& d) const
    {
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sink.addr), sizeof sink.addr);
    }
    // True when another datagram is still waiting (the loop stopped before it).
    bool pending() const { return sink.pending(); }
};

// A data datagram of len bytes: "BOD1\0" or "BOD0\0", filler, and the
// count at offset 24 in native or reversed byte order.
std::string data_datagram(int len, uint64_t count, bool swapped, const char* marker = "BOD1")
{
    std::string d(static_cast<size_t>(len), 'x');
    memcpy(d.data(), marker, 5);
    if (swapped) count = __builtin_bswap64(count);
    if (len >= 32) memcpy(d.data() + 24, &count, 8);
    return d;
}

void use_udp_stream(const UdpPair& p)
{
    run_config.udp = 1;
    run_config.fd[1] = p.rx;
}

TEST(Mread, GathersWholeBlocksAndStopsShortAtEnd)
{
    reset(1000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(1500, 'q');
    for (size_t off = 0; off < data.size(); off += 100) write(sv[1], data.data() + off, 100);
    close(sv[1]);
    EXPECT_EQ(mread(sv[0], run_config.buf, 1000), 1000);
    EXPECT_EQ(mread(sv[0], run_config.buf, 1000), 500);
    EXPECT_EQ(mread(sv[0], run_config.buf, 1000), 0);
    EXPECT_GE(run_config.numCalls, 3);
    close(sv[0]);
}

TEST(Nread, OneReadWithoutBflagFullBlockWithIt)
{
    reset(1000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    write(sv[1], std::string(300, 'a').data(), 300);
    EXPECT_EQ(Nread(sv[0], run_config.buf, 1000), 300);
    EXPECT_EQ(run_config.numCalls, 1);

    run_config.b_flag = 1;
    pid_t writer = feeder_child(sv[1], -1, std::string(1000, 'b'), 100, 2000);
    EXPECT_EQ(Nread(sv[0], run_config.buf, 1000), 1000);
    waitpid(writer, nullptr, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(Nread, UdpReadsOneDatagram)
{
    reset(8192);
    UdpPair p;
    use_udp_stream(p);
    p.send(std::string(100, 'd'));
    p.send(std::string(200, 'd'));
    EXPECT_EQ(Nread(p.rx, run_config.buf, 8192), 100);
    EXPECT_EQ(Nread(p.rx, run_config.buf, 8192), 200);
    EXPECT_EQ(run_config.numCalls, 2);
}

// Three streams with -B: each read takes one whole block from one stream, in
// the transmitter's order, however the bytes were split on the way.
TEST(CountingLoop, FullBlocksFromStreamsInTurn)
{
    constexpr int block = 65536;
    reset(block);
    run_config.nstream = 3;
    run_config.b_flag = 1;
    int pairs[3][2];
    for (auto& sp : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    for (int s = 0; s < 3; ++s) run_config.fd[s + 1] = pairs[s][0];
    pid_t writer = fork();
    if (writer == 0) {
        std::string piece(4096, 'z');
        for (int round = 0; round < 2; ++round)
            for (auto& sp : pairs)
                for (int off = 0; off < block; off += 4096) write(sp[1], piece.data(), piece.size());
        // Stream 1 sends part of a third block, then all streams end.
        write(pairs[0][1], piece.data(), 1000);
        _exit(0);
    }
    for (auto& sp : pairs) close(sp[1]);
    receive();
    waitpid(writer, nullptr, 0);
    // Six whole blocks, then 1000 bytes at the end of stream 1, then stream 2 ends.
    EXPECT_EQ(run_config.nbytes, 6u * block + 1000u);
    EXPECT_EQ(errno, 0);
    for (auto& sp : pairs) close(sp[0]);
}

TEST(CountingLoop, InterruptCountsTheBufferJustRead)
{
    reset(1000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    run_config.fd[1] = sv[0];
    write(sv[1], std::string(700, 'a').data(), 700);
    run_config.intr = 1;
    receive();
    EXPECT_EQ(run_config.nbytes, 700u);
    close(sv[0]);
    close(sv[1]);
}

struct CountCase {
    const char* name;
    bool swapped;
};

class UdpCounts : public ::testing::TestWithParam<CountCase> {};

// The count at offset 24 is read in either byte order: 8192 in the other
// order reads as 2^53, which exceeds 2^32, so every count is reversed.
TEST_P(UdpCounts, CountsAtOffset24InBothByteOrders)
{
    reset(8192);
    UdpPair p;
    use_udp_stream(p);
    run_config.udplossinfo = 1;
    p.send("BOD0");
    for (uint64_t k = 1; k <= 3; ++k) p.send(data_datagram(8192, k * 8192, GetParam().swapped));
    p.send("EOD0");
    p.send("EOD1");
    receive();
    EXPECT_EQ(run_config.need_swap, GetParam().swapped ? 1 : 0);
    EXPECT_EQ(run_config.ntbytesc, 3u * 8192);
    EXPECT_EQ(run_config.nbytes, 3u * 8192);
    EXPECT_EQ(run_config.got_eod0, 1);
    EXPECT_EQ(run_config.eod_number, 1);
    EXPECT_EQ(run_config.done, 1);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, UdpCounts,
                         ::testing::Values(CountCase{"native", false}, CountCase{"swapped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpLoop, CountOfExactly2To32IsTakenAsItReads)
{
    reset(64);
    UdpPair p;
    use_udp_stream(p);
    run_config.udplossinfo = 1;
    p.send(data_datagram(64, 4294967296ULL, false));
    p.send("EOD1");
    receive();
    EXPECT_EQ(run_config.need_swap, 0);
    EXPECT_EQ(run_config.ntbytesc, 4294967296ULL);
}

// Each case: the datagrams a transmitter sends, and what the loop makes of them.
struct MarkerCase {
    const char* name;
    std::vector<std::string> datagrams;
    int two_bod;
    uint64_t nbytes;
    int got_begin;
    int got_eod0;
    int eod_number;
    int done;
    bool left_unread;  // the loop stopped before the last datagram
};

class UdpMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(UdpMarkers, Handling)
{
    const MarkerCase& mc = GetParam();
    reset(100);
    UdpPair p;
    use_udp_stream(p);
    run_config.two_bod = mc.two_bod;
    for (const auto& d : mc.datagrams) p.send(d);
    receive();
    EXPECT_EQ(run_config.nbytes, mc.nbytes);
    EXPECT_EQ(run_config.got_begin, mc.got_begin);
    EXPECT_EQ(run_config.got_eod0, mc.got_eod0);
    EXPECT_EQ(run_config.eod_number, mc.eod_number);
    EXPECT_EQ(run_config.done, mc.done);
    EXPECT_EQ(p.pending(), mc.left_unread);
    if (!mc.got_eod0) {
        EXPECT_EQ(run_config.eod_gap, 0.0);
    }
}

const std::string d100 = data_datagram(100, 0, false);
const std::string d100_bod0 = data_datagram(100, 0, false, "BOD0");

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpMarkers,
    ::testing::Values(
        MarkerCase{"two_bod_ignores_BOD0", {"BOD0", "EOD1"}, 1, 0, 0, 0, 1, 1, false},
        MarkerCase{"without_two_bod_BOD0_begins", {"BOD0", "EOD1"}, 0, 0, 1, 0, 1, 1, false},
        MarkerCase{"BOD1_begins_with_two_bod", {"BOD0", "BOD1", "EOD1"}, 1, 0, 1, 0, 1, 1, false},
        MarkerCase{"data_begins_when_markers_lost", {d100, "EOD1"}, 1, 100, 1, 0, 1, 1, false},
        MarkerCase{"EOD0_then_more_data", {"BOD1", d100, "EOD0", d100, "EOD1", "x"}, 1, 200, 1, 1,
                   1, 1, true},
        MarkerCase{"lost_EOD0_ended_by_EOD2", {"BOD1", d100, d100, "EOD2", "x"}, 1, 200, 1, 0, 2, 1,
                   true},
        // The fourth byte of a 3-byte "EOD" comes from the data before it ("BOD1").
        MarkerCase{"three_byte_EOD_ends_loop", {d100, "EOD", "x"}, 0, 100, 1, 0, 1, 1, true},
        // After "BOD0..." data the fourth byte is '0': "EOD" then reads as EOD0.
        MarkerCase{"three_byte_EOD_after_BOD0_data_is_EOD0", {d100_bod0, "EOD", "EOD3"}, 0, 100,
                   1, 1, 3, 1, false},
        MarkerCase{"short_non_marker_ends_loop", {d100, "xyz", d100}, 0, 100, 1, 0, 0, 0, true},
        MarkerCase{"four_byte_non_marker_ends_loop", {"ABCD", d100}, 0, 0, 0, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Data after "EOD0" moves its arrival time on: eod_gap runs from the last
// data datagram to the ending marker.
TEST(UdpLoop, EodGapRunsFromLastDataAfterEod0)
{
    reset(100);
    UdpPair p;
    use_udp_stream(p);
    pid_t sender = fork();
    if (sender == 0) {
        p.send("BOD0");
        p.send(d100);
        p.send("EOD0");
        usleep(300000);
        p.send(d100);
        usleep(300000);
        p.send("EOD1");
        _exit(0);
    }
    receive();
    waitpid(sender, nullptr, 0);
    EXPECT_EQ(run_config.got_eod0, 1);
    EXPECT_EQ(run_config.nbytes, 200u);
    EXPECT_GE(run_config.eod_gap, 0.25);
    EXPECT_LT(run_config.eod_gap, 0.55);
}

TEST(UdpLoop, Eod0WithoutEndingMarkerGivesNoCorrection)
{
    reset(100);
    UdpPair p;
    use_udp_stream(p);
    p.send(d100);
    p.send("EOD0");
    p.send("xyz");
    receive();
    EXPECT_EQ(run_config.got_eod0, 1);
    EXPECT_EQ(run_config.eod_gap, 0.0);
}

// The pattern bytes 24..31 were cleared before the loop: before any data a
// report would read a count of 0.
TEST(UdpLoop, CountBytesClearedBeforeTheLoop)
{
    reset(100);
    memset(run_config.buf, 0x55, 100);
    UdpPair p;
    use_udp_stream(p);
    p.send("EOD1");
    receive();
    uint64_t count;
    memcpy(&count, run_config.buf + 24, 8);
    EXPECT_EQ(count, 0u);
}

TEST(UdpLoop, StreamsTakenInTurn)
{
    reset(100);
    UdpPair a, b;
    run_config.udp = 1;
    run_config.nstream = 2;
    run_config.fd[1] = a.rx;
    run_config.fd[2] = b.rx;
    a.send(d100);
    b.send(d100);
    a.send(d100);
    b.send("EOD1");
    receive();
    EXPECT_EQ(run_config.nbytes, 300u);
    EXPECT_EQ(run_config.eod_number, 1);
}

// -s: everything read from the data stream reaches standard output, also
// when a slow reader and interrupting signals make writes partial.
TEST(CopyLoop, DeliversEveryByteThroughSlowReaderAndSignals)
{
    reset(65536);
    run_config.sinkmode = 0;
    const std::string data = random_bytes(3 * 1000 * 1000 + 17);
    int sv[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(out), 0);
    run_config.fd[1] = sv[0];
    run_config.realstdout = out[1];
    pid_t writer = feeder_child(sv[1], out[0], data, data.size(), 0);
    close(sv[1]);
    pid_t reader = reader_child(out[0], out[1], 3000, 200, [&data](const std::string& got) { return got == data; });
    close(out[0]);
    {
        Ticker tick(700);
        receive();
    }
    int saved = errno;
    close(out[1]);
    EXPECT_TRUE(child_exited_ok(writer));
    EXPECT_TRUE(child_exited_ok(reader)) << "data differs at the reader";
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(run_config.nbytes, data.size());
    close(sv[0]);
}

// Descriptor `target` temporarily replaced by `with`.
struct FdSwap {
    int target, saved;
    FdSwap(int t, int with) : target(t), saved(dup(t)) { dup2(with, t); }
    ~FdSwap()
    {
        dup2(saved, target);
        close(saved);
    }
};

TEST(Sigint, PrintsLineSetsIntrCountsAndRestoresDefault)
{
    reset(1000);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    signal(SIGINT, sigint);
    {
        FdSwap out(1, p[1]);
        errno = EBADF;
        sigint(SIGINT);
        EXPECT_EQ(errno, EBADF);
    }
    char got[64] = {};
    EXPECT_EQ(read(p[0], got, sizeof got), 30);
    EXPECT_STREQ(got, "\n*** transfer interrupted ***\n");
    EXPECT_EQ(run_config.intr, 1);
    EXPECT_EQ(run_config.done, 1);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    close(p[0]);
    close(p[1]);
}

// A UDP client receiver does not stop: it half-closes the control
// connection (descriptor 0) so the server sends its end markers.
TEST(Sigint, UdpClientReceiverHalfClosesControlConnection)
{
    reset(1000);
    run_config.clientserver = 1;
    run_config.client = 1;
    run_config.trans = 0;
    run_config.udp = 1;
    int ctl[2], p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
    ASSERT_EQ(pipe(p), 0);
    {
        FdSwap in(0, ctl[0]);
        FdSwap out(1, p[1]);
        sigint(SIGINT);
    }
    char b;
    EXPECT_EQ(recv(ctl[1], &b, 1, MSG_DONTWAIT), 0) << "no end of file on the server's side";
    EXPECT_EQ(run_config.intr, 0);
    EXPECT_EQ(run_config.done, 1);
    close(ctl[0]);
    close(ctl[1]);
    close(p[0]);
    close(p[1]);
}

}  // namespace
