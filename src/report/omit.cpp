// --omit S: the end of the omitted seconds (the edge), found by the data
// loops with a clock check, never by a timer: a transmitter's one SIGALRM
// is its time limit. At the edge the loop takes its counters and resource
// usage; the end of the transfer moves the start of the final figures
// there. Reports of the omitted seconds are marked by sigalarm.
// Writes run_config.omit_at, omit_passed, omit_nbytes, omit_calls,
// omit_ntbytes, omit_ru, omit_short (and at the end time0, ru0, nbytes,
// numCalls); on a client got_srvr_omit, srvr_omit, srvr_omit_tx_MB.
#include "report/omit.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/messages.h"
#include "config/run_config.h"
#include "report/clocks.h"
#include "report/results.h"
#include "report/safe_format.h"
#include "report/tcp_info.h"
#include "report/udp_stats.h"

namespace {

constexpr char mark_plain[] = " (omitted)";
constexpr char mark_parse_yes[] = " omitted=1";
constexpr char mark_parse_no[] = " omitted=0";
constexpr char line_plain[] = " omitted %.2f sec";
constexpr char line_parse[] = " omitted_sec=%.2f";
constexpr char line_tx_plain[] = ", transmitter %.4f MB after it";
constexpr char line_tx_parse[] = " omit_tx_megabytes=%.4f";
constexpr char scan_plain[] = "zarvel-%*c: omitted %lf sec, transmitter %lf MB";
constexpr char scan_parse[] = "zarvel-%*c: omitted_sec=%lf omit_tx_megabytes=%lf";

uint64_t usec_of(const timeval& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}

timeval timeval_of(uint64_t usec)
{
    return timeval{static_cast<time_t>(usec / 1000000u), static_cast<suseconds_t>(usec % 1000000u)};
}

// The transmitter's megabytes after a UDP receiver's edge: its count in the
// last datagram counted minus its count in the last one before the edge.
bool receiver_count_span(double* mb)
{
    const RunConfig& c = run_config;
    if (c.trans || !c.udp || !c.omit_passed || !omit_counts_datagrams()) return false;
    if (c.ntbytesc < c.omit_ntbytes) return false;
    *mb = printed_mb(c.ntbytesc - c.omit_ntbytes);
    return true;
}

}  // namespace

void omit_start(const timeval& start)
{
    RunConfig& c = run_config;
    c.omit_passed = 0;
    c.omit_short = 0;
    c.omit_at = c.omit > 0 ? seconds_between(start, c.time0) + c.omit : 0.0;
}

bool omit_clock_passed()
{
    const RunConfig& c = run_config;
    timeval now;
    gettimeofday(&now, nullptr);  // vDSO: no system call
    return seconds_between(now, c.time0) >= c.omit_at;
}

void omit_edge(uint64_t bytes)
{
    RunConfig& c = run_config;
    c.omit_nbytes = bytes;
    c.omit_calls = c.numCalls;
    c.omit_ntbytes = c.ntbytesc;
    getrusage(RUSAGE_SELF, &c.omit_ru);
    if (c.udp && !c.trans && c.udpstats) udp_stats_omit_edge();
    if (c.worker_slot != nullptr) {
        WorkerSlot* s = c.worker_slot;
        __atomic_store_n(&s->omit_nbytes, bytes, __ATOMIC_RELAXED);
        __atomic_store_n(&s->omit_numcalls, static_cast<uint64_t>(c.numCalls), __ATOMIC_RELAXED);
        __atomic_store_n(&s->omit_utime_us, usec_of(c.omit_ru.ru_utime), __ATOMIC_RELAXED);
        __atomic_store_n(&s->omit_stime_us, usec_of(c.omit_ru.ru_stime), __ATOMIC_RELAXED);
    } else {
        // -ftcpinfo: retransmits, segments and time shares from the edge on.
        tcp_info_omit_edge();
    }
    // sigalarm reads the figures above once it sees the flag.
    std::atomic_signal_fence(std::memory_order_release);
    c.omit_passed = 1;
}

