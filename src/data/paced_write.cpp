// Paced writes: every data and marker write of a transmitter goes through
// Nwrite, which holds it back for the aggregate or the instantaneous rate
// limit and then writes (TCP) or sends (UDP) it.
// With --pacing sleep both limits sleep through most of each wait and spin
// only its last stretch, whose length follows the measured wake-up lateness.
// A batching UDP transmitter's data go through Nwrite_batch instead.
// Writes run_config.realt (aggregate wait), timepk and irate_cum_nsec
// (instantaneous schedule), numCalls, intr (the time limit), the pkt_time
// fields and the pace_* fields of sleep pacing.
#include "data/paced_write.h"

#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "data/batch.h"
#include "data/transmit.h"
#include "report/clocks.h"
#include "report/gap_histogram.h"
#include "report/udp_stats.h"

namespace {

// A sleep shorter than this costs more than the spin it saves.
constexpr double min_sleep = 0.000005;
// Longest single sleep: a signal that comes between the caller's test of
// intr and the start of the sleep delays the stop by this much at most.
constexpr double max_sleep = 0.010;
// Lateness samples above four times the average (or above this, when the
// average is smaller) count as that much.
constexpr double max_late_sample = 0.00002;

int64_t ns_between(const timespec& later, const timespec& earlier)
{
    return (static_cast<int64_t>(later.tv_sec) - earlier.tv_sec) * 1000000000 +
           (later.tv_nsec - earlier.tv_nsec);
}

// Sleeps through `remaining` seconds of the wait for a buffer that takes
// `slot` seconds at the limit, except the last stretch, which the caller
// spins. That stretch is the average wake-up lateness, at most an eighth of
// the slot, so spinning never takes more than that share of the time.
// Returns true when the caller is to spin the rest, false when a signal
// handler ended the sleep or a long wait has more pieces to sleep: the
// caller then tests intr and its clock again and calls once more.
bool pace_sleep(double remaining, double slot)
{
    RunConfig& c = run_config;
    double stretch = c.pace_late < slot / 8 ? c.pace_late : slot / 8;
    double ahead = remaining - stretch;
    if (ahead < min_sleep) {
        // The estimate decays while it forbids sleeping, so a spell of slow
        // wake-ups does not leave the pacing spinning for good.
        c.pace_late -= c.pace_late / 64;
        return true;
    }
    bool last_piece = ahead <= max_sleep;
    if (!last_piece) ahead = max_sleep;
    timespec wake;
    clock_gettime(CLOCK_MONOTONIC, &wake);
    int64_t ns = wake.tv_nsec + static_cast<int64_t>(ahead * 1e9);
    wake.tv_sec += static_cast<time_t>(ns / 1000000000);
    wake.tv_nsec = static_cast<long>(ns % 1000000000);
    // Never restarted, whatever SA_RESTART says: SIGALRM and SIGINT end it.
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double late = static_cast<double>(ns_between(now, wake)) / 1e9;
    // A preemption now and then says little about the next wake-up: one
    // sample moves the average by at most 3/8 of itself (or 2.5 us).
    double most = 4 * c.pace_late > max_late_sample ? 4 * c.pace_late : max_late_sample;
    if (late > most) late = most;
    c.pace_late += (late - c.pace_late) / 8;
    return last_piece;
}

// Wall-clock time between two looks at the control connection (and at the
// time limit) during one wait: a poll per spin would cost more than the
// spin itself.
constexpr double look_period = 0.010;

// The wait of a stoppable source is over at intr (the time limit, SIGINT, a
// peer's stop), checked on every turn. Every look_period it also looks at
// the control connection (a server's client that left, a client's urgent
// abort) and at the time limit itself, so no wait outlasts the test even
// when its signal comes late; both set intr.
bool wait_over(timeval& last_look)
{
    RunConfig& c = run_config;
    if (c.intr) return true;
    timeval now;
    gettimeofday(&now, nullptr);
    if (seconds_between(now, last_look) < look_period) return false;
    last_look = now;
    if (c.clientserver) check_control_connection();
    if (c.timeout != 0 && seconds_between(now, c.time0) >= c.timeout) c.intr = 1;
    return c.intr != 0;
}

// Standard input is sent to its end whatever intr says (see the
// standard-input loop), so its waits ignore intr; the pattern loop's stop.
bool stoppable()
{
    return run_config.sinkmode != 0;
}

// After a stop only the UDP markers still go out.
bool skip_after_stop(int count)
{
    const RunConfig& c = run_config;
    return stoppable() && c.intr && !(c.udp && count == 4);
}

void update_realt()
{
    RunConfig& c = run_config;
    timeval now;
    gettimeofday(&now, nullptr);
    double t = seconds_between(now, c.time0);
    c.realt = t > 0 ? t : 0.000001;
}

bool above_rate()
{
    const RunConfig& c = run_config;
    return static_cast<double>(c.nbytes) / c.realt / 125 > c.rate;
}

// Waits until the average rate since time0 is at or below the limit.
// The first test uses realt as it stands, so the clock is read only while
// the average is too high. Sleep pacing first brings realt up to date, so a
// stale value cannot lengthen the sleep. A source that intr may stop (the
// pattern loop) stops waiting when wait_over says so; false tells the
// caller to skip the write.
bool aggregate_limit(int count)
{
    RunConfig& c = run_config;
    if (c.rate == RATE_UNLIMITED) return true;
    bool spin = !c.pacing_sleep;
    bool stop = stoppable();
    timeval last_look;
    gettimeofday(&last_look, nullptr);
    while (above_rate() && !(stop && wait_over(last_look))) {
        if (!spin) {
            update_realt();
            if (!above_rate()) break;
            spin = pace_sleep(seconds_at_rate(static_cast<double>(c.nbytes), c.rate) - c.realt,
                              seconds_at_rate(c.buflen, c.rate));
        }
        update_realt();
    }
    return !skip_after_stop(count);
}

// Waits for the end of this buffer's slot and advances the schedule by one
// packet time. A source that intr may stop (the pattern loop) stops waiting
// when wait_over says so; false tells the caller to skip the write.
bool instantaneous_limit(int count)
{
    RunConfig& c = run_config;
    bool stop = stoppable();
    timeval now;
    gettimeofday(&now, nullptr);
    double elapsed = seconds_between(now, c.timepk);
    if (elapsed >= 2 * c.pkt_time) {
        c.timepk = now;
        c.irate_cum_nsec = 0;
    }
    double slot = seconds_at_rate(count, c.rate);
    bool spin = !c.pacing_sleep;
    timeval last_look = now;
    while (elapsed < slot && !(stop && wait_over(last_look))) {
        if (!spin) spin = pace_sleep(slot - elapsed, slot);
        gettimeofday(&now, nullptr);
        elapsed = seconds_between(now, c.timepk);
    }
    c.irate_cum_nsec += c.irate_pk_nsec;
    if (c.irate_cum_nsec >= 1000) {
        c.irate_cum_nsec -= 1000;
        c.timepk.tv_usec += 1;
    }
    c.timepk.tv_usec += static_cast<suseconds_t>(c.irate_pk_usec % 1000000);
    c.timepk.tv_sec += static_cast<time_t>(c.irate_pk_usec / 1000000);
    while (c.timepk.tv_usec > 999999) {
        c.timepk.tv_usec -= 1000000;
        c.timepk.tv_sec += 1;
    }
    return !skip_after_stop(count);
}

// One sendto to the current stream's destination, retried while the
// system has no buffer space.
int send_datagram(int fd, const char* buf, int count)
{
    RunConfig& c = run_config;
    const sockaddr* to;
    socklen_t tolen;
    if (c.af == AF_INET) {
        to = reinterpret_cast<const sockaddr*>(&c.sinhim[c.stream_idx + 1]);
        tolen = sizeof(sockaddr_in);
    } else if (c.af == AF_INET6) {
        to = reinterpret_cast<const sockaddr*>(&c.sinhim6[c.stream_idx + 1]);
        tolen = sizeof(sockaddr_in6);
    } else {
        err("unsupported AF");
    }
    for (;;) {
        ssize_t r = sendto(fd, buf, static_cast<size_t>(count), 0, to, tolen);
        ++c.numCalls;
        if (r >= 0 || errno != ENOBUFS) return static_cast<int>(r);
        timeval pause = {0, 18000};
        select(0, nullptr, nullptr, nullptr, &pause);
        errno = 0;
    }
}

void record_gap()
{
    RunConfig& c = run_config;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (c.pace_last.tv_sec != 0 || c.pace_last.tv_nsec != 0) {
        int64_t ns = ns_between(now, c.pace_last);
        count_gap(ns > 0 ? static_cast<uint64_t>(ns) : 0);
    }
    c.pace_last = now;
}

}  // namespace

