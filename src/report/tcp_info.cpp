// TCP figures (-ftcpinfo): the kernel's struct tcp_info of each data stream
// read at the start of the transfer, at the interval ticks of a
// transmitting client (a clock check in the transmit loop: a transmitter
// has no interval timer, its one SIGALRM is the time limit) and before the
// streams close; the transmitter's and the receiver's lines; the server's
// TCP line on the client.
//
// The record comes from <linux/tcp.h> with the length the kernel returns:
// the C library's struct stops at tcpi_total_retrans, and a field past the
// returned length is reported as missing (n/a, or no key), never as 0.
#include "report/tcp_info.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "report/clocks.h"
#include "report/omit.h"

namespace {

constexpr double bytes_per_mbps = 125000.0;  // bytes per second in a Mbps

// Client and per-test state; tcp_info_start empties it for each test.
TcpStream start_rec[MAXSTREAM + 1];
TcpStream last_rec[MAXSTREAM + 1];
TcpStream end_rec[MAXSTREAM + 1];
TcpStream tick_base;    // sum at the previous interval line
timespec tick_from{};   // when that sum was read
timespec next_tick{};
bool ticking = false;
bool have_end = false;

char server_line[300];  // the server's TCP line as collected
bool got_server_line = false;

template <class F>
constexpr bool within(uint32_t len, size_t offset)
{
    return len >= offset + sizeof(F);
}

#define HAS_FIELD(len, field) within<decltype(tcp_info::field)>(len, offsetof(tcp_info, field))

TcpStream sum_of(const TcpStream* recs, int n)
{
    TcpStream s;
    if (n <= 0) return s;
    s = recs[0];
    for (int i = 1; i < n; ++i) {
        const TcpStream& r = recs[i];
        s.retrans += r.retrans;
        s.segs += r.segs;
        s.cwnd_bytes += r.cwnd_bytes;
        s.rtt_us += r.rtt_us;
        s.rttvar_us += r.rttvar_us;
        s.rcv_rtt_us += r.rcv_rtt_us;
        s.rcv_space += r.rcv_space;
        if (r.min_rtt_us < s.min_rtt_us) s.min_rtt_us = r.min_rtt_us;
        s.pacing_Bps += r.pacing_Bps;
        s.delivery_Bps += r.delivery_Bps;
        s.busy_us += r.busy_us;
        s.rwnd_us += r.rwnd_us;
        s.sndbuf_us += r.sndbuf_us;
        s.has_pacing = s.has_pacing && r.has_pacing;
        s.has_min_rtt = s.has_min_rtt && r.has_min_rtt;
        s.has_delivery = s.has_delivery && r.has_delivery;
        s.has_times = s.has_times && r.has_times;
        if (r.len == 0) s.len = 0;
    }
    return s;
}

void read_streams(TcpStream* recs)
{
    for (int i = 0; i < run_config.nstream; ++i) recs[i] = read_tcp_stream(run_config.fd[i + 1]);
}

double seconds_between(const timespec& a, const timespec& b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Appends to dst (len used of size); keeps len within size.
int add(char* dst, int size, int len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int add(char* dst, int size, int len, const char* fmt, ...)
{
    if (len >= size - 1) return len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst + len, static_cast<size_t>(size - len), fmt, ap);
    va_end(ap);
    if (n < 0) return len;
    return len + n < size - 1 ? len + n : size - 1;
}

// A value or, when the kernel lacks the field, "n/a" (plain) / no key (parse).
int add_opt(char* dst, int size, int len, bool parse, bool has, const char* plain_fmt,
            const char* parse_fmt, double v)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (has) return add(dst, size, len, parse ? parse_fmt : plain_fmt, v);
    if (parse) return len;
    // The plain format's text with "n/a" in place of its number.
    char text[64];
    snprintf(text, sizeof text, plain_fmt, 0.0);
    const char* num = strpbrk(text, "0123456789");
    if (num == nullptr) return add(dst, size, len, "%s", text);
    const char* after = num;
    while (*after == '.' || (*after >= '0' && *after <= '9')) ++after;
    return add(dst, size, len, "%.*sn/a%s", static_cast<int>(num - text), text, after);
#pragma GCC diagnostic pop
}

// The value after key in line as a number; false when absent.
bool figure_after(const char* line, const char* key, double* v)
{
    const char* at = strstr(line, key);
    if (at == nullptr) return false;
    char* end = nullptr;
    double d = strtod(at + strlen(key), &end);
    if (end == at + strlen(key)) return false;
    *v = d;
    return true;
}

TcpSummary summary_of(const TcpStream& now, const TcpStream& base, double secs, int streams)
{
    TcpSummary s;
    s.valid = now.len != 0;
    s.retrans = now.retrans - base.retrans;
    s.segs = now.segs - base.segs;
    s.has_shares = now.has_times && base.has_times;
    if (s.has_shares) {
        double t = secs * 1e6 * streams;
        if (t <= 0) t = 1;
        double rwnd = static_cast<double>(now.rwnd_us - base.rwnd_us) / t;
        double sndbuf = static_cast<double>(now.sndbuf_us - base.sndbuf_us) / t;
        double busy = static_cast<double>(now.busy_us - base.busy_us) / t;
        if (busy > 1) busy = 1;  // the counters and the clock are read apart
        double only = busy - rwnd - sndbuf;
        s.rwnd_pct = rwnd * 100;
        s.sndbuf_pct = sndbuf * 100;
        s.busy_pct = (only > 0 ? only : 0) * 100;
        s.idle_pct = (busy < 1 ? 1 - busy : 0) * 100;
    }
    return s;
}

// The server's TCP line scanned (it comes in the form the client asked for).
TcpSummary scan_server_line(const char* line)
{
    TcpSummary s;
    double v = 0;
    bool parse = strstr(line, "tcp_retrans=") != nullptr;
    if (!figure_after(line, parse ? "tcp_retrans=" : "retrans ", &v)) return s;
    s.valid = true;
    s.retrans = static_cast<uint64_t>(v);
    if (figure_after(line, parse ? " segs=" : " / ", &v)) s.segs = static_cast<uint64_t>(v);
    s.has_shares = figure_after(line, parse ? "rwnd_pct=" : "rwnd ", &s.rwnd_pct) &&
                   figure_after(line, parse ? "sndbuf_pct=" : "sndbuf ", &s.sndbuf_pct) &&
                   figure_after(line, parse ? "busy_pct=" : "busy ", &s.busy_pct) &&
                   figure_after(line, parse ? "idle_pct=" : "idle ", &s.idle_pct);
    return s;
}

void print_tx_line(const TcpStream& now, const TcpStream& base, double secs, int streams,
                   const char* label, double n)
{
    char line[512];
    format_tcp_tx(line, sizeof line, now, base, secs, streams, label, n);
    fputs(line, stdout);
}

}  // namespace