void omit_take_workers(const WorkerSlot* slots, int n)
{
    RunConfig& c = run_config;
    if (c.omit <= 0) return;
    uint64_t bytes = 0, calls = 0;
    rusage cpu = {};
    bool all = true;
    for (int k = 0; k < n; ++k) {
        const WorkerSlot& s = slots[k];
        uint64_t u = __atomic_load_n(&s.omit_utime_us, __ATOMIC_RELAXED);
        uint64_t st = __atomic_load_n(&s.omit_stime_us, __ATOMIC_RELAXED);
        uint64_t k_calls = __atomic_load_n(&s.omit_numcalls, __ATOMIC_RELAXED);
        if (k_calls == 0) all = false;  // this worker ended before its edge
        bytes += __atomic_load_n(&s.omit_nbytes, __ATOMIC_RELAXED);
        calls += k_calls;
        rusage r = {};
        r.ru_utime = timeval_of(u);
        r.ru_stime = timeval_of(st);
        add_rusage(cpu, r);
    }
    if (!all || !c.omit_passed) {
        c.omit_passed = 0;
        return;
    }
    c.omit_nbytes = bytes;
    c.omit_calls = static_cast<int>(calls);
    // The workers' CPU before the edge is taken off their summed usage.
    timeradd(&c.omit_ru.ru_utime, &cpu.ru_utime, &c.omit_ru.ru_utime);
    timeradd(&c.omit_ru.ru_stime, &cpu.ru_stime, &c.omit_ru.ru_stime);
}

void omit_clocks()
{
    RunConfig& c = run_config;
    if (c.omit <= 0) return;
    if (!c.omit_passed) {
        c.omit_short = 1;
        return;
    }
    c.time0 = timeval_of(usec_of(c.time0) + static_cast<uint64_t>(c.omit_at * 1000000 + 0.5));
    c.ru0 = c.omit_ru;
}

void omit_counts()
{
    RunConfig& c = run_config;
    if (c.omit <= 0 || !c.omit_passed) return;
    c.nbytes -= c.omit_nbytes;
    c.numCalls -= c.omit_calls;
}

bool omit_counts_datagrams()
{
    const RunConfig& c = run_config;
    return c.omit > 0 && c.udp && c.sinkmode && c.buflen >= UDP_COUNT_MIN_BUFLEN;
}

bool omitted_report(double elapsed)
{
    const RunConfig& c = run_config;
    return c.omit > 0 && elapsed < c.omit_at + c.interval / 2;
}

const char* omit_mark(bool omitted)
{
    const RunConfig& c = run_config;
    if (c.omit <= 0) return "";
    if (c.format & FMT_PARSE) return omitted ? mark_parse_yes : mark_parse_no;
    return omitted ? mark_plain : "";
}

void append_omit_mark(SafeLine& line, bool omitted)
{
    safe_append(line, "%s", omit_mark(omitted));
}

void print_omit_line()
{
    const RunConfig& c = run_config;
    if (c.omit <= 0) return;
    bool parse = parse_form();
    if (c.omit_short)
        notice(stdout, "Warning", "the test ended within the %.2f seconds of --omit: nothing was omitted",
               c.omit);
    print_prefix(stdout);
    printf(parse ? line_parse : line_plain, c.omit_short ? 0.0 : c.omit);
    double tx;
    if (receiver_count_span(&tx)) printf(parse ? line_tx_parse : line_tx_plain, tx);
    printf("\n");
}

void omit_loss_figures(double* t, double* r)
{
    const RunConfig& c = run_config;
    if (c.omit <= 0 || !c.udp || !c.clientserver || !c.client || !c.omit_passed) return;
    double mb;
    if (!c.trans) {
        // The counts are the server's when it omitted too, or when they
        // were asked for anyway (-i, -fudpstats).
        if ((c.got_srvr_omit || c.udplossinfo || c.udpstats) && receiver_count_span(&mb)) {
            *t = mb;
            return;
        }
    } else if (c.srvr_omit_tx_MB >= 0) {
        *t = c.srvr_omit_tx_MB;
        return;
    }
    if (c.got_srvr_omit) return;
    // A server that omitted nothing: this side's whole test against its.
    *(c.trans ? t : r) = printed_mb(c.nbytes + c.omit_nbytes);
}

uint64_t omit_datagrams_sent(uint64_t fallback)
{
    const RunConfig& c = run_config;
    if (c.omit <= 0 || !c.got_srvr_omit) return fallback;
    double t = -1;
    if (c.trans)
        t = c.srvr_omit_tx_MB;
    else if (!receiver_count_span(&t))
        t = -1;
    if (t < 0) return fallback;
    return static_cast<uint64_t>(datagrams_of_mb(t));
}

bool scan_server_omit_line(const char* line, bool parse)
{
    RunConfig& c = run_config;
    if (c.omit <= 0) return false;
    double sec = 0, tx = -1;
    int n = sscanf(line, parse ? scan_parse : scan_plain, &sec, &tx);
    if (n < 1) return false;
    c.got_srvr_omit = 1;
    c.srvr_omit = sec;
    if (n == 2) c.srvr_omit_tx_MB = tx;
    return true;
}

void omit_server_notice()
{
    const RunConfig& c = run_config;
    if (c.omit <= 0 || c.got_srvr_omit || c.skip_data || c.host3) return;
    notice(stdout, "Warning", "the server did not omit the first %.2f seconds (it does not know --omit): "
           "its figures cover the whole test", c.omit);
}
