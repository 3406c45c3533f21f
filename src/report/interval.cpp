// SIGALRM's handler sigalarm: interval reports of receivers, the
// lost-client and idle-data watch of a server receiver, the transmitter's
// time limit. It is installed, and the timer armed, in report/timers.cpp.
// Writes run_config.intr, realt, realtd, timep, pbytes, ptbytes, ntbytes,
// chk_nbytes, chk_interval (handler and the last report), fd[] (through
// close_data_streams, on a lost client).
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

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "config/timestamps.h"
#include "config/write_whole.h"
#include "report/omit.h"
#include "report/safe_format.h"
#include "report/udp_report.h"

namespace {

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

// A server's reports go to a control connection whose client may have
// stopped reading, so the handler never blocks on it: what the socket does
// not take at once waits here, whole lines in order, and goes out first at
// the next report or at the end of the transfer; a report that finds no
// room is dropped (nobody is reading it). The kernel ends a connection that
// takes nothing for the control-write bound (server/lifecycle.cpp), and
// the lost-client check then ends the test. State of one test, emptied by
// flush_report_backlog or clear_report_backlog: no per-client reset needed.
char backlog[8192];
size_t backlog_len = 0;

// Sends what the backlog holds, at most what the socket takes now (or,
// with wait, all of it, each send bounded by the kernel's timeout). False
// when descriptor 1 is no socket.
bool send_backlog(bool wait)
{
    size_t done = 0;
    while (done < backlog_len) {
        ssize_t w = send(1, backlog + done, backlog_len - done, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            if (errno == ENOTSOCK) return false;
            if (errno != EAGAIN) done = backlog_len;  // the connection is gone: so are its lines
            break;
        }
        done += static_cast<size_t>(w);
    }
    memmove(backlog, backlog + done, backlog_len - done);
    backlog_len -= done;
    return true;
}

void server_report(const char* text, size_t len)
{
    if (backlog_len + len > sizeof backlog) send_backlog(false);
    if (backlog_len + len > sizeof backlog) return;
    memcpy(backlog + backlog_len, text, len);
    backlog_len += len;
    if (send_backlog(false)) return;
    // A launcher may hand over a standard output that is no socket.
    backlog_len = 0;
    write_whole(1, text, len, false);
}

// One report to descriptor 1, the line or with -fjson its object: a
// client's own standard output, or a server's control connection without
// blocking.
void write_report(const SafeLine& line)
{
    bool client = run_config.client;
    if (json_output()) {
        JsonLine j;
        json_from_text(j, line.text, line.len, false);
        if (client)
            json_write(1, j);
        else
            server_report(j.text, j.len);
        return;
    }
    if (client)
        safe_write(1, line);
    else
        server_report(line.text, line.len);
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

// A receiving client with interval reports watches its server's data in
// the report timer (a socket timeout would turn the timer's restarted reads
// into failures): nothing new for silent_server_limit() ends the transfer.
// The data sockets are shut for reading, which wakes the blocked read.
void watch_server_data(double interval_length)
{
    RunConfig& c = run_config;
    double limit = silent_server_limit();
    if (!(limit > 0) || c.done) return;
    uint64_t now_bytes = load_whole(c.nbytes);
    if (now_bytes != c.chk_nbytes) {
        c.chk_nbytes = now_bytes;
        c.chk_interval = 0;
        return;
    }
    c.chk_interval = c.chk_interval + interval_length;
    if (c.chk_interval < limit) return;
    c.server_silent = 1;
    c.intr = 1;
    for (int i = 1; i <= c.nstream && i <= MAXSTREAM; ++i) shutdown(c.fd[i], SHUT_RD);
}

}  // namespace

double silent_server_limit()
{
    const RunConfig& c = run_config;
    if (!(c.handshake_timeout > 0)) return 0;
    double limit = c.handshake_timeout;
    if (c.rate != RATE_UNLIMITED && c.rate > 0) limit += c.nstream * seconds_at_rate(c.buflen, c.rate);
    return limit < MAX_SECONDS ? limit : 0;
}

double idle_data_period()
{
    const RunConfig& c = run_config;
    double base;
    if (c.interval != 0)
        base = c.interval;
    else if (c.timeout != 0)
        base = c.timeout / 2;
    else if (c.rate != RATE_UNLIMITED)
        base = seconds_at_rate(static_cast<double>(c.nbuf) * c.buflen, c.rate) / 2;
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
    if (c.timestamps) line.len += format_stamp(line.text + line.len);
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

    // --omit: the running totals of a counted report start at the edge (a
    // loop blocked since before it has taken no figures: nothing counted yet).
    bool omitted = omitted_report(realt);
    uint64_t tot_b = b, tot_nt = nt;
    if (c.omit > 0 && !omitted) {
        bool taken = c.omit_passed != 0;
        std::atomic_signal_fence(std::memory_order_acquire);
        tot_b = b - (taken ? c.omit_nbytes : b);
        tot_nt = nt - (taken ? c.omit_ntbytes : nt);
        realt = realt - c.omit_at;
        if (realt <= 0) realt = 0.000001;
    }

    if (c.ident[0] != '\0') safe_append(line, "%s: ", c.ident + 1);
    safe_append(line, parse ? report_parse : report_plain, mb(static_cast<double>(d)), realtd,
                static_cast<double>(d) / realtd / 125000);
    if (c.udplossinfo) append_loss(line, d, t);
    if (c.format & FMT_RUNNINGTOTAL) {
        safe_append(line, parse ? total_parse : total_plain, mb(static_cast<double>(tot_b)), realt,
                    static_cast<double>(tot_b) / realt / 125000);
        if (c.udplossinfo) append_loss(line, static_cast<int64_t>(tot_b), static_cast<int64_t>(tot_nt));
    }
    if (c.udplossinfo && (c.format & FMT_XMITSTATS)) {
        safe_append(line, parse ? trans_parse : trans_plain, mb(static_cast<double>(t)));
        if (c.format & FMT_RUNNINGTOTAL) {
            safe_append(line, parse ? trans_total_parse : trans_total_plain,
                        mb(static_cast<double>(tot_nt)));
            if (c.format & FMT_DEBUGINTERVAL)
                safe_append(line, pre_any, mb(static_cast<double>(load_whole(c.ntbytesc))));
        }
    }
    append_omit_mark(line, omitted);
    safe_append(line, "\n");
    c.pbytes = b;
    c.ptbytes = nt;
}

namespace {

// The interval report and, with -fudpstats, the datagram line after it.
void write_reports()
{
    SafeLine line;
    line.len = 0;
    build_report(line);
    write_report(line);
    if (run_config.udpstats && run_config.udp_counts > 0) {
        line.len = 0;
        build_udp_report(line);
        write_report(line);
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

    if (c.clientserver && c.client && !c.trans) watch_server_data(c.realtd);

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

    write_reports();
    c.timep = now;
    errno = saved_errno;
}

void flush_report_backlog()
{
    send_backlog(true);
    backlog_len = 0;
}

void clear_report_backlog()
{
    backlog_len = 0;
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
    write_reports();
    c.timep = end;
}
