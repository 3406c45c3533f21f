// SIGALRM: the transmitter's time limit. The handler is laid out in the order
// of its checks so the receiver's interval reports and the server receiver's
// lost-client and idle-data checks slot in where their comments stand.
// Writes run_config.intr (handler) and run_config.itimer (arming).
#include "report/interval.h"

#include <sys/time.h>

#include <cerrno>
#include <csignal>

#include "config/option_values.h"
#include "config/run_config.h"

namespace {

// Longest time limit handed to the timer (about 31 years): keeps the
// conversion to whole seconds in range for absurd -T values.
constexpr double max_timer_seconds = 1e9;

}  // namespace

void sigalarm(int)
{
    int saved_errno = errno;
    RunConfig& c = run_config;

    // A server that runs a third party request reports nothing itself.
    if (c.host3 && c.clientserver && !c.client) {
        errno = saved_errno;
        return;
    }

    // (Receivers with interval reports read the clock here.)

    // Classic side, client or transmitter without interval reports: the
    // signal is the time limit.
    if ((!c.clientserver || c.client || c.trans) && c.interval == 0) {
        c.intr = 1;
        errno = saved_errno;
        return;
    }

    // (A server receiver's lost-client and idle-data checks run here.)

    // A transmitter with interval reports: still the time limit.
    if (c.trans) {
        c.intr = 1;
        errno = saved_errno;
        return;
    }

    // (Interval reports of receivers follow here.)
    errno = saved_errno;
}

void arm_time_limit()
{
    RunConfig& c = run_config;
    double limit = c.timeout;
    if (!(limit < max_timer_seconds)) limit = max_timer_seconds;
    c.itimer.it_value = split_time(limit);
    // A positive limit below one microsecond would disarm the timer.
    if (c.itimer.it_value.tv_sec == 0 && c.itimer.it_value.tv_usec == 0 && limit > 0)
        c.itimer.it_value.tv_usec = 1;
    c.itimer.it_interval.tv_sec = 0;
    c.itimer.it_interval.tv_usec = 0;

    // No SA_RESTART: a write blocked on a receiver that stopped reading must
    // return when the limit fires instead of resuming.
    struct sigaction sa = {};
    sa.sa_handler = sigalarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    setitimer(ITIMER_REAL, &c.itimer, nullptr);
}
