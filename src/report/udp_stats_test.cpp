// The datagram tracking of -fudpstats: scripted sequences of datagram
// numbers with the interval figures (through the interval line itself) and
// the final figures; the jitter and delay figures from crafted send times;
// and the receive loop's use of it (byte-reversed counts, counts that are
// no multiple of buflen, a transmitter that sends no counts).
#include "report/udp_stats.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "data/receive.h"
#include "config/data_buffer.h"
#include "report/safe_format.h"
#include "report/udp_report.h"
#include "unit_support.h"

namespace {

constexpr int buflen = 64;

void reset(int nstream)
{
    reset_record(buflen);
    pattern(run_config.buf, buflen);
    run_config.udp = 1;
    run_config.udpstats = 1;
    run_config.nstream = nstream;
    run_config.format = FMT_PARSE;
    udp_stats_start();
}

// Datagram k as the receive loop hands it over: its count at offset 24
// (bytes 32..39 keep the pattern: no send time) on stream s, arriving at
// `arrived_ns` (0: now).
void take(uint64_t k, int s, uint64_t arrived_ns = 0)
{
    uint64_t count = k * buflen;
    memcpy(run_config.buf + 24, &count, sizeof count);
    run_config.stream_idx = s;
    udp_stats_take(count, buflen, arrived_ns);
}

// The interval line's figures as "rcvd/lost/reord/dup/late".
std::string interval_figures()
{
    SafeLine line;
    line.len = 0;
    build_udp_report(line);
    long long v[5] = {};
    double loss = 0;
    std::string text(line.text, line.len);
    int n = sscanf(text.c_str(),
                   "udp_rcvd=%lld udp_lost=%lld udp_reord=%lld udp_dup=%lld udp_late=%lld "
                   "udp_loss=%lf",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &loss);
    if (n != 6) return "unparsed: " + text;
    char out[128];
    snprintf(out, sizeof out, "%lld/%lld/%lld/%lld/%lld", v[0], v[1], v[2], v[3], v[4]);
    return out;
}

std::string final_figures(uint64_t sent)
{
    UdpSummary s = udp_stats_summary(sent);
    char out[128];
    snprintf(out, sizeof out, "%llu/%llu/%llu/%llu/%llu", static_cast<unsigned long long>(s.received),
             static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.out_of_order),
             static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.late));
    return out;
}

struct Case {
    const char* name;
    int nstream;
    // Datagram numbers in arrival order: "k", "a-b" (ascending), "k@s" (on
    // stream s; by default the transmitter's stream (k - 1) mod nstream),
    // "|" an interval line.
    const char* seq;
    const char* intervals;  // "rcvd/lost/reord/dup/late" per interval, ';' between
    uint64_t sent;          // what the transmitter sent (0: unknown, a server receiver)
    const char* final;
};

const Case cases[] = {
    {"in_order", 1, "1-5 | 6-10", "5/0/0/0/0;5/0/0/0/0", 10, "10/0/0/0/0"},
    // A gap is lost only once it leaves the window (1024 later datagrams);
    // before that the final figures count it from the window.
    {"one_lost_inside_window", 1, "1-2 4-5", "4/0/0/0/0", 0, "4/1/0/0/0"},
    {"one_lost_leaves_window", 1, "1-2 4-1100", "1099/1/0/0/0", 1100, "1099/1/0/0/0"},
    // The tail after the highest arrival shows only where "sent" is known.
    {"tail_lost", 1, "1-3", "3/0/0/0/0", 5, "3/2/0/0/0"},
    {"tail_unseen_alone", 1, "1-3", "3/0/0/0/0", 0, "3/0/0/0/0"},
    {"two_swapped", 1, "1 2 4 3 5", "5/0/1/0/0", 5, "5/0/1/0/0"},
    // The copy does not hide the loss of 3 (bytes alone would show none).
    {"duplicate", 1, "1 2 2 4", "3/0/0/1/0", 4, "3/1/0/1/0"},
    {"duplicate_alone", 1, "1 2 2 4", "3/0/0/1/0", 0, "3/1/0/1/0"},
    // 2 leaves the window when 1026 arrives and counts as lost there; it
    // arrives in the next interval as late, and the final counts it there.
    {"late_beyond_window", 1, "1 3-1100 | 2 1101-1110", "1099/1/0/0/0;11/0/0/0/1", 1110,
     "1110/0/0/0/1"},
    {"late_beyond_window_alone", 1, "1 3-1100 | 2 1101-1110", "1099/1/0/0/0;11/0/0/0/1", 0,
     "1110/0/0/0/1"},
    // Inside the window across an interval edge: out of order, never lost.
    {"reorder_across_interval", 1, "1 2 4 | 3 5", "3/0/0/0/0;2/0/1/0/0", 5, "5/0/1/0/0"},
    // Order counts within a stream: 6 before 5 is in order on both.
    {"two_streams_interleaved", 2, "1 2 3 4 6 5 7 8", "8/0/0/0/0", 8, "8/0/0/0/0"},
    {"two_streams_one_swapped", 2, "1 2 3 6 5 4 7 8", "8/0/1/0/0", 8, "8/0/1/0/0"},
    {"two_streams_one_lost", 2, "1 2 3 4 5 7 8 9", "8/0/0/0/0", 9, "8/1/0/0/0"},
    {"jump_beyond_window", 1, "1 5000", "2/3975/0/0/0", 5000, "2/4998/0/0/0"},
};

