// Receive loops: the copy loop of -s, the TCP counting loop and the UDP
// loop with its begin/end markers and byte counts; the read helpers. A
// batching UDP receiver takes its datagrams from data/batch.cpp.
// Writes run_config.nbytes, stream_idx, numCalls, got_begin, got_eod0,
// need_swap, ntbytesc, eod_gap, eod_number, timeend, timep (first data),
// server_silent and done (the datagram tracking of -fudpstats:
// report/udp_stats.cpp).
#include "data/receive.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/run_config.h"
#include "config/write_whole.h"
#include "data/batch.h"
#include "report/clocks.h"
#include "report/omit.h"
#include "report/timers.h"
#include "report/udp_stats.h"

namespace {

// A TCP read; with --skip-rx-copy the kernel counts and discards the bytes
// instead of copying them into buf.
ssize_t tcp_read(int fd, char* buf, int count)
{
    if (run_config.skip_rx_copy) return recv(fd, buf, static_cast<size_t>(count), MSG_TRUNC);
    return read(fd, buf, static_cast<size_t>(count));
}

// A TCP receiver's report period starts again at its first data, as a UDP
// receiver's does at its first datagram: the transmitter's clock has then
// always started first, so the last report of a timed test is not split
// off by a receiver that started counting before the data flowed.
// The omitted seconds of --omit count from there too (in one process: a
// worker's edge stays where its main process's is).
void first_data()
{
    RunConfig& c = run_config;
    if (c.worker_slot != nullptr) return;
    timeval now;
    gettimeofday(&now, nullptr);
    if (c.interval == 0 || !c.clientserver) {
        omit_start(now);
        return;
    }
    sigset_t alarm_set, old;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_set, &old);
    c.timep = now;
    omit_start(now);
    rearm_interval_timer();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// -s: every byte (over UDP every datagram, markers included) goes to the
// standard output the process started with. Returns the failing errno.
int copy_loop()
{
    RunConfig& c = run_config;
    bool started = false;
    for (;;) {
        int n = Nread(c.fd[c.stream_idx + 1], c.buf, c.buflen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : 0;
        if (!started) {
            started = true;
            first_data();
        } else if (omit_due()) {
            omit_edge(c.nbytes);
        }
        ssize_t w = static_cast<ssize_t>(write_whole(c.realstdout, c.buf, static_cast<size_t>(n), true));
        c.nbytes += static_cast<uint64_t>(w);
        if (w < n) return errno;
        c.stream_idx = (c.stream_idx + 1) % c.nstream;
    }
}

// Streams are read in turn until every one has ended: a transmitter in one
// process ends them all within one buffer of each other, but worker
// processes end theirs independently, so the first end of one stream does
// not mean the others hold nothing more.
int counting_loop()
{
    RunConfig& c = run_config;
    bool started = false;
    bool ended[MAXSTREAM] = {};
    int open_streams = c.nstream;
    for (;;) {
        int n = Nread(c.fd[c.stream_idx + 1], c.buf, c.buflen);
        if (n < 0 || c.intr) {
            int e = n < 0 ? errno : 0;
            if (c.intr && n > 0) c.nbytes += static_cast<uint64_t>(n);
            return e;
        }
        if (n == 0) {
            ended[c.stream_idx] = true;
            if (--open_streams == 0) return 0;
        } else if (!started) {
            started = true;
            first_data();
        } else if (omit_due()) {
            omit_edge(c.nbytes);  // the bytes of this read came after the edge
        }
        c.nbytes += static_cast<uint64_t>(n);
        publish_worker_count();
        do {
            c.stream_idx = (c.stream_idx + 1) % c.nstream;
        } while (ended[c.stream_idx]);
    }
}

// The measurement (re)starts at a begin marker or the first data datagram;
// so does the report period.
void begin_measurement()
{
    rearm_interval_timer();
    prep_timer();
    run_config.got_begin = 1;
}

int udp_loop()
{
    RunConfig& c = run_config;
    memset(c.buf + 24, 0, 8);
    udp_stats_start();
    c.ntbytesc = 0;
    c.need_swap = 0;
    c.got_eod0 = 0;
    bool first_count = true;
    bool got_end = false;
    timeval eod0_time = {};
    timeval end_time = {};
    int n;
    int e = 0;
    const bool batched = c.batch_method != BATCH_SINGLE;
    const bool counts = c.udplossinfo || c.udpstats || omit_counts_datagrams();
    for (;;) {
        if (batched)
            n = next_datagram(c.fd[c.stream_idx + 1], c.buf, c.buflen);
        else
            n = Nread(c.fd[c.stream_idx + 1], c.buf, c.buflen);
        if (n <= 0) {
            if (n < 0) e = errno;
            break;
        }
        if (c.intr) break;
        if (n > 4) {
            if (!c.got_begin)
                begin_measurement();
            else if (c.got_eod0)
                gettimeofday(&eod0_time, nullptr);
            // The last report's stretch ends with the data, not with the
            // ending marker half a second or more later.
            if (c.interval != 0) gettimeofday(&c.timeend, nullptr);
            if (omit_due()) omit_edge(c.nbytes);
            c.nbytes += static_cast<uint64_t>(n);
            if (counts) {
                uint64_t count;
                memcpy(&count, c.buf + 24, sizeof count);
                if (first_count) {
                    first_count = false;
                    if (count > 4294967296ULL) c.need_swap = 1;
                }
                c.ntbytesc = c.need_swap ? __builtin_bswap64(count) : count;
                if (c.udpstats) udp_stats_take(c.ntbytesc, n);
            }
            c.stream_idx = (c.stream_idx + 1) % c.nstream;
            continue;
        }
        // Marker candidates are compared on buf as it stands: bytes past n
        // still hold what an earlier datagram left there.
        if (memcmp(c.buf, "EOD0", 4) == 0) {
            gettimeofday(&eod0_time, nullptr);
            c.timeend = eod0_time;
            c.got_eod0 = 1;
            c.done = 1;
        } else if (memcmp(c.buf, "EOD", 3) == 0) {
            c.eod_number = static_cast<signed char>(c.buf[3]) - '0';
            gettimeofday(&end_time, nullptr);
            got_end = true;
            c.done = 1;
            break;
        } else if (memcmp(c.buf, "BOD", 3) == 0) {
            if (!(c.two_bod && c.buf[3] == '0')) begin_measurement();
        } else {
            break;
        }
    }
    // Only a data datagram read just before the stop counts; a marker does not.
    if (c.intr && n > 4) c.nbytes += static_cast<uint64_t>(n);
    // Without an ending marker there is no end time to measure from: no
    // correction.
    if (c.got_eod0) c.eod_gap = got_end ? seconds_between(end_time, eod0_time) : 0.0;
    return e;
}

}  // namespace

int Nread(int fd, char* buf, int count)
{
    RunConfig& c = run_config;
    if (c.udp) {
        sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd, buf, static_cast<size_t>(count), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        ++c.numCalls;
        return static_cast<int>(n);
    }
    if (c.b_flag) return mread(fd, buf, count);
    ssize_t n = tcp_read(fd, buf, count);
    ++c.numCalls;
    return static_cast<int>(n);
}

int mread(int fd, char* buf, int count)
{
    RunConfig& c = run_config;
    int gathered = 0;
    while (gathered < count) {
        ssize_t n = tcp_read(fd, buf + gathered, count - gathered);
        ++c.numCalls;
        if (n < 0) {
            // EAGAIN is a receiving client's bound on a silent server
            // (SO_RCVTIMEO): the transfer's end reports it.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                int e = errno;
                perror("zarvel_mread");
                errno = e;
            }
            return -1;
        }
        if (n == 0) break;
        gathered += static_cast<int>(n);
    }
    return gathered;
}

void receive()
{
    RunConfig& c = run_config;
    c.eod_gap = 0.0;
    c.eod_number = 0;
    int saved_errno;
    if (!c.sinkmode)
        saved_errno = copy_loop();
    else if (!c.udp)
        saved_errno = counting_loop();
    else
        saved_errno = udp_loop();
    // A read that timed out: the server sent nothing for the bound.
    if (c.clientserver && c.client && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) c.server_silent = 1;
    errno = saved_errno;
}
