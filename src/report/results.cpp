// Final results: the final times, this side's megabytes and CPU share, the
// verbose lines, the brief line of every role, and the UDP drop and loss
// figures (shared with the client's reading of the server's lines).
// Writes run_config.realt and run_config.cput (floors, end-marker correction).
#include "report/results.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "report/clocks.h"
#include "report/gap_histogram.h"
#include "report/interval.h"
#include "report/omit.h"
#include "report/udp_report.h"

namespace {

constexpr double bytes_per_mb = 1024.0 * 1024.0;
constexpr double min_time = 0.000001;

constexpr const char* result_plain = " %.4f MB in %.2f real seconds = %.2f KB/sec = %.4f Mbps\n";
constexpr const char* result_parse =
    " megabytes=%.4f real_seconds=%.2f rate_KBps=%.2f rate_Mbps=%.4f\n";
constexpr const char* cpu_plain = " %.4f MB in %.2f CPU seconds = %.2f KB/cpu sec\n";
constexpr const char* cpu_parse = " megabytes=%.4f cpu_seconds=%.2f KB_per_cpu_second=%.2f\n";
constexpr const char* io_plain = " %d I/O calls, msec/call = %.2f, calls/sec = %.2f\n";
constexpr const char* io_parse = " io_calls=%d msec_per_call=%.2f calls_per_sec=%.2f\n";
constexpr const char* gaps_plain = " %llu gaps: p50 = %.1f usec, p99 = %.1f usec, target = %.1f usec\n";
constexpr const char* gaps_parse =
    " gaps=%llu gap_p50_usec=%.1f gap_p99_usec=%.1f gap_target_usec=%.1f\n";
// How the data moved when an option of data/batch.h asked for another way.
constexpr const char* batch_plain = " udp batch = %d datagram%s per call (%s)\n";
constexpr const char* batch_parse = " udp_batch=%d batch_method=%s\n";
constexpr const char* tcp_path_plain = " tcp %s = %s\n";
constexpr const char* tcp_path_parse = " tcp_%s=%s\n";
constexpr const char* stats_plain = " %s\n";
constexpr const char* stats_parse = " stats=cpu %s\n";

constexpr const char* brief_plain = "%10.4f MB / %6.2f sec = %9.4f Mbps %d %%TX %d %%RX";
constexpr const char* brief_parse =
    "megabytes=%.4f real_seconds=%.2f rate_Mbps=%.4f tx_cpu=%d rx_cpu=%d";
constexpr const char* xmit_plain = " Trans: %.4f MB";
constexpr const char* xmit_parse = " tx_megabytes=%.4f";
constexpr const char* classic_brief = "%10.4f MB / %6.2f sec = %9.4f Mbps %d %%%s\n";
constexpr const char* classic_brief_json = "megabytes=%.4f real_seconds=%.2f rate_Mbps=%.4f %s_cpu=%d\n";

constexpr const char* drops_plain = " %lld / %lld drop/pkt";
constexpr const char* drops_parse = " drop=%lld pkt=%lld";
constexpr const char* loss_brief_small = " %.5f %%loss";
constexpr const char* loss_brief = " %.2f %%loss";
constexpr const char* loss_verbose_small = " %.5f%% data loss";
constexpr const char* loss_verbose = " %.2f%% data loss";
constexpr const char* loss_parse = " data_loss=%.5f";

// Packet counts from megabytes that may come from the peer's text: NaN and
// values beyond the integer range are pinned instead of converted blindly.
long long to_count(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<long long>(v);
}

void print_drops(FILE* out, double t, double r)
{
    char text[96];
    format_drops(text, sizeof text, t, r);
    fputs(text, out);
}

void print_loss(FILE* out, double t, double r, bool brief_form)
{
    char text[400];
    format_loss(text, sizeof text, t, r, brief_form);
    fputs(text, out);
}

// The way of --udp-batch, --zerocopy and --skip-rx-copy, on the side where
// each applies: the method, or why a batch fell back to one datagram.
void print_data_path(bool parse)
{
    const RunConfig& c = run_config;
    if (c.udp && c.udp_batch > 1) {
        const char* plain_method = c.batch_why ? c.batch_why : "one by one";
        const char* parse_method = "none";
        if (c.batch_method == BATCH_GSO) {
            plain_method = c.trans ? "UDP_SEGMENT" : "UDP_GRO";
            parse_method = c.trans ? "gso" : "gro";
        } else if (c.batch_method == BATCH_MMSG) {
            plain_method = c.trans ? "sendmmsg" : "recvmmsg";
            parse_method = plain_method;
        }
        print_prefix(stdout);
        if (parse)
            printf(batch_parse, c.batch_n, parse_method);
        else
            printf(batch_plain, c.batch_n, c.batch_n == 1 ? "" : "s", plain_method);
    }
    if (c.udp || !c.sinkmode) return;
    if (c.trans && c.zerocopy) {
        print_prefix(stdout);
        printf(parse ? tcp_path_parse : tcp_path_plain, "send", "sendfile");
    }
    if (!c.trans && c.skip_rx_copy) {
        print_prefix(stdout);
        printf(parse ? tcp_path_parse : tcp_path_plain, "receive", parse ? "trunc" : "MSG_TRUNC");
    }
}

void print_verbose()
{
    const RunConfig& c = run_config;
    bool parse = parse_form();
    double mb = static_cast<double>(c.nbytes) / bytes_per_mb;
    double bytes = static_cast<double>(c.nbytes);
    double realt = c.realt;

    // Before the result line: a client reads it first, so the drop and loss
    // line it adds to the result of a UDP server can use it.
    print_omit_line();
    print_prefix(stdout);
    printf(parse ? result_parse : result_plain, mb, realt, bytes / realt / 1024,
           bytes / realt / 125000);

    if (c.clientserver && c.client && c.udp && !c.trans) {
        print_prefix(stdout);
        double r = own_mb();
        double t = c.srvr_MB;
        omit_loss_figures(&t, &r);
        print_drops(stdout, t, r);
        print_loss(stdout, t, r, false);
        printf("\n");
    }

    if (c.verbose) {
        print_prefix(stdout);
        printf(parse ? cpu_parse : cpu_plain, mb, c.cput, bytes / c.cput / 1024);
    }

    // No calls: report 0 instead of an infinite time per call.
    double msec_per_call = c.numCalls != 0 ? realt * 1024 / c.numCalls : 0.0;
    print_prefix(stdout);
    printf(parse ? io_parse : io_plain, c.numCalls, msec_per_call, c.numCalls / realt);

    // Sleep pacing shows how evenly it released the buffers. The words
    // "sys" and "real" stay out: a client scans the server's lines for them.
    if (c.trans && c.pacing_sleep && c.rate != RATE_UNLIMITED) {
        PacedGaps g = paced_gaps();
        // A batch is released at once: its gap is batch_n slots.
        double target = seconds_at_rate(static_cast<double>(c.buflen) * c.batch_n, c.rate);
        print_prefix(stdout);
        printf(parse ? gaps_parse : gaps_plain, static_cast<unsigned long long>(g.count),
               g.p50 * 1e6, g.p99 * 1e6, target * 1e6);
    }

    print_data_path(parse);

    print_prefix(stdout);
    printf(parse ? stats_parse : stats_plain, c.stats);
}

void print_client_brief(int cpu_util)
{
    const RunConfig& c = run_config;
    bool parse = parse_form();
    if (c.brief < 0 || c.interval != 0) printf("\n");
    print_ident_label(stdout);

    double mine = own_mb();
    double tx_mb, rx_mb;
    if (c.trans) {
        printf(parse ? brief_parse : brief_plain, c.srvr_MB, c.srvr_realt, c.srvr_Mbps, cpu_util,
               c.srvr_cpu_util);
        tx_mb = mine;
        rx_mb = c.srvr_MB;
    } else {
        double realt = c.realt;
        printf(parse ? brief_parse : brief_plain, mine, realt,
               static_cast<double>(c.nbytes) / realt / 125000, c.srvr_cpu_util, cpu_util);
        tx_mb = c.srvr_MB;
        rx_mb = mine;
    }
    if (c.udp) {
        omit_loss_figures(&tx_mb, &rx_mb);
        if (!(c.format & FMT_NODROPS)) print_drops(stdout, tx_mb, rx_mb);
        if (!(c.format & FMT_NOPERCENTLOSS)) print_loss(stdout, tx_mb, rx_mb, true);
        if (c.format & FMT_XMITSTATS) printf(parse ? xmit_parse : xmit_plain, tx_mb);
    }
    printf("\n");
}

void print_classic_brief(int cpu_util)
{
    const RunConfig& c = run_config;
    if (c.brief < 0) printf("\n");
    print_ident_label(stdout);
    double realt = c.realt;
    double mbps = static_cast<double>(c.nbytes) / realt / 125000;
    // This line has no key=value form of its own; a JSON object needs one.
    if (json_output())
        printf(classic_brief_json, own_mb(), realt, mbps, c.trans ? "tx" : "rx", cpu_util);
    else
        printf(classic_brief, own_mb(), realt, mbps, cpu_util, c.trans ? "TX" : "RX");
}

}  // namespace