TcpStream read_tcp_stream(int fd)
{
    TcpStream s;
    tcp_info ti = {};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return s;
    s.len = len;
    s.retrans = ti.tcpi_total_retrans;
    s.cwnd_bytes = static_cast<uint64_t>(ti.tcpi_snd_cwnd) * ti.tcpi_snd_mss;
    s.rtt_us = ti.tcpi_rtt;
    s.rttvar_us = ti.tcpi_rttvar;
    s.rcv_rtt_us = ti.tcpi_rcv_rtt;
    s.rcv_space = ti.tcpi_rcv_space;
    if (HAS_FIELD(len, tcpi_data_segs_out))
        s.segs = ti.tcpi_data_segs_out;
    else if (HAS_FIELD(len, tcpi_segs_out))
        s.segs = ti.tcpi_segs_out;
    s.has_pacing = HAS_FIELD(len, tcpi_pacing_rate);
    if (s.has_pacing) s.pacing_Bps = ti.tcpi_pacing_rate;
    s.has_min_rtt = HAS_FIELD(len, tcpi_min_rtt);
    if (s.has_min_rtt) s.min_rtt_us = ti.tcpi_min_rtt;
    s.has_delivery = HAS_FIELD(len, tcpi_delivery_rate);
    if (s.has_delivery) s.delivery_Bps = ti.tcpi_delivery_rate;
    s.has_times = HAS_FIELD(len, tcpi_sndbuf_limited);
    if (s.has_times) {
        s.busy_us = ti.tcpi_busy_time;
        s.rwnd_us = ti.tcpi_rwnd_limited;
        s.sndbuf_us = ti.tcpi_sndbuf_limited;
    }
    return s;
}

