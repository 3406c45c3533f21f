// SIGALRM: interval reports of receivers, the lost-client and idle-data
// watch of a server receiver, the transmitter's time limit, and the arming
// of the timer for each side.
// Writes run_config.intr, realt, realtd, timep, pbytes, ptbytes, ntbytes,
// chk_nbytes, chk_interval (handler and the last report) and itimer,
// chk_idle_data, sigact, interval (arming).
//
// The handler prints its report itself, so a report appears on time while
// the receive loop sits in a blocking read. It uses no stdio and no malloc:
// the line is built by safe_append into a buffer on the handler's stack and
// written with write(2) to descriptor 1, the descriptor behind standard
// output (on a server the control connection). Standard output is flushed
// before the transfer, and a receiver's main flow writes nothing to it
// until the timer is stopped, so report lines and stdio output never mix.
// The 64-bit counters the loop updates are read with single 64-bit loads
// (the loop stores them whole before each blocking read), so a report
// never sees half of an update.
#include "report/interval.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "config/checks.h"
#include "config/json_line.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "report/safe_format.h"

namespace {

// Longest period handed to the timer (about 31 years). Values arrive
// already bounded by MAX_SECONDS, so this is no range guard, only a cap on
// what the timer is asked for.
constexpr double max_timer_seconds = 1e9;

constexpr char report_plain[] = "%10.4f MB / %6.2f sec = %9.4f Mbps";
constexpr char report_parse[] = "megabytes=%.4f real_sec=%.2f rate_Mbps=%.4f";
constexpr char drops_plain[] = " %5lld / %5lld ~drop/pkt";
constexpr char drops_parse[] = " drop=%lld pkt=%lld";
constexpr char small_loss_plain[] = " %7.5f ~%%loss";
constexpr char loss_plain[] = " %5.2f ~%%loss";
constexpr char loss_parse[] = " data_loss=%.5f";
constexpr char total_plain[] = " Tot: %10.4f MB / %6.2f sec = %9.4f Mbps";
constexpr char total_parse[] = " total_megabytes=%.4f total_real_sec=%.2f total_rate_Mbps=%.4f";
constexpr char trans_plain[] = " Trans: %10.4f MB";
constexpr char trans_parse[] = " tx_megabytes=%.4f";
constexpr char trans_total_plain[] = " Tot: %10.4f MB";
constexpr char trans_total_parse[] = " tx_total_megabytes=%.4f";
constexpr char pre_any[] = " Pre: %.4f MB";

static_assert(__atomic_always_lock_free(sizeof(uint64_t), 0),
              "the handler reads 64-bit counters in one load");

uint64_t load_whole(const uint64_t& v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

double mb(double bytes)
{
    return bytes / 1048576.0;
}

// The wall clock as a time value, through the async-signal-safe clock_gettime.
timeval now_timeval()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

double floored_seconds(const timeval& later, const timeval& earlier)
{
    long sec = later.tv_sec - earlier.tv_sec;
    long usec = later.tv_usec - earlier.tv_usec;
    if (usec < 0) {
        --sec;
        usec += 1000000;
    }
    double s = static_cast<double>(sec) + usec / 1000000.0;
    return s > 0 ? s : 0.000001;
}

// Drops and loss of `d` bytes received against `t` bytes the transmitter
// counted.
void append_loss(SafeLine& line, int64_t d, int64_t t)
{
    const RunConfig& c = run_config;
    bool parse = c.format & FMT_PARSE;
    if (!(c.format & FMT_NODROPS)) {
        long long drops = (t - d) / c.buflen;
        long long pkts = t / c.buflen;
        safe_append(line, parse ? drops_parse : drops_plain, drops, pkts);
    }
    if (!(c.format & FMT_NOPERCENTLOSS)) {
        double loss = t != 0 ? 1 - static_cast<double>(d) / static_cast<double>(t) : 0.0;
        if (parse)
            safe_append(line, loss_parse, loss * 100);
        else
            safe_append(line, loss != 0 && loss < 0.001 ? small_loss_plain : loss_plain, loss * 100);
    }
}

// Lost-peer checks of a server receiver. Returns true when the client or
// its data is gone.
bool peer_lost(double interval_length)
{
    RunConfig& c = run_config;
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(c.fd[0], reinterpret_cast<sockaddr*>(&peer), &len) != 0) return true;

    // A UDP client shuts down its sending side when it has finished.
    if (c.udp && c.got_begin) {
        pollfd& p = c.pollfds[0];
        short saved_events = p.events;
        p.fd = c.fd[0];
        p.events = POLLIN | POLLPRI;
        bool readable = poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR));
        p.events = saved_events;
        if (readable) return true;
    }

    if (c.interval != 0 && !idle_check_due(interval_length)) return false;
    uint64_t now_bytes = load_whole(c.nbytes);
    bool idle = now_bytes == c.chk_nbytes;
    c.chk_nbytes = now_bytes;
    return idle;
}

