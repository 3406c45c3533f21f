/*
 * Checks the TCP report lines against hand-made kernel records, in plain and key=value form, then
 * reads a real record over a loopback connection and runs the bottleneck verdict through a table
 * of figures. The line builders take the ident and the output form from the global run_config, so
 * a test resets it before formatting, through tx_line or by itself. Expected figures come from
 * subtracting a base record from full_record and dividing by the two seconds that tx_line passes.
 */
#include "report/tcp_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/run_config.h"
#include "report/bottleneck.h"
#include "unit_support.h"

namespace {

TcpStream full_record()
{
    TcpStream s;
    // The line builders go by the has_ flags; len matters to them only as zero or not.
    s.len = 280;
    s.retrans = 12;
    s.segs = 3400;
    s.cwnd_bytes = 14480;
    s.rtt_us = 2500;
    s.rttvar_us = 250;
    s.min_rtt_us = 2000;
    // 1250000 bytes per second over 125000 is the 10.0000 Mbps expected below.
    s.pacing_Bps = 1250000;
    s.delivery_Bps = 625000;
    s.has_pacing = s.has_min_rtt = s.has_delivery = s.has_times = true;
    // Over 2 s: busy 1.5 s of which rwnd 0.5 s and sndbuf 0.25 s.
    s.busy_us = 1500000;
    // Both limited times lie inside the busy time, so plain busy is 1.5 - 0.5 - 0.25 = 0.75 s, or
    // 37.5 % of 2 s, and idle is the remaining 25 %.
    s.rwnd_us = 500000;
    s.sndbuf_us = 250000;
    return s;
}

std::string tx_line(const TcpStream& now, const TcpStream& base, const char* label, double n, bool parse)
{
    // A fresh config clears the ident and format an earlier test may have left.
    run_config = RunConfig{};
    if (parse) run_config.format = FMT_PARSE;
    char line[512];
    format_tcp_tx(line, sizeof line, now, base, 2.0, 1, label, n);
    return line;
}

TEST(TcpInfo, TransmitterLineInBothForms)
{
    TcpStream zero;
    // Shares need the time counters in both records; without this flag on the base they would
    // print as n/a.
    zero.has_times = true;
    EXPECT_EQ(tx_line(full_record(), zero, "", 0, false),
              "zarvel-t: TCP: retrans 12 / 3400 segs, cwnd 14480 B, rtt 2.500 ms, rttvar 0.250 ms, min rtt 2.000 ms, "
              "pacing 10.0000 Mbps, delivery 5.0000 Mbps, rwnd 25.0%, sndbuf 12.5%, busy 37.5%, idle 25.0%\n");
    EXPECT_EQ(tx_line(full_record(), zero, "", 0, true),
              "zarvel-t: tcp_retrans=12 segs=3400 cwnd_bytes=14480 rtt_ms=2.500 rttvar_ms=0.250 min_rtt_ms=2.000 "
              "pacing_Mbps=10.0000 delivery_Mbps=5.0000 rwnd_pct=25.0 sndbuf_pct=12.5 busy_pct=37.5 idle_pct=25.0\n");
}

TEST(TcpInfo, IntervalLineGivesTheIncrease)
{
    TcpStream base = full_record();
    base.retrans = 10;
    base.segs = 3000;
    // Busy grows by 1 s of 2, or 50 %; less rwnd 25 % and sndbuf 12.5 %, that leaves busy 12.5 %
    // and idle 50 %.
    base.busy_us = 500000;
    base.rwnd_us = 0;
    base.sndbuf_us = 0;
    std::string l = tx_line(full_record(), base, "interval", 2.0, true);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(l.rfind("zarvel-t: tcp_interval_sec=2.00 tcp_retrans=2 segs=400 ", 0), 0u) << l;
    EXPECT_NE(l.find(" rwnd_pct=25.0 sndbuf_pct=12.5 busy_pct=12.5 idle_pct=50.0\n"), std::string::npos) << l;
}

// The end lines count from their base, the start of the transfer or the
// edge of --omit: the segments sent in the omitted seconds stay out.
TEST(TcpInfo, EndLinesCountFromTheirBase)
{
    TcpStream edge = full_record();
    edge.retrans = 10;
    edge.segs = 3000;
    std::string l = tx_line(full_record(), edge, "", 0, true);
    EXPECT_EQ(l.rfind("zarvel-t: tcp_retrans=2 segs=400 ", 0), 0u) << l;
    l = tx_line(full_record(), edge, "stream", 3, false);
    EXPECT_EQ(l.rfind("zarvel-t: TCP stream 3: retrans 2 / 400 segs,", 0), 0u) << l;
}

TEST(TcpInfo, FieldsTheKernelLacksAreMissingNotZero)
{
    TcpStream old = full_record();
    old.len = 104;  // up to tcpi_total_retrans
    // The values stay set while the flags are cleared, so the n/a shows that the flag decides, not
    // a zero value.
    old.has_pacing = old.has_min_rtt = old.has_delivery = old.has_times = false;
    TcpStream base;
    EXPECT_EQ(tx_line(old, base, "", 0, false),
              "zarvel-t: TCP: retrans 12 / 3400 segs, cwnd 14480 B, rtt 2.500 ms, rttvar 0.250 ms, min rtt n/a ms, "
              "pacing n/a Mbps, delivery n/a Mbps, rwnd n/a%, sndbuf n/a%, busy n/a%, idle n/a%\n");
    EXPECT_EQ(tx_line(old, base, "", 0, true),
              "zarvel-t: tcp_retrans=12 segs=3400 cwnd_bytes=14480 rtt_ms=2.500 rttvar_ms=0.250\n");
}

TEST(TcpInfo, ReceiverLine)
{
    run_config = RunConfig{};
    run_config.trans = 0;
    // The ident is printed directly after "zarvel-r", hence the dash in it.
    std::strcpy(run_config.ident, "-x");
    TcpStream s;
    s.rcv_rtt_us = 1234;
    s.rcv_space = 65536;
    char line[256];
    format_tcp_rx(line, sizeof line, s, 1, 0);
    EXPECT_STREQ(line, "zarvel-r-x: TCP: rcv rtt 1.234 ms, rcv space 65536 B\n");
    // The RTT is averaged over the streams, 1.234 / 2 = 0.617 ms, while the receive space is
    // printed undivided.
    format_tcp_rx(line, sizeof line, s, 2, 2);
    EXPECT_STREQ(line, "zarvel-r-x: TCP stream 2: rcv rtt 0.617 ms, rcv space 65536 B\n");
    run_config.format = FMT_PARSE;
    format_tcp_rx(line, sizeof line, s, 1, 0);
    EXPECT_STREQ(line, "zarvel-r-x: tcp_rcv_rtt_ms=1.234 rcv_space=65536\n");
}

TEST(TcpInfo, ReadsTheKernelRecordWithItsLength)
{
    LoopbackTcp conn = loopback_tcp();
    ASSERT_EQ(conn.bound, 0);
    ASSERT_EQ(conn.connected, 0);
    int c = conn.client;
    int s = conn.server;
    char buf[4096] = {};
    // One thread writes all 40960 bytes before it reads, so they must fit in the socket buffers or
    // a write would block.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(write(c, buf, sizeof buf), 4096);
    // TCP keeps no write boundaries, so the loop counts bytes instead of reads.
    for (int got = 0; got < 40960;) got += static_cast<int>(read(s, buf, sizeof buf));
    TcpStream t = read_tcp_stream(c);
    EXPECT_GT(t.len, 104u);  // more than the C library's struct
    EXPECT_GT(t.segs, 0u);
    EXPECT_GT(t.cwnd_bytes, 0u);
    // Holds only where the kernel's record reaches tcpi_sndbuf_limited.
    EXPECT_TRUE(t.has_times);
    EXPECT_EQ(t.retrans, 0u);
    // getsockopt fails on a bad descriptor, and the default record comes back with len 0.
    EXPECT_EQ(read_tcp_stream(-1).len, 0u);
    close(s);
    close(c);
}

TEST(Bottleneck, FirstRuleThatHolds)
{
    struct Row {
        BottleneckFigures f;
        const char* verdict;
    };
    // Both TCP flags are set, so a zero share or count in a row is a measured zero, not a missing
    // figure.
    auto fig = [](bool limited, double limit, double rate, int tx, int rx, double rwnd, double sndbuf,
                  unsigned long long retrans, unsigned long long segs) {
        BottleneckFigures f;
        f.rate_limited = limited;
        f.limit_Mbps = limit;
        f.rate_Mbps = rate;
        f.tx_cpu = tx;
        f.rx_cpu = rx;
        f.has_tcp = f.has_shares = true;
        f.rwnd_pct = rwnd;
        f.sndbuf_pct = sndbuf;
        f.retrans = retrans;
        f.segs = segs;
        return f;
    };
    // Early rows also fill in figures for later rules, to show which wins. The pairs bracket the
    // limits: 19.85 of 20 is 99.25 % and 19.7 is 98.5 %; CPU 91 counts and 89 does not; a share of
    // 25 counts and 24.9 does not; 2 retransmissions in 1000 are loss, 1 is not.
    const Row rows[] = {
        {fig(true, 20, 19.85, 99, 99, 90, 90, 100, 1000), "rate_limit"},
        {fig(true, 20, 19.7, 10, 10, 0, 0, 0, 1000), "network_path"},  // below 99 % of the limit
        {fig(false, 0, 900, 95, 40, 90, 0, 100, 1000), "sender_cpu"},
        {fig(false, 0, 900, 91, 97, 0, 0, 0, 1000), "receiver_cpu"},
        {fig(false, 0, 900, 95, 95, 0, 0, 0, 1000), "sender_cpu"},     // a tie: the sender
        {fig(false, 0, 900, 89, 89, 25, 30, 100, 1000), "receive_window"},
        {fig(false, 0, 900, 10, 10, 24.9, 25, 100, 1000), "send_buffer"},
        {fig(false, 0, 900, 10, 10, 0, 0, 2, 1000), "loss"},
        {fig(false, 0, 900, 10, 10, 0, 0, 1, 1000), "network_path"},  // exactly 0.1 %
        {fig(false, 0, 900, 10, 10, 0, 0, 0, 0), "network_path"},
    };
    for (const Row& r : rows) EXPECT_STREQ(verdict_of(r.f), r.verdict);
    // With default figures no earlier rule applies, so the verdict falls through to the last one.
    BottleneckFigures unknown;  // no TCP figures, no CPU shares
    EXPECT_STREQ(verdict_of(unknown), "network_path");
}

}  // namespace
