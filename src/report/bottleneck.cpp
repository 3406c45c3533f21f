// The bottleneck verdict: the run's own figures (rate, CPU shares, the
// transmitter's TCP figures) put through a fixed rule a reader can check
// against the other lines of the same run.
#include "report/bottleneck.h"

#include <cstdio>

#include "config/messages.h"
#include "config/run_config.h"
#include "report/results.h"
#include "report/tcp_info.h"

namespace {

constexpr double rate_share = 0.99;     // achieved within 1 % of the limit
constexpr int cpu_busy = 90;            // percent of a core
constexpr double limited_pct = 25.0;    // percent of the transfer time
constexpr double retrans_pct = 0.1;     // percent of the segments sent

constexpr const char* verdict_plain =
    "zarvel%s%s: bottleneck: %s (rate %.4f Mbps, limit %.4f Mbps, tx cpu %d%%, rx cpu %d%%, "
    "rwnd %.1f%%, sndbuf %.1f%%, retrans %llu / %llu segs)\n";
constexpr const char* verdict_parse =
    "zarvel%s%s: bottleneck=%s rate_Mbps=%.4f limit_Mbps=%.4f tx_cpu=%d rx_cpu=%d rwnd_pct=%.1f "
    "sndbuf_pct=%.1f tcp_retrans=%llu segs=%llu\n";

}  // namespace

const char* verdict_of(const BottleneckFigures& f)
{
    if (f.rate_limited && f.limit_Mbps > 0 && f.rate_Mbps >= f.limit_Mbps * rate_share) return "rate_limit";
    bool tx_busy = f.tx_cpu >= cpu_busy;
    bool rx_busy = f.rx_cpu >= cpu_busy;
    if (tx_busy && (!rx_busy || f.tx_cpu >= f.rx_cpu)) return "sender_cpu";
    if (rx_busy) return "receiver_cpu";
    if (f.has_shares && f.rwnd_pct >= limited_pct) return "receive_window";
    if (f.has_shares && f.sndbuf_pct >= limited_pct) return "send_buffer";
    if (f.has_tcp && f.segs > 0 && f.retrans * 100.0 > retrans_pct * static_cast<double>(f.segs)) return "loss";
    return "network_path";
}

void print_bottleneck()
{
    const RunConfig& c = run_config;
    if (!tcp_info_wanted() || c.brief > 0) return;
    if (c.clientserver && !c.client) return;  // the client judges the run
    BottleneckFigures f;
    f.rate_limited = c.rate != RATE_UNLIMITED;
    f.limit_Mbps = f.rate_limited ? c.rate / 1000.0 : 0;
    int own = own_cpu_util();
    bool client = c.clientserver && c.client;
    // The rate is the transmitter's own: the side that keeps the limit
    // (the receiver's also counts the first round trip of the path).
    if (client && !c.trans) {
        f.rate_Mbps = c.srvr_Mbps;
        f.rx_cpu = own;
        f.tx_cpu = c.srvr_cpu_util;
    } else {
        f.rate_Mbps = static_cast<double>(c.nbytes) / c.realt / 125000;
        (c.trans ? f.tx_cpu : f.rx_cpu) = own;
        if (client) f.rx_cpu = c.srvr_cpu_util;
    }
    TcpSummary t = tcp_transmitter_summary();
    f.has_tcp = t.valid;
    f.has_shares = t.has_shares;
    f.rwnd_pct = t.rwnd_pct;
    f.sndbuf_pct = t.sndbuf_pct;
    f.retrans = t.retrans;
    f.segs = t.segs;
    printf(parse_form() ? verdict_parse : verdict_plain, role_tag(), c.ident, verdict_of(f), f.rate_Mbps,
           f.limit_Mbps, f.tx_cpu, f.rx_cpu, f.rwnd_pct, f.sndbuf_pct, f.retrans, f.segs);
    fflush(stdout);
}