int format_tcp_tx(char* dst, int size, const TcpStream& now, const TcpStream& base, double secs,
                  int streams, const char* label, double n)
{
    bool parse = parse_form();
    bool interval = strcmp(label, "interval") == 0;
    bool stream = strcmp(label, "stream") == 0;
    int len = add(dst, size, 0, "zarvel-t%s:", run_config.ident);
    if (interval)
        len = add(dst, size, len, parse ? " tcp_interval_sec=%.2f" : " TCP %.2f sec:", n);
    else if (stream)
        len = add(dst, size, len, parse ? " tcp_stream=%.0f" : " TCP stream %.0f:", n);
    else if (!parse)
        len = add(dst, size, len, " TCP:");
    // The increase since the base: the previous interval line, or at the
    // end the start of the transfer (with --omit the edge).
    unsigned long long retrans = now.retrans - base.retrans;
    unsigned long long segs = now.segs - base.segs;
    len = add(dst, size, len, parse ? " tcp_retrans=%llu segs=%llu" : " retrans %llu / %llu segs,",
              retrans, segs);
    if (streams < 1) streams = 1;
    len = add(dst, size, len, parse ? " cwnd_bytes=%llu rtt_ms=%.3f rttvar_ms=%.3f" : " cwnd %llu B, rtt %.3f ms, rttvar %.3f ms,",
              static_cast<unsigned long long>(now.cwnd_bytes), now.rtt_us / 1000.0 / streams,
              now.rttvar_us / 1000.0 / streams);
    len = add_opt(dst, size, len, parse, now.has_min_rtt, " min rtt %.3f ms,", " min_rtt_ms=%.3f",
                  now.min_rtt_us / 1000.0);
    len = add_opt(dst, size, len, parse, now.has_pacing, " pacing %.4f Mbps,", " pacing_Mbps=%.4f",
                  static_cast<double>(now.pacing_Bps) / bytes_per_mbps);
    len = add_opt(dst, size, len, parse, now.has_delivery, " delivery %.4f Mbps,", " delivery_Mbps=%.4f",
                  static_cast<double>(now.delivery_Bps) / bytes_per_mbps);
    TcpSummary s = summary_of(now, base, secs, streams);
    len = add_opt(dst, size, len, parse, s.has_shares, " rwnd %.1f%%,", " rwnd_pct=%.1f", s.rwnd_pct);
    len = add_opt(dst, size, len, parse, s.has_shares, " sndbuf %.1f%%,", " sndbuf_pct=%.1f", s.sndbuf_pct);
    len = add_opt(dst, size, len, parse, s.has_shares, " busy %.1f%%,", " busy_pct=%.1f", s.busy_pct);
    len = add_opt(dst, size, len, parse, s.has_shares, " idle %.1f%%", " idle_pct=%.1f", s.idle_pct);
    if (!parse && len > 0 && dst[len - 1] == ',') --len;
    return add(dst, size, len, "\n");
}

int format_tcp_rx(char* dst, int size, const TcpStream& now, int streams, int stream_no)
{
    bool parse = parse_form();
    if (streams < 1) streams = 1;
    int len = add(dst, size, 0, "zarvel-r%s:", run_config.ident);
    if (stream_no > 0)
        len = add(dst, size, len, parse ? " tcp_stream=%d" : " TCP stream %d:", stream_no);
    else if (!parse)
        len = add(dst, size, len, " TCP:");
    return add(dst, size, len, parse ? " tcp_rcv_rtt_ms=%.3f rcv_space=%llu\n" : " rcv rtt %.3f ms, rcv space %llu B\n",
               now.rcv_rtt_us / 1000.0 / streams, static_cast<unsigned long long>(now.rcv_space));
}

bool tcp_info_wanted()
{
    const RunConfig& c = run_config;
    return (c.format & FMT_TCPINFO) && !c.udp && !c.skip_data && !c.host3 && !c.traceroute;
}

void tcp_info_start()
{
    const RunConfig& c = run_config;
    ticking = false;
    have_end = false;
    got_server_line = false;
    if (!tcp_info_wanted()) return;
    read_streams(start_rec);
    tick_base = sum_of(start_rec, c.nstream);
    clock_gettime(CLOCK_MONOTONIC, &tick_from);
    // Interval lines only on a transmitting client: a server's lines reach
    // its client only after the transfer.
    ticking = c.trans && c.interval > 0 && c.clientserver && c.client;
    next_tick = tick_from;
    long ns = static_cast<long>((c.interval - static_cast<long>(c.interval)) * 1e9);
    next_tick.tv_sec += static_cast<long>(c.interval);
    next_tick.tv_nsec += ns;
    if (next_tick.tv_nsec >= 1000000000) {
        next_tick.tv_nsec -= 1000000000;
        ++next_tick.tv_sec;
    }
}

