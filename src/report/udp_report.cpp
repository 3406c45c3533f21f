// -fudpstats lines. The interval line follows the interval report of a UDP
// receiver; a server sends it on the control connection, where the client
// shows it as an interval report (it never begins with "zarvel-r", so brief
// mode keeps it). The final line comes after every other result line of a
// side, so a server's result and stats lines are in the client's collection
// before it, and it holds none of the words the client scans for there
// ("real" with "seconds", "sys", "KB/cpu", "Warning", "Error", "Debug").
// Writes run_config.udp_reported (interval line), srvr_udp, got_srvr_udp,
// srvr_sent (server lines).
#include "report/udp_report.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/json_line.h"
#include "config/messages.h"
#include "report/omit.h"
#include "report/udp_stats.h"
#include "report/safe_format.h"

namespace {

constexpr char interval_plain[] =
    "UDP: %7lld rcvd %5lld lost %5lld reord %5lld dup %5lld late %6.2f %%lost";
constexpr char interval_parse[] =
    "udp_rcvd=%lld udp_lost=%lld udp_reord=%lld udp_dup=%lld udp_late=%lld udp_loss=%.5f";
constexpr char interval_jitter_plain[] = " %8.3f ms jitter";
constexpr char interval_jitter_parse[] = " udp_jitter_ms=%.3f";

constexpr char final_plain[] = " UDP: %llu rcvd %llu lost %llu reord %llu dup %llu late";
constexpr char final_parse[] =
    " udp_rcvd=%llu udp_lost=%llu udp_reord=%llu udp_dup=%llu udp_late=%llu";
constexpr char final_loss_small_plain[] = " %.5f%% lost";
constexpr char final_loss_plain[] = " %.2f%% lost";
constexpr char final_loss_parse[] = " udp_loss=%.5f";
constexpr char final_delay_plain[] = ", %.3f ms jitter, %.3f / %.3f / %.3f ms p50/p99/max delay";
constexpr char final_delay_parse[] =
    " udp_jitter_ms=%.3f udp_delay_p50_ms=%.3f udp_delay_p99_ms=%.3f udp_delay_max_ms=%.3f";
constexpr char sent_plain[] = " UDP: %llu sent\n";
constexpr char sent_parse[] = " udp_sent=%llu\n";

constexpr char scan_plain[] =
    "zarvel-%*c: UDP: %llu rcvd %llu lost %llu reord %llu dup %llu late %lf%% lost, %lf ms "
    "jitter, %lf / %lf / %lf ms p50/p99/max delay";
constexpr char scan_parse[] =
    "zarvel-%*c: udp_rcvd=%llu udp_lost=%llu udp_reord=%llu udp_dup=%llu udp_late=%llu "
    "udp_loss=%lf udp_jitter_ms=%lf udp_delay_p50_ms=%lf udp_delay_p99_ms=%lf "
    "udp_delay_max_ms=%lf";
constexpr char scan_sent_plain[] = "zarvel-%*c: UDP: %llu sent";
constexpr char scan_sent_parse[] = "zarvel-%*c: udp_sent=%llu";

uint64_t load_whole(const uint64_t& v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

UdpCounts load_counts(const UdpCounts& t)
{
    return UdpCounts{load_whole(t.received), load_whole(t.lost),     load_whole(t.out_of_order),
                     load_whole(t.duplicates), load_whole(t.late), load_whole(t.missing)};
}

double loss_percent(uint64_t lost, uint64_t received)
{
    uint64_t all = lost + received;
    return all != 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(all) : 0.0;
}

}  // namespace

void build_udp_report(SafeLine& line)
{
    RunConfig& c = run_config;
    bool parse = c.format & FMT_PARSE;
    UdpCounts now = load_counts(c.udp_total);
    const UdpCounts& was = c.udp_reported;
    // Every field only grows, so each difference is the interval's own.
    auto since = [](uint64_t a, uint64_t b) { return static_cast<long long>(a - b); };
    long long rcvd = since(now.received, was.received);
    long long lost = since(now.lost, was.lost);
    if (c.ident[0] != '\0') safe_append(line, "%s: ", c.ident + 1);
    safe_append(line, parse ? interval_parse : interval_plain, rcvd, lost,
                since(now.out_of_order, was.out_of_order), since(now.duplicates, was.duplicates),
                since(now.late, was.late),
                loss_percent(static_cast<uint64_t>(lost), static_cast<uint64_t>(rcvd)));
    if (c.udp_stamps)
        safe_append(line, parse ? interval_jitter_parse : interval_jitter_plain, c.jitter_ns / 1e6);
    else if (json_output())
        safe_append(line, " udp_jitter_ms=nan");  // null: no send times
    append_omit_mark(line, omitted_report(c.realt));
    safe_append(line, "\n");
    c.udp_reported = now;
}

bool scan_server_udp_line(const char* line)
{
    RunConfig& c = run_config;
    // A -fjson client asks old servers for the plain form.
    bool parse = json_output() ? (c.srvr_format & FMT_PARSE) != 0 : parse_form();
    unsigned long long v[5] = {};
    double loss = 0;
    double d[4] = {};
    int n = sscanf(line, parse ? scan_parse : scan_plain, &v[0], &v[1], &v[2], &v[3], &v[4], &loss,
                   &d[0], &d[1], &d[2], &d[3]);
    if (n >= 5) {
        c.srvr_udp = UdpSummary{v[0], v[1], v[2], v[3], v[4], n == 10, d[0], d[1], d[2], d[3]};
        c.got_srvr_udp = 1;
        return true;
    }
    unsigned long long sent = 0;
    if (sscanf(line, parse ? scan_sent_parse : scan_sent_plain, &sent) == 1) {
        c.srvr_sent = sent;
        return true;
    }
    return false;
}

void print_udp_summary(const UdpSummary& s)
{
    const RunConfig& c = run_config;
    bool parse = parse_form();
    printf("zarvel-r%s:", c.ident);
    printf(parse ? final_parse : final_plain, static_cast<unsigned long long>(s.received),
           static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.out_of_order),
           static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.late));
    double loss = loss_percent(s.lost, s.received);
    if (parse)
        printf(final_loss_parse, loss);
    else
        printf(loss != 0 && loss < 0.1 ? final_loss_small_plain : final_loss_plain, loss);
    if (s.timed)
        printf(parse ? final_delay_parse : final_delay_plain, s.jitter_ms, s.p50_ms, s.p99_ms,
               s.max_ms);
    else if (json_output())
        printf(final_delay_parse, NAN, NAN, NAN, NAN);  // null: no send times
    printf("\n");
}

