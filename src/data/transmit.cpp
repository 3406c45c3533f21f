// Transmit loops: pattern buffers or standard input to the data streams,
// the UDP begin/end markers and the end-of-transfer sequence of both
// directions.
// Writes run_config.nbytes, nbuf, stream_idx, do_poll, pollfds, intr (peer
// stop requests), done, send_stamps, numCalls, itimer (stop_alarm_timer),
// realt and cput.
#include "data/transmit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/messages.h"
#include "config/run_config.h"
#include "control/line_reader.h"
#include "control/relay.h"
#include "data/batch.h"
#include "data/multicast.h"
#include "data/paced_write.h"
#include "data/streams.h"
#include "report/clocks.h"
#include "report/interval.h"
#include "report/omit.h"
#include "report/tcp_info.h"
#include "report/timers.h"
#include "report/udp_stats.h"

namespace {

constexpr char debug_do_poll[] = "do_poll is set\n";

// Sleeps the whole span even when a signal handler runs meanwhile.
void pause_usec(long usec)
{
    timespec left = {usec / 1000000, (usec % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Writes a 4-character marker (and its NUL) into buf and sends its 4 bytes
// on the current stream. Marker sends end nothing, so their result is not used.
void send_marker(const char* marker)
{
    RunConfig& c = run_config;
    memcpy(c.buf, marker, 5);
    Nwrite(c.fd[c.stream_idx + 1], c.buf, 4);
}

void stamp_count()
{
    RunConfig& c = run_config;
    uint64_t n = c.nbytes;
    memcpy(c.buf + 24, &n, sizeof n);
}

// Buffers between two looks at the control connection, less one (a power of
// two, so the loop tests it with a mask): 1024, or 16 under a rate limit,
// where 1024 buffers can take a minute (8 KB datagrams at the default UDP
// 1 Mbps) and a vanished client would be noticed that late.
uint64_t control_check_mask()
{
    return (run_config.rate != RATE_UNLIMITED ? 16 : 1024) - 1;
}


// A transmitting client with interval reports relays the server's lines
// while it sends: entry 0 of pollfds watches the control connection,
// entries 1..nstream the data sockets; descriptor 0 becomes non-blocking.
void prepare_poll()
{
    RunConfig& c = run_config;
    c.pollfds[0].fd = c.fd[0];
    c.pollfds[0].events = POLLIN | POLLPRI;
    for (int i = 1; i <= c.nstream; ++i) {
        c.pollfds[i].fd = c.fd[i];
        c.pollfds[i].events = POLLOUT;
    }
    int flags = fcntl(0, F_GETFL, 0);
    if (flags < 0) err("fcntl 1");
    if (fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) err("fcntl 2");
}

// A TCP write cut short while no stop was requested: a signal handler ran
// after part of the buffer went out, or the connection failed. Writing the
// rest lets the loop go on, or makes the failure show with its errno
// (a short count leaves errno unset, and the transfer would pass as a
// success). Returns the bytes of the buffer written, or -1.
int finish_write(int fd, int r)
{
    RunConfig& c = run_config;
    while (r > 0 && r < c.buflen && !c.intr) {
        ssize_t w = write(fd, c.buf + r, static_cast<size_t>(c.buflen - r));
        ++c.numCalls;
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        r += static_cast<int>(w);
    }
    return r;
}

// A client relaying the server's lines during the transfer waits up to 5 s
// for a data socket to take more and relays what the server wrote. False
// when the transfer is to stop.
bool poll_and_relay()
{
    RunConfig& c = run_config;
    int n = poll(c.pollfds, static_cast<nfds_t>(c.nstream + 1), 5000);
    if (n < 0) {
        if (errno != EINTR) err("poll");
        return false;
    }
    if (n > 0 && (c.pollfds[0].revents & (POLLIN | POLLPRI)) && !c.intr) relay_server_lines();
    return true;
}

// The data writes one buffer a call. On entry nbytes counts the first
// buffer already. Returns the errno of the failing call, 0 when none failed.
int one_by_one_loop(uint64_t check_mask, bool counts)
{
    RunConfig& c = run_config;
    int saved_errno = 0;
    // TCP figures per interval: a clock check (vDSO, no system call) after
    // each buffer, since one buffer can take long on a slow path.
    const bool tcp_ticks = tcp_info_ticks();
    int r = 0;
    for (;;) {
        if (--c.nbuf == UINT64_MAX) {
            r = 0;
            break;
        }
        r = Nwrite(c.fd[c.stream_idx + 1], c.buf, c.buflen);
        if (r > 0 && r < c.buflen && !c.udp) r = finish_write(c.fd[c.stream_idx + 1], r);
        if (r < 0) saved_errno = errno;
        if (r != c.buflen || c.intr) break;
        if (c.clientserver && (c.nbuf & check_mask) == 0) check_control_connection();
        c.nbytes += static_cast<uint64_t>(c.buflen);
        if (counts) stamp_count();
        c.stream_idx = (c.stream_idx + 1) % c.nstream;
        // nbytes counts the next buffer already.
        if (omit_due()) omit_edge(c.nbytes - static_cast<uint64_t>(c.buflen));
        if (tcp_ticks) tcp_info_tick();
        if (c.do_poll && !poll_and_relay()) {
            r = 0;
            break;
        }
    }
    c.nbytes -= static_cast<uint64_t>(c.buflen);
    if (c.intr && r > 0) c.nbytes += static_cast<uint64_t>(r);
    return saved_errno;
}

// The data datagrams of a batching UDP transmitter: up to batch_n a call,
// each counted before its call as every paced write is, with the count it
// would carry when sent one by one. Returns the errno of the failing call.
int batch_loop(uint64_t check_mask)
{
    RunConfig& c = run_config;
    const uint64_t len = static_cast<uint64_t>(c.buflen);
    int saved_errno = 0;
    uint64_t since_check = 0;
    for (;;) {
        uint64_t k = c.nbuf < static_cast<uint64_t>(c.batch_n) ? c.nbuf : c.batch_n;
        if (k == 0) break;
        uint64_t first_count = c.nbytes + len;
        c.nbytes += k * len;
        int sent = Nwrite_batch(c.fd[c.stream_idx + 1], static_cast<int>(k), first_count);
        if (sent < 0) {
            saved_errno = errno;
            sent = 0;
        }
        c.nbytes -= (k - static_cast<uint64_t>(sent)) * len;
        c.nbuf -= static_cast<uint64_t>(sent);
        if (static_cast<uint64_t>(sent) != k || c.intr) break;
        if (omit_due()) omit_edge(c.nbytes);
        since_check += k;
        if (c.clientserver && since_check > check_mask) {
            since_check = 0;
            check_control_connection();
        }
        if (c.do_poll && !poll_and_relay()) break;
    }
    return saved_errno;
}

// Returns the errno of the failing data call, 0 when none failed.
int pattern_loop()
{
    RunConfig& c = run_config;
    int saved_errno = 0;
    if (c.udp) {
        // Markers go to the receiver's own address, data to the group.
        if (c.multicast) multicast_to_unicast();
        send_marker("BOD0");
        if (c.two_bod) {
            pause_usec(250000);
            send_marker("BOD1");
        }
        if (c.multicast) multicast_to_group();
        if (c.timeout != 0) arm_time_limit();
        prep_timer();
    }
    c.nbytes += static_cast<uint64_t>(c.buflen);
    if (c.do_poll && (c.format & FMT_DEBUGPOLL)) {
        fputs(debug_do_poll, stdout);
        fflush(stdout);
    }
    // -fudpstats: counts even without interval reports, and send times,
    // which Nwrite (or the batch send) stamps after the rate limit's wait.
    const bool counts = datagrams_carry_counts();
    c.send_stamps = c.udp && c.udpstats && c.buflen >= UDP_STAMP_MIN_BUFLEN;
    if (counts) stamp_count();
    if (c.nbuf == NBUF_UNLIMITED) c.nbuf = UINT64_MAX;

    const uint64_t check_mask = control_check_mask();
    if (c.batch_n > 1) {
        c.nbytes -= static_cast<uint64_t>(c.buflen);
        saved_errno = batch_loop(check_mask);
    } else {
        saved_errno = one_by_one_loop(check_mask, counts);
    }
    c.send_stamps = 0;
    if (c.udp) {
        if (c.multicast) multicast_to_unicast();
        send_marker("EOD0");
    }
    return saved_errno;
}

// Reads the next piece of standard input into buf: what one read gives,
// or, over several TCP streams, a whole buffer (less only at the end of
// input), because the receiver then reads each stream in whole buffers and
// a short piece would shift the data between streams. Interrupted reads
// are retried. Returns the bytes read, 0 at the end, -1 on failure.
ssize_t read_input()
{
    RunConfig& c = run_config;
    bool whole = c.nstream > 1 && !c.udp;
    ssize_t got = 0;
    while (got < c.buflen) {
        ssize_t n = read(c.stdin_fd, c.buf + got, static_cast<size_t>(c.buflen - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd in = {c.stdin_fd, POLLIN, 0};
                poll(&in, 1, -1);
                continue;
            }
            return got > 0 ? got : -1;
        }
        if (n == 0) break;
        got += n;
        if (!whole) break;
    }
    return got;
}

// Sends standard input to its end. Unlike the pattern loop it does not stop
// at intr: a time limit or an interrupt must not drop data the user piped
// in, so interrupted calls are retried and partial writes finished.
// Returns the errno of the failing call, 0 at the end of input.
int stdin_loop()
{
    RunConfig& c = run_config;
    for (;;) {
        ssize_t n = read_input();
        if (n < 0) return errno;
        if (n == 0) return 0;
        int sent = 0;
        while (sent < n) {
            int w = Nwrite(c.fd[c.stream_idx + 1], c.buf + sent, static_cast<int>(n) - sent);
            if (w < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                c.nbytes += static_cast<uint64_t>(sent);
                return e;
            }
            sent += w;
        }
        c.nbytes += static_cast<uint64_t>(n);
        c.stream_idx = (c.stream_idx + 1) % c.nstream;
    }
}

}  // namespace

void check_control_connection()
{
    RunConfig& c = run_config;
    pollfd& p = c.pollfds[0];
    short saved_events = p.events;
    if (!c.client) {
        p.fd = c.ctlconn ? fileno(c.ctlconn) : c.fd[0];
        p.events = POLLIN | POLLPRI;
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) c.intr = 1;
    } else if (c.handle_urg) {
        p.fd = c.fd[0];
        p.events = POLLPRI;
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLPRI)) {
            char urgent = 0;
            if (recv(c.fd[0], &urgent, 1, MSG_OOB) < 0 && errno == EINVAL)
                recv(c.fd[0], &urgent, 1, 0);
            if (urgent != 'A') err("recv urgent data");
            c.intr = 1;
        }
    }
    p.events = saved_events;
}