void finish_times()
{
    RunConfig& c = run_config;
    if (c.cput <= 0) c.cput = min_time;
    if (c.realt <= 0) c.realt = min_time;
    if (c.udp && !c.trans) {
        // The loop waited for the end markers after the data had ended.
        if (c.got_eod0)
            c.realt = c.realt - c.eod_gap;
        else
            c.realt = c.realt - c.eod_number * 0.5;
        // An early or forged marker must not leave a zero or negative time.
        if (!(c.realt > 0)) c.realt = min_time;
    }
}

double printed_mb(uint64_t bytes)
{
    char text[64];
    snprintf(text, sizeof text, "%.4f", static_cast<double>(bytes) / bytes_per_mb);
    double mb = 0;
    sscanf(text, "%lf", &mb);
    return mb;
}

double own_mb()
{
    return printed_mb(run_config.nbytes);
}

long long datagrams_of_mb(double mb)
{
    // Scaled to bytes first and divided by buflen last: a precomputed
    // bytes_per_mb / buflen adds a rounding that can move the +0.5 truncation
    // by one packet.
    return to_count(mb * bytes_per_mb / run_config.buflen + 0.5);
}

int own_cpu_util()
{
    int util = 0;
    scan_cpu_share(run_config.stats, parse_form(), &util);
    return util;
}

