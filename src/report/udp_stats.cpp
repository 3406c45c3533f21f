// -fudpstats: send-time stamps and the receiver's datagram tracking.
//
// A data datagram k (k = 1, 2, ...) carries the count k * buflen; with n
// streams the transmitter sends it on stream (k - 1) mod n, so within its
// stream it is number (k - 1) / n. Each stream keeps a window of the last
// UDP_WINDOW numbers below the highest one seen, one bit each: a datagram
// above the window moves it (the numbers it skips are missing), one inside
// fills its bit (out of order) or finds it set (duplicate), one below it is
// late. A number that leaves the window unseen is lost. Each datagram costs
// a few word operations; nothing is allocated.
//
// With send times, the transit time (arrival minus send time, both
// CLOCK_MONOTONIC, so it includes the offset between the two hosts' clocks)
// gives the interarrival jitter of RFC 3550 and the one-way delay above the
// lowest transit seen; neither depends on that offset.
// Writes run_config.udp_window, udp_total, udp_counts, udp_stamps,
// jitter_ns, last_transit, base_transit, min_transit, max_transit, stamped,
// delay_above, delay_below, udp_reported (cleared with the window).
#include "report/udp_stats.h"

#include <endian.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "config/data_buffer.h"
#include "report/log_buckets.h"
#include "report/omit.h"

