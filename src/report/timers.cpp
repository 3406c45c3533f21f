// The one home of SIGALRM. One real-time timer (ITIMER_REAL; alarm() would
// be the same timer, so it is not used) serves every phase, and each phase
// installs its own handler:
//
//   phase                                     handler            armed by
//   start; a server between its clients       default action     reset_alarm
//   server handshake (greeting and request)   handshake_alarm    set_handshake_deadline
//   server waiting for a data connection      ignore_alarm       start_accept_alarm
//   transmitter's time limit                  sigalarm           arm_time_limit
//   receiver's interval reports, idle check   sigalarm, restart  arm_receiver_timer
//   server waiting for an outside program     sigalarm           watch_outside_program
//   listener after a failed client            its own action     restore_listener_alarm
//
// sigalarm's body (the reports, the lost-client and idle-data watch) is the
// interval reports' (report/interval.cpp).
// Writes run_config.itimer, sigact, savesigact, chk_idle_data and, in
// handshake_alarm, handshake_expired.
#include "report/timers.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include "config/checks.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "report/interval.h"

namespace {

// Longest period handed to the timer (about 31 years). Values arrive
// already bounded by MAX_SECONDS, so this is no range guard, only a cap on
// what the timer is asked for.
constexpr double max_timer_seconds = 1e9;

// Seconds a server gives a client to open a data connection.
constexpr double accept_seconds = 5;

// Seconds between two looks at the control connection while an outside
// program runs.
constexpr double watch_seconds = 10;

// The SIGALRM action of a single-threaded or --nofork listener between its
// clients, taken before each client and put back only after a failed one.
// Process state of the listener, not a setting: no client resets it.
struct sigaction listener_alarm;

// The timer value for a period: capped, and never 0 for a period shorter
// than a microsecond (0 would disarm the timer).
timeval timer_value(double seconds)
{
    if (!(seconds < max_timer_seconds)) seconds = max_timer_seconds;
    timeval v = split_time(seconds);
    if (v.tv_sec == 0 && v.tv_usec == 0) v.tv_usec = 1;
    return v;
}

void set_period(double seconds)
{
    RunConfig& c = run_config;
    c.itimer.it_value = timer_value(seconds);
    c.itimer.it_interval = c.itimer.it_value;
}

// A one-shot timer that leaves itimer alone.
void start_one_shot(double seconds)
{
    itimerval t = {};
    t.it_value = timer_value(seconds);
    setitimer(ITIMER_REAL, &t, nullptr);
}

// Installs handler for SIGALRM with an empty mask and no SA_RESTART.
void install(void (*handler)(int), struct sigaction* old)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, old);
}

// The server's handshake deadline: when it passes, reading the control
// connection ends as at its end of file (the reads return at once, also a
// read that was about to start). Async-signal-safe.
void handshake_alarm(int)
{
    run_config.handshake_expired = 1;
    shutdown(run_config.fd[0], SHUT_RD);
}

// SIGALRM handler that does nothing: makes a blocked accept fail with EINTR.
void ignore_alarm(int) {}

}  // namespace

void install_sigalarm(bool restart)
{
    RunConfig& c = run_config;
    c.sigact = {};
    c.sigact.sa_handler = sigalarm;
    sigemptyset(&c.sigact.sa_mask);
    c.sigact.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGALRM, &c.sigact, nullptr);
}

void arm_time_limit()
{
    RunConfig& c = run_config;
    c.itimer.it_value = timer_value(c.timeout);
    c.itimer.it_interval.tv_sec = 0;
    c.itimer.it_interval.tv_usec = 0;

    // No SA_RESTART: a write blocked on a receiver that stopped reading must
    // return when the limit fires instead of resuming.
    install_sigalarm(false);
    setitimer(ITIMER_REAL, &c.itimer, nullptr);
}

void arm_receiver_timer()
{
    RunConfig& c = run_config;
    bool server = c.clientserver && !c.client;
    clear_report_backlog();
    raise_interval();
    if (server) c.chk_idle_data = idle_data_period();
    if (c.interval != 0)
        set_period(c.interval);
    else if (server)
        set_period(c.chk_idle_data);
    else
        return;
    // Reads and writes interrupted by a report resume.
    install_sigalarm(true);
    setitimer(ITIMER_REAL, &c.itimer, nullptr);
}

void rearm_interval_timer()
{
    if (run_config.interval != 0) setitimer(ITIMER_REAL, &run_config.itimer, nullptr);
}

void set_handshake_deadline(double seconds)
{
    if (seconds > 0) {
        install(handshake_alarm, nullptr);
        start_one_shot(seconds);
        return;
    }
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    install(SIG_DFL, nullptr);
}

void start_accept_alarm()
{
    RunConfig& c = run_config;
    c.sigact = {};
    c.sigact.sa_handler = ignore_alarm;
    sigemptyset(&c.sigact.sa_mask);
    c.sigact.sa_flags = 0;
    sigaction(SIGALRM, &c.sigact, &c.savesigact);
    start_one_shot(accept_seconds);
}

void stop_accept_alarm()
{
    stop_alarm_timer();
    sigaction(SIGALRM, &run_config.savesigact, nullptr);
}

void watch_outside_program()
{
    // No SA_RESTART: the alarm must interrupt the wait.
    install(sigalarm, nullptr);
    start_one_shot(watch_seconds);
}

void stop_alarm_timer()
{
    RunConfig& c = run_config;
    c.itimer = itimerval{};
    setitimer(ITIMER_REAL, &c.itimer, nullptr);
}

void reset_alarm()
{
    stop_alarm_timer();
    signal(SIGALRM, SIG_DFL);
}

void keep_listener_alarm()
{
    sigaction(SIGALRM, nullptr, &listener_alarm);
}

void restore_listener_alarm()
{
    stop_alarm_timer();
    sigaction(SIGALRM, &listener_alarm, nullptr);
}