void print_results()
{
    const RunConfig& c = run_config;
    if (c.brief <= 0) print_verbose();
    int cpu_util = own_cpu_util();
    if (c.brief != 0) {
        if (c.clientserver && c.client)
            print_client_brief(cpu_util);
        else if (!c.clientserver)
            print_classic_brief(cpu_util);
    }
    print_udp_figures();
    fflush(stdout);
}

void report_silent_server()
{
    const RunConfig& c = run_config;
    print_prefix(stderr);
    fprintf(stderr, " no data from server for %.2f seconds, the test ends with what was received\n",
            silent_server_limit());
    fflush(stderr);
    if (c.brief <= 0) print_verbose();
    if (c.brief != 0) print_classic_brief(own_cpu_util());
    fflush(stdout);
    exit(1);
}

int format_drops(char* dst, size_t size, double t, double r)
{
    long long pkt = datagrams_of_mb(t);
    if (pkt < 0) pkt = 0;  // the packet count is unsigned
    long long drop = datagrams_of_mb(t - r);
    return snprintf(dst, size, parse_form() ? drops_parse : drops_plain, drop, pkt);
}

int format_loss(char* dst, size_t size, double t, double r, bool brief_form)
{
    double loss = t == 0 ? 0.0 : 1 - r / t;
    // Below a tenth of a percent (negative values included) five decimals.
    bool small = loss != 0 && loss < 0.001;
    return snprintf(dst, size,
                    parse_form()  ? loss_parse
                    : brief_form ? (small ? loss_brief_small : loss_brief)
                                 : (small ? loss_verbose_small : loss_verbose),
                    loss * 100);
}