void print_udp_figures()
{
    const RunConfig& c = run_config;
    if (!c.udp || !c.udpstats || !c.sinkmode) return;
    bool client = c.clientserver && c.client;
    uint64_t buflen = static_cast<uint64_t>(c.buflen);
    if (c.trans) {
        if (!client) {
            // A server: the client takes the exact count from this line.
            if (c.clientserver) {
                print_prefix(stdout);
                printf(parse_form() ? sent_parse : sent_plain,
                       static_cast<unsigned long long>(c.nbytes / buflen));
            }
            return;
        }
        if (!c.got_srvr_udp) {
            fflush(stdout);
            notice(stderr, "Info", "the server gave no UDP figures (-fudpstats)");
            return;
        }
        UdpSummary s = c.srvr_udp;
        uint64_t sent = omit_datagrams_sent(c.nbytes / buflen);
        s.lost = sent > s.received ? sent - s.received : 0;
        print_udp_summary(s);
        return;
    }
    if (c.udp_counts < 0) {
        fflush(stdout);
        notice(stderr, "Info",
               "the datagrams carried no counts: no UDP figures (an older server sends them only with -i)");
        return;
    }
    uint64_t sent = 0;
    if (client) {
        // The server's own count, else its megabytes as the brief line takes them.
        sent = c.srvr_sent;
        if (sent == 0 && c.srvr_MB > 0)
            sent = static_cast<uint64_t>(c.srvr_MB * 1048576.0 / static_cast<double>(buflen) + 0.5);
        sent = omit_datagrams_sent(sent);
    }
    print_udp_summary(udp_stats_summary(sent));
}