int Nwrite(int fd, const char* buf, int count)
{
    RunConfig& c = run_config;
    bool go = c.irate ? instantaneous_limit(count) : aggregate_limit(count);
    if (!go) return 0;
    if (c.pacing_sleep && !(c.udp && count == 4)) record_gap();
    if (c.udp) {
        // The send time as late as possible: after the limit's wait.
        if (c.send_stamps && count > 4) stamp_send_time(c.buf);
        return send_datagram(fd, buf, count);
    }
    // --zerocopy: the pattern file holds what buf holds.
    if (c.zc_fd >= 0) return static_cast<int>(send_pattern(fd, count, 0));
    ssize_t r = write(fd, buf, static_cast<size_t>(count));
    ++c.numCalls;
    return static_cast<int>(r);
}

int Nwrite_batch(int fd, int k, uint64_t first_count)
{
    // nbytes already counts the whole batch, so the aggregate limit holds it
    // until its last datagram's slot; a stop during the wait sends none.
    if (!aggregate_limit(run_config.buflen)) return 0;
    if (run_config.pacing_sleep) record_gap();
    return send_batch(fd, k, first_count);
}

void prep_pkt_time()
{
    RunConfig& c = run_config;
    c.pkt_time = seconds_at_rate(c.buflen, c.rate);
    double usec = c.pkt_time * 1000000;
    c.irate_pk_usec = static_cast<uint64_t>(usec);
    c.irate_pk_nsec = (usec - static_cast<double>(c.irate_pk_usec)) * 1000;
}

void prep_pacing()
{
    RunConfig& c = run_config;
    // A first guess; the sleeps measure the real lateness within a few slots.
    c.pace_late = 0.00001;
    c.pace_last = timespec{};
    std::memset(c.pace_gaps, 0, sizeof c.pace_gaps);
    // Without this the kernel may end each sleep up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}