namespace {

constexpr uint64_t W = UDP_WINDOW;
constexpr int seen_words = UDP_WINDOW / 64;
static_assert(UDP_WINDOW % 64 == 0);

// a - b with two's complement wrap: transits hold the offset between two
// hosts' clocks, and a peer's stamps may be anything.
int64_t wrap_diff(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Delay buckets: exact below 32 ns, then 32 steps per power of two (about
// 3 % wide).
constexpr int delay_bits = 5;
static_assert(DELAY_BUCKETS == (1 << delay_bits) * (64 - delay_bits + 1));

// Which of the two fields a transmitter fills holds its pattern bytes: an
// older server sends counts only with interval reports and never send times.
void learn_layout(int n)
{
    RunConfig& c = run_config;
    char plain[UDP_STAMP_MIN_BUFLEN];
    pattern(plain, sizeof plain);
    if (n < UDP_COUNT_MIN_BUFLEN || memcmp(c.buf + 24, plain + 24, 8) == 0) {
        c.udp_counts = -1;
        return;
    }
    c.udp_counts = 1;
    c.udp_stamps = n >= UDP_STAMP_MIN_BUFLEN && memcmp(c.buf + 32, plain + 32, 8) != 0;
}

void take_time(uint64_t arrived_ns)
{
    RunConfig& c = run_config;
    uint64_t sent_be;
    memcpy(&sent_be, c.buf + 32, sizeof sent_be);
    // Two's complement wrap: the clocks of two hosts may be years apart.
    if (arrived_ns == 0) arrived_ns = monotonic_ns();
    int64_t transit = static_cast<int64_t>(arrived_ns - be64toh(sent_be));
    if (c.stamped == 0) {
        c.base_transit = c.min_transit = c.max_transit = transit;
    } else {
        uint64_t d = static_cast<uint64_t>(wrap_diff(transit, c.last_transit));
        if (static_cast<int64_t>(d) < 0) d = -d;
        c.jitter_ns = c.jitter_ns + (static_cast<double>(d) - c.jitter_ns) / 16;
        if (transit < c.min_transit) c.min_transit = transit;
        if (transit > c.max_transit) c.max_transit = transit;
    }
    c.last_transit = transit;
    uint64_t rel = static_cast<uint64_t>(wrap_diff(transit, c.base_transit));
    if (static_cast<int64_t>(rel) >= 0)
        ++c.delay_above[log_bucket(rel, delay_bits)];
    else
        ++c.delay_below[log_bucket(-rel, delay_bits)];
    ++c.stamped;
}

// With receive batches (--udp-batch) the datagrams of one call arrive
// together: only the first of each call has an arrival time of its own.
// A shared time would turn the send spacing into jitter (or hide it).
bool own_arrival_time()
{
    const RunConfig& c = run_config;
    if (c.batch_n <= 1) return true;
    if (c.batch_method == BATCH_GSO) return c.batch_next <= c.batch_seg;
    return c.batch_next == 1;
}

// A number above the window: the window moves up to it.
void move_window(UdpWindow& w, uint64_t q, UdpCounts& t)
{
    uint64_t s = q - w.next + 1;  // numbers entering the window
    if (s > W) {
        // The whole window leaves, and so do the numbers skipped below the new one.
        uint64_t seen = 0;
        for (uint64_t word : w.seen) seen += static_cast<uint64_t>(__builtin_popcountll(word));
        uint64_t unseen = W - seen;
        t.lost += unseen + (s - W);
        t.missing = t.missing - unseen + (W - 1);
        memset(w.seen, 0, sizeof w.seen);
        w.seen[(q / 64) % seen_words] = 1ULL << (q % 64);
    } else {
        // Each entering number p takes the bit of p - W, which leaves.
        for (uint64_t p = w.next; p <= q; ++p) {
            uint64_t& word = w.seen[(p / 64) % seen_words];
            uint64_t bit = 1ULL << (p % 64);
            if (!(word & bit)) {
                ++t.lost;
                --t.missing;
            }
            if (p < q) {
                word &= ~bit;
                ++t.missing;
            } else {
                word |= bit;
            }
        }
    }
    w.next = q + 1;
}

}  // namespace

void stamp_send_time(char* datagram)
{
    uint64_t be = htobe64(monotonic_ns());
    memcpy(datagram + 32, &be, sizeof be);
}

bool datagrams_carry_counts()
{
    const RunConfig& c = run_config;
    return c.udplossinfo || (c.udp && c.udpstats && c.buflen >= UDP_COUNT_MIN_BUFLEN) ||
           omit_counts_datagrams();
}

void udp_stats_start()
{
    RunConfig& c = run_config;
    // The numbers below 0 count as seen: a stream starts at number 0.
    for (UdpWindow& w : c.udp_window) {
        w.next = 0;
        memset(w.seen, 0xff, sizeof w.seen);
    }
    c.udp_total = UdpCounts{};
    c.udp_reported = UdpCounts{};
    c.udp_counts = 0;
    c.udp_stamps = 0;
    c.jitter_ns = 0;
    c.last_transit = c.base_transit = c.min_transit = c.max_transit = 0;
    c.stamped = 0;
    memset(c.delay_above, 0, sizeof c.delay_above);
    memset(c.delay_below, 0, sizeof c.delay_below);
}

void udp_stats_omit_edge()
{
    RunConfig& c = run_config;
    sigset_t alarm_set, old;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_set, &old);
    UdpCounts& t = c.udp_total;
    UdpCounts& r = c.udp_reported;
    // The interval lines take differences: moved by the same amounts (mod
    // 2^64), they go on as before. Datagrams still missing in a window stay
    // there and count where they end up.
    r.received -= t.received;
    r.lost -= t.lost;
    r.out_of_order -= t.out_of_order;
    r.duplicates -= t.duplicates;
    r.late -= t.late;
    t.received = t.lost = t.out_of_order = t.duplicates = t.late = 0;
    // The delay figures from the next stamped datagram on (the jitter, a
    // running estimate, goes on).
    c.stamped = 0;
    memset(c.delay_above, 0, sizeof c.delay_above);
    memset(c.delay_below, 0, sizeof c.delay_below);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void udp_stats_take(uint64_t count, int n, uint64_t arrived_ns)
{
    RunConfig& c = run_config;
    if (c.udp_counts == 0) learn_layout(n);
    if (c.udp_counts < 0 || n < UDP_COUNT_MIN_BUFLEN) return;
    uint64_t buflen = static_cast<uint64_t>(c.buflen);
    // Not a count of this transfer's datagrams: ignored.
    if (count == 0 || count % buflen != 0) return;
    uint64_t q = (count / buflen - 1) / static_cast<uint64_t>(c.nstream);
    UdpWindow& w = c.udp_window[c.stream_idx + 1];
    UdpCounts& t = c.udp_total;
    if (q >= w.next) {
        move_window(w, q, t);
    } else if (w.next - q <= W) {
        uint64_t& word = w.seen[(q / 64) % seen_words];
        uint64_t bit = 1ULL << (q % 64);
        if (word & bit) {
            ++t.duplicates;
            return;
        }
        word |= bit;
        --t.missing;
        ++t.out_of_order;
    } else {
        ++t.late;
    }
    ++t.received;
    if (c.udp_stamps && n >= UDP_STAMP_MIN_BUFLEN && own_arrival_time()) take_time(arrived_ns);
}

namespace {

// The delay above the lowest transit that a share p of the stamped
// datagrams stays within, ns. The histograms count transits relative to the
// first one, below it and above it; a bucket's datagrams are taken as
// spread evenly over it.
double delay_quantile(double p)
{
    const RunConfig& c = run_config;
    double rank = p * static_cast<double>(c.stamped);
    double seen = 0;
    double rel = 0;
    bool found = false;
    for (int b = DELAY_BUCKETS - 1; b > 0 && !found; --b) {
        double n = static_cast<double>(c.delay_below[b]);
        if (n == 0) continue;
        if (seen + n >= rank) {
            rel = -(log_bucket_low(b, delay_bits) + log_bucket_width(b, delay_bits) * (1 - (rank - seen) / n));
            found = true;
        }
        seen += n;
    }
    for (int b = 0; b < DELAY_BUCKETS && !found; ++b) {
        double n = static_cast<double>(c.delay_above[b]);
        if (n == 0) continue;
        if (seen + n >= rank) {
            rel = log_bucket_low(b, delay_bits) + log_bucket_width(b, delay_bits) * (rank - seen) / n;
            found = true;
        }
        seen += n;
    }
    double above_min = rel - static_cast<double>(wrap_diff(c.min_transit, c.base_transit));
    double most = static_cast<double>(wrap_diff(c.max_transit, c.min_transit));
    if (above_min < 0) return 0;
    return above_min > most ? most : above_min;
}

}  // namespace

UdpSummary udp_stats_summary(uint64_t sent)
{
    const RunConfig& c = run_config;
    const UdpCounts& t = c.udp_total;
    UdpSummary s = {};
    s.received = t.received;
    s.out_of_order = t.out_of_order;
    s.duplicates = t.duplicates;
    s.late = t.late;
    if (sent != 0) {
        s.lost = sent > t.received ? sent - t.received : 0;
    } else {
        // A late datagram was counted lost when it left its window.
        uint64_t unseen = t.lost + t.missing;
        s.lost = unseen > t.late ? unseen - t.late : 0;
    }
    if (c.stamped != 0) {
        s.timed = 1;
        s.jitter_ms = c.jitter_ns / 1e6;
        s.p50_ms = delay_quantile(0.50) / 1e6;
        s.p99_ms = delay_quantile(0.99) / 1e6;
        s.max_ms = static_cast<double>(wrap_diff(c.max_transit, c.min_transit)) / 1e6;
    }
    return s;
}
