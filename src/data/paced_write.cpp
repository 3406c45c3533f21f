// Paced writes: every data and marker write of a transmitter goes through
// Nwrite, which holds it back for the aggregate or the instantaneous rate
// limit and then writes (TCP) or sends (UDP) it.
// Writes run_config.realt (aggregate wait), timepk and irate_cum_nsec
// (instantaneous schedule), numCalls, and the pkt_time fields.
#include "data/paced_write.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "config/messages.h"
#include "config/run_config.h"
#include "report/clocks.h"

namespace {

// Busy-waits until the average rate since time0 is at or below the limit.
// The first test uses realt as it stands, so the clock is read only while
// the average is too high.
void aggregate_limit()
{
    RunConfig& c = run_config;
    while (static_cast<double>(c.nbytes) / c.realt / 125 > c.rate) {
        timeval now;
        gettimeofday(&now, nullptr);
        double t = seconds_between(now, c.time0);
        c.realt = t > 0 ? t : 0.000001;
    }
}

// Waits for the end of this buffer's slot and advances the schedule by one
// packet time. A source that intr may stop (the pattern loop) stops waiting
// at intr; false tells the caller to skip the write.
bool instantaneous_limit(int count)
{
    RunConfig& c = run_config;
    // Standard input is sent to its end whatever intr says (see the
    // standard-input loop), so its pacing ignores intr.
    bool stoppable = c.sinkmode != 0;
    timeval now;
    gettimeofday(&now, nullptr);
    double elapsed = seconds_between(now, c.timepk);
    if (elapsed >= 2 * c.pkt_time) {
        c.timepk = now;
        c.irate_cum_nsec = 0;
    }
    double slot = static_cast<double>(count) / c.rate / 125;
    while (elapsed < slot && !(stoppable && c.intr)) {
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
    // Markers still go out after an interrupt.
    if (stoppable && c.intr && !(c.udp && count == 4)) return false;
    return true;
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

}  // namespace

int Nwrite(int fd, const char* buf, int count)
{
    RunConfig& c = run_config;
    if (c.irate) {
        if (!instantaneous_limit(count)) return 0;
    } else {
        aggregate_limit();
    }
    if (c.udp) return send_datagram(fd, buf, count);
    ssize_t r = write(fd, buf, static_cast<size_t>(count));
    ++c.numCalls;
    return static_cast<int>(r);
}

void prep_pkt_time()
{
    RunConfig& c = run_config;
    c.pkt_time = static_cast<double>(c.buflen) / c.rate / 125;
    double usec = c.pkt_time * 1000000;
    c.irate_pk_usec = static_cast<uint64_t>(usec);
    c.irate_pk_nsec = (usec - static_cast<double>(c.irate_pk_usec)) * 1000;
}
