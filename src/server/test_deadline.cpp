// --max-time bounds the whole of a test: set-up (slow data connections),
// transfer (a trickle of data) and results, not only the time limit the
// client asked for. From the accepted request, the transfer is ended at the
// limit plus setup_grace; results_grace later the control connection is
// shut, so the results cannot hold the server either. A POSIX timer with a
// signal of its own (SIGUSR2) leaves the report timer as it is.
// Writes run_config.intr and test_expired (handler).
#include "server/test_deadline.h"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "config/option_values.h"
#include "config/run_config.h"

namespace {

constexpr int setup_grace = 2;    // seconds beyond --max-time for set-up and the stop
constexpr int results_grace = 3;  // seconds more for the results

// Process state: the timer is made once and armed again for each client.
timer_t deadline_timer;
bool have_timer = false;

void set_timer(double seconds)
{
    itimerspec t = {};
    if (seconds > 0) {
        t.it_value.tv_sec = static_cast<time_t>(seconds);
        t.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e9);
    }
    timer_settime(deadline_timer, 0, &t, nullptr);
}

// First expiry: the data streams are shut and the transfer stops (a wait
// in accept or a blocked read or write returns). Second: the control
// connection is shut. Async-signal-safe.
void test_deadline(int)
{
    int saved_errno = errno;
    RunConfig& c = run_config;
    if (!c.test_expired) {
        c.test_expired = 1;
        c.intr = 1;
        // Descriptors 0 to 2 are never data streams (0 is the control
        // connection under inetd; unset entries hold 0).
        for (int i = 1; i <= c.nstream && i <= MAXSTREAM; ++i)
            if (c.fd[i] > 2) shutdown(c.fd[i], SHUT_RDWR);
        set_timer(results_grace);
    } else {
        shutdown(c.fd[0], SHUT_RDWR);
    }
    errno = saved_errno;
}

}  // namespace

void arm_test_deadline()
{
    RunConfig& c = run_config;
    if (!(c.max_time > 0) || !(c.max_time < MAX_SECONDS)) return;
    if (!have_timer) {
        sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGUSR2;
        if (timer_create(CLOCK_MONOTONIC, &ev, &deadline_timer) != 0) return;
        have_timer = true;
    }
    // No SA_RESTART: a wait in accept, read or write returns at the deadline.
    struct sigaction sa = {};
    sa.sa_handler = test_deadline;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    c.test_expired = 0;
    set_timer(c.max_time + setup_grace);
}

void disarm_test_deadline()
{
    if (have_timer) set_timer(0);
    run_config.test_expired = 0;
}