void PrintTo(const Case& k, std::ostream* os)
{
    *os << k.name;
}

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, IntervalAndFinalFigures)
{
    const Case& k = GetParam();
    reset(k.nstream);
    std::vector<std::string> got;
    std::istringstream words(k.seq);
    std::string w;
    while (words >> w) {
        if (w == "|") {
            got.push_back(interval_figures());
            continue;
        }
        uint64_t a = 0, b = 0;
        int s = -1;
        if (sscanf(w.c_str(), "%llu-%llu", reinterpret_cast<unsigned long long*>(&a),
                   reinterpret_cast<unsigned long long*>(&b)) != 2) {
            b = a;
            if (sscanf(w.c_str(), "%llu@%d", reinterpret_cast<unsigned long long*>(&a), &s) < 1)
                FAIL() << "bad token " << w;
            b = a;
        }
        for (uint64_t n = a; n <= b; ++n)
            take(n, s >= 0 ? s : static_cast<int>((n - 1) % static_cast<uint64_t>(k.nstream)));
    }
    got.push_back(interval_figures());
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) joined += (i ? ";" : "") + got[i];
    EXPECT_EQ(joined, k.intervals);
    EXPECT_EQ(final_figures(k.sent), k.final);
}

INSTANTIATE_TEST_SUITE_P(Tracker, Sequences, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagram k stamped as sent `transit_ns` before it arrives, with a clock
// offset: the figures must not depend on it. The arrival times are fixed
// (a millisecond apart), so a preempted test cannot stretch a transit.
void take_stamped(uint64_t k, int64_t transit_ns, uint64_t offset)
{
    uint64_t arrived = 1000000000000000ULL + k * 1000000;
    uint64_t sent = htobe64(arrived + offset - static_cast<uint64_t>(transit_ns));
    memcpy(run_config.buf + 32, &sent, sizeof sent);
    take(k, 0, arrived);
}

TEST(Delay, JitterFollowsTransitDifferences)
{
    reset(1);
    uint64_t offset = 987654321012345ULL;  // the sender's clock runs far ahead
    // Transits alternate between 1 ms and 3 ms: every difference is 2 ms,
    // and the RFC 3550 estimate approaches it by 1/16 per datagram.
    for (uint64_t k = 1; k <= 200; ++k) take_stamped(k, k % 2 ? 1000000 : 3000000, offset);
    ASSERT_EQ(run_config.udp_stamps, 1);
    UdpSummary s = udp_stats_summary(200);
    ASSERT_EQ(s.timed, 1);
    EXPECT_NEAR(s.jitter_ms, 2.0, 0.05);
    EXPECT_NEAR(s.max_ms, 2.0, 0.05);
}

TEST(Delay, PercentilesAboveTheLowestTransit)
{
    reset(1);
    // The first transit lies in the middle: later ones fall below and above it.
    take_stamped(1, 5500000, 0);
    for (uint64_t k = 2; k <= 1001; ++k)
        take_stamped(k, 5000000 + static_cast<int64_t>((k * 7919) % 1000) * 1000, 0);
    UdpSummary s = udp_stats_summary(0);
    ASSERT_EQ(s.timed, 1);
    // Delays above the minimum spread evenly over 0..1 ms.
    EXPECT_NEAR(s.p50_ms, 0.5, 0.03);
    EXPECT_NEAR(s.p99_ms, 0.99, 0.03);
    EXPECT_NEAR(s.max_ms, 0.999, 0.01);
    EXPECT_LT(s.p50_ms, s.p99_ms);
}

// Datagrams of one receive call share its time: only the first of each
// call is timed, with recvmmsg and with UDP_GRO alike; all are counted.
TEST(Delay, BatchesTimeTheFirstDatagramOfEachCall)
{
    for (int method : {BATCH_MMSG, BATCH_GSO}) {
        SCOPED_TRACE(method == BATCH_MMSG ? "recvmmsg" : "UDP_GRO");
        reset(1);
        run_config.batch_n = 4;
        run_config.batch_method = method;
        run_config.batch_seg = buflen;
        for (uint64_t k = 1; k <= 8; ++k) {
            int slot = static_cast<int>((k - 1) % 4) + 1;  // the receive loop's place in the batch
            run_config.batch_next = method == BATCH_MMSG ? slot : slot * buflen;
            take_stamped(k, 1000000, 0);
        }
        EXPECT_EQ(run_config.stamped, 2u);
        EXPECT_EQ(udp_stats_summary(8).received, 8u);
    }
}

TEST(Delay, NoStampsNoJitterFields)
{
    reset(1);
    for (uint64_t k = 1; k <= 5; ++k) take(k, 0);
    EXPECT_EQ(run_config.udp_stamps, 0);
    EXPECT_EQ(udp_stats_summary(5).timed, 0);
    SafeLine line;
    line.len = 0;
    run_config.format = 0;
    build_udp_report(line);
    std::string text(line.text, line.len);
    EXPECT_EQ(text, "UDP:       5 rcvd     0 lost     0 reord     0 dup     0 late   0.00 %lost\n");
    std::string out = capture_stdout([] { print_udp_summary(udp_stats_summary(5)); });
    EXPECT_EQ(out, "zarvel-r: UDP: 5 rcvd 0 lost 0 reord 0 dup 0 late 0.00% lost\n");
}

// The receive loop: datagrams from a fake transmitter on a loopback socket,
// ended by an end marker.
struct UdpPair {
    UdpSocket sink{4 << 20};
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ~UdpPair() { close(tx); }
    void send(const std::string& d) const
    {
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sink.addr),
               sizeof sink.addr);
    }
};