void prepare_relay()
{
    RunConfig& c = run_config;
    if (c.interval == 0 || !c.clientserver || !c.client) return;
    c.do_poll = 1;
    prepare_poll();
    // Lines read while waiting for a data connection are already in the
    // reader, where the poll of the loop cannot see them.
    if (ctl_line_buffered()) {
        int saved = errno;
        relay_server_lines();
        errno = saved;
    }
}

void transmit()
{
    RunConfig& c = run_config;
    prepare_relay();
    int saved_errno = c.sinkmode ? pattern_loop() : stdin_loop();
    // The marker sends and polls above may leave their own errno; the
    // end-of-transfer check must see the failing data call's.
    errno = saved_errno;
}

void end_of_transfer()
{
    RunConfig& c = run_config;
    if (errno != 0 && errno != EAGAIN && errno != EINTR && !(c.clientserver && !c.client))
        err("IO");
    stop_alarm_timer();
    if (!c.trans) last_interval_report();
    c.done = 1;
    if (c.clientserver && !c.client && !c.trans) flush_report_backlog();
    omit_clocks();
    read_timer(c.stats, 128);
    omit_counts();

    if (c.udp && c.trans) {
        // The aggregate limit's wait rewrites realt; the measured time is
        // the one read_timer just took.
        double measured = c.realt;
        static constexpr const char* later_markers[] = {"EOD1", "EOD2", "EOD3", "EOD4"};
        for (const char* marker : later_markers) {
            pause_usec(500000);
            send_marker(marker);
            c.stream_idx = (c.stream_idx + 1) % c.nstream;
        }
        c.realt = measured;
    }
    if (c.clientserver && c.client && c.trans && c.udp && !c.host3) shutdown(0, SHUT_WR);
    if (c.multicast && !c.trans) multicast_leave();
    tcp_info_end();
    close_data_streams(c.nstream);
    end_batching();
    if (c.clientserver && !c.client && !c.trans && c.interval != 0) {
        fputs("DONE\n", stdout);
        fflush(stdout);
    }
    if (c.cput <= 0) c.cput = 0.000001;
    if (c.realt <= 0) c.realt = 0.000001;
}