void set_period(double seconds)
{
    RunConfig& c = run_config;
    if (!(seconds < max_timer_seconds)) seconds = max_timer_seconds;
    c.itimer.it_value = split_time(seconds);
    if (c.itimer.it_value.tv_sec == 0 && c.itimer.it_value.tv_usec == 0)
        c.itimer.it_value.tv_usec = 1;
    c.itimer.it_interval = c.itimer.it_value;
}

}  // namespace

double idle_data_period()
{
    const RunConfig& c = run_config;
    double base;
    if (c.interval != 0)
        base = c.interval;
    else if (c.timeout != 0)
        base = c.timeout / 2;
    else if (c.rate != RATE_UNLIMITED)
        base = static_cast<double>(c.nbuf) * c.buflen / c.rate / 125 / 2;
    else
        base = c.idle_data_default;
    if (!(base >= c.idle_data_min)) base = c.idle_data_min;  // NaN too
    if (base > c.idle_data_max) base = c.idle_data_max;
    return base;
}

bool idle_check_due(double interval_length)
{
    RunConfig& c = run_config;
    c.chk_interval = c.chk_interval + interval_length;
    if (c.chk_interval < c.chk_idle_data) return false;
    c.chk_interval = 0;
    return true;
}

void build_report(SafeLine& line)
{
    RunConfig& c = run_config;
    bool parse = c.format & FMT_PARSE;
    uint64_t b = load_whole(c.nbytes);
    uint64_t nt = 0;
    if (c.udplossinfo) {
        memcpy(&nt, c.buf + 24, sizeof nt);
        if (c.need_swap) nt = __builtin_bswap64(nt);
        uint64_t buflen = static_cast<uint64_t>(c.buflen);
        // The datagram in buf carries a newer count than the last one the
        // loop counted: it has arrived but is not in nbytes yet.
        if (nt > load_whole(c.ntbytesc)) b += buflen;
        if (b > nt || b - c.pbytes > nt - c.ptbytes) b -= buflen;
    }
    c.ntbytes = nt;

    // Differences as signed figures: a receiver figure that ran ahead of
    // the transmitter's shows as a negative value, not a wrapped one.
    int64_t d = static_cast<int64_t>(b - c.pbytes);
    int64_t t = static_cast<int64_t>(nt - c.ptbytes);
    double realtd = c.realtd;
    double realt = c.realt;

    if (c.ident[0] != '\0') safe_append(line, "%s: ", c.ident + 1);
    safe_append(line, parse ? report_parse : report_plain, mb(static_cast<double>(d)), realtd,
                static_cast<double>(d) / realtd / 125000);
    if (c.udplossinfo) append_loss(line, d, t);
    if (c.format & FMT_RUNNINGTOTAL) {
        safe_append(line, parse ? total_parse : total_plain, mb(static_cast<double>(b)), realt,
                    static_cast<double>(b) / realt / 125000);
        if (c.udplossinfo) append_loss(line, static_cast<int64_t>(b), static_cast<int64_t>(nt));
    }
    if (c.udplossinfo && (c.format & FMT_XMITSTATS)) {
        safe_append(line, parse ? trans_parse : trans_plain, mb(static_cast<double>(t)));
        if (c.format & FMT_RUNNINGTOTAL) {
            safe_append(line, parse ? trans_total_parse : trans_total_plain,
                        mb(static_cast<double>(nt)));
            if (c.format & FMT_DEBUGINTERVAL)
                safe_append(line, pre_any, mb(static_cast<double>(load_whole(c.ntbytesc))));
        }
    }
    safe_append(line, "\n");
    c.pbytes = b;
    c.ptbytes = nt;
}