void tcp_info_omit_edge()
{
    if (tcp_info_wanted()) read_streams(start_rec);
}

bool tcp_info_ticks()
{
    // With --workers the main process ticks over all the streams; a
    // worker's own line would cover its streams only, once per worker.
    return ticking && run_config.worker_slot == nullptr;
}

void tcp_info_tick()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < next_tick.tv_sec || (now.tv_sec == next_tick.tv_sec && now.tv_nsec < next_tick.tv_nsec))
        return;
    const RunConfig& c = run_config;
    read_streams(last_rec);
    TcpStream sum = sum_of(last_rec, c.nstream);
    double secs = seconds_between(tick_from, now);
    char line[512];
    format_tcp_tx(line, sizeof line, sum, tick_base, secs, c.nstream, "interval", secs);
    // --omit: marked like the interval reports.
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    timeval wall;
    gettimeofday(&wall, nullptr);
    printf("%s%s\n", line, omit_mark(omitted_report(seconds_between(wall, c.time0))));
    fflush(stdout);
    tick_base = sum;
    tick_from = now;
    // The next tick a whole interval from now: a late tick does not bunch up.
    next_tick = now;
    double iv = c.interval;
    next_tick.tv_sec += static_cast<long>(iv);
    next_tick.tv_nsec += static_cast<long>((iv - static_cast<long>(iv)) * 1e9);
    if (next_tick.tv_nsec >= 1000000000) {
        next_tick.tv_nsec -= 1000000000;
        ++next_tick.tv_sec;
    }
}

void tcp_info_end()
{
    ticking = false;
    if (!tcp_info_wanted()) return;
    read_streams(end_rec);
    have_end = true;
}

void print_tcp_info()
{
    const RunConfig& c = run_config;
    if (!have_end) return;
    TcpStream now = sum_of(end_rec, c.nstream);
    TcpStream base = sum_of(start_rec, c.nstream);
    char line[512];
    if (c.trans) {
        print_tx_line(now, base, c.realt, c.nstream, "", 0);
    } else {
        format_tcp_rx(line, sizeof line, now, c.nstream, 0);
        fputs(line, stdout);
    }
    // Per stream with -v on the side the user sees (a server's collected
    // lines must stay few).
    if (c.brief <= 0 && c.nstream > 1 && (c.client || !c.clientserver)) {
        for (int i = 0; i < c.nstream; ++i) {
            if (c.trans) {
                print_tx_line(end_rec[i], start_rec[i], c.realt, 1, "stream", i + 1);
            } else {
                format_tcp_rx(line, sizeof line, end_rec[i], 1, i + 1);
                fputs(line, stdout);
            }
        }
    }
    fflush(stdout);
}

TcpSummary tcp_transmitter_summary()
{
    const RunConfig& c = run_config;
    if (c.trans) {
        if (!have_end) return {};
        return summary_of(sum_of(end_rec, c.nstream), sum_of(start_rec, c.nstream), c.realt, c.nstream);
    }
    if (!got_server_line) return {};
    return scan_server_line(server_line);
}

bool note_server_tcp_line(const char* line)
{
    if (strncmp(line, "zarvel-", 7) != 0) return false;
    if (strstr(line, "tcp_retrans=") == nullptr && strstr(line, "tcp_rcv_rtt_ms=") == nullptr &&
        strstr(line, ": TCP: ") == nullptr)
        return false;
    snprintf(server_line, sizeof server_line, "%s", line);
    got_server_line = true;
    return true;
}

void print_server_tcp_trailer()
{
    const RunConfig& c = run_config;
    if (!tcp_info_wanted() || !(c.clientserver && c.client)) return;
    if (!got_server_line) {
        notice(stderr, "Info", "server sent no TCP figures");
        return;
    }
    // With -v the collected lines, this one among them, were shown already.
    if (c.brief > 0) {
        json_server_lines(true);
        fputs(server_line, stdout);
        fflush(stdout);
        json_server_lines(false);
    }
}