std::string datagram(uint64_t count, bool swapped)
{
    std::string d(buflen, ' ');
    pattern(d.data(), buflen);
    memcpy(d.data(), "BOD1", 5);
    if (swapped) count = __builtin_bswap64(count);
    memcpy(d.data() + 24, &count, 8);
    return d;
}

std::string receive_counts(const std::vector<std::string>& datagrams)
{
    reset(1);
    UdpPair p;
    run_config.fd[1] = p.sink.fd;
    for (const std::string& d : datagrams) p.send(d);
    p.send("EOD1");
    receive();
    return final_figures(0);
}

TEST(ReceiveLoop, ByteReversedCountsAndForeignCounts)
{
    // Counts in the other byte order are reversed from the first datagram on.
    EXPECT_EQ(receive_counts({datagram(64, true), datagram(192, true), datagram(128, true)}),
              "3/0/1/0/0");
    // 100 is no multiple of buflen: not a datagram of this transfer.
    EXPECT_EQ(receive_counts({datagram(64, false), datagram(100, false), datagram(128, false)}),
              "2/0/0/0/0");
    // Pattern bytes where the count belongs: the transmitter sends none.
    std::string plain(buflen, ' ');
    pattern(plain.data(), buflen);
    EXPECT_EQ(receive_counts({plain, plain}), "0/0/0/0/0");
    EXPECT_EQ(run_config.udp_counts, -1);
}

}  // namespace