namespace {

// One report to descriptor 1: the line, or with -fjson its object.
void write_report(const SafeLine& line)
{
    if (json_output()) {
        JsonLine j;
        json_from_text(j, line.text, line.len, false);
        json_write(1, j);
    } else {
        safe_write(1, line);
    }
}

}  // namespace

void sigalarm(int)
{
    int saved_errno = errno;
    RunConfig& c = run_config;
    // With worker processes the main process's count is their sum; its
    // main flow only waits for them meanwhile.
    if (c.worker_slots != nullptr) c.nbytes = worker_bytes_sum();

    // A server that runs a third party request or a route trace reports
    // nothing itself: the alarm only wakes its wait for the program.
    if ((c.host3 || c.traceroute) && c.clientserver && !c.client) {
        errno = saved_errno;
        return;
    }

    timeval now = {};
    if (c.interval != 0 && !c.trans) {
        now = now_timeval();
        c.realtd = floored_seconds(now, c.timep);
        c.realt = floored_seconds(now, c.time0);
    }

    // Classic side, client or transmitter without interval reports: the
    // signal is the time limit.
    if ((!c.clientserver || c.client || c.trans) && c.interval == 0) {
        c.intr = 1;
        errno = saved_errno;
        return;
    }

    if (c.clientserver && !c.client && !c.trans) {
        if (peer_lost(c.realtd)) {
            // A UDP client without reports learns of it from the urgent byte.
            if (c.udp && c.interval == 0 && c.handle_urg) send_urgent_abort();
            // A worker blocked on its copy of a stream would not see the close.
            signal_workers();
            close_data_streams(c.nstream);
            c.intr = 1;
            errno = saved_errno;
            return;
        }
        if (c.interval == 0) {
            errno = saved_errno;
            return;
        }
    }

    // A transmitter with interval reports: still the time limit.
    if (c.trans) {
        c.intr = 1;
        errno = saved_errno;
        return;
    }

    // Before a UDP measurement begins: no report, the next interval starts
    // now. After the data has ended ("EOD0" seen): no report either; the
    // stretch since the last one is reported once at the end.
    if (c.udp && !c.got_begin) {
        c.timep = now;
        errno = saved_errno;
        return;
    }
    if (c.done) {
        errno = saved_errno;
        return;
    }
    if (!c.clientserver) {
        errno = saved_errno;
        return;
    }

    SafeLine line;
    line.len = 0;
    build_report(line);
    write_report(line);
    c.timep = now;
    errno = saved_errno;
}

void last_interval_report()
{
    RunConfig& c = run_config;
    if (c.trans || !c.clientserver || c.interval == 0) return;
    if (c.udp && !c.got_begin) return;
    timeval end = c.udp ? c.timeend : now_timeval();
    long sec = end.tv_sec - c.timep.tv_sec;
    double stretch = static_cast<double>(sec) + (end.tv_usec - c.timep.tv_usec) / 1000000.0;
    // A remainder shorter than a tenth of the interval is not worth a line
    // of its own (its rate would be noise).
    if (!(stretch >= c.interval / 10)) return;
    c.realtd = stretch;
    c.realt = floored_seconds(end, c.time0);
    SafeLine line;
    line.len = 0;
    build_report(line);
    write_report(line);
    c.timep = end;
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
    install_sigalarm(false);
    setitimer(ITIMER_REAL, &c.itimer, nullptr);
}

void install_sigalarm(bool restart)
{
    RunConfig& c = run_config;
    c.sigact = {};
    c.sigact.sa_handler = sigalarm;
    sigemptyset(&c.sigact.sa_mask);
    c.sigact.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGALRM, &c.sigact, nullptr);
}

void arm_receiver_timer()
{
    RunConfig& c = run_config;
    bool server = c.clientserver && !c.client;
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
