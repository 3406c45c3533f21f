// Header lines that describe a test before data flows: buffer length, count,
// streams, port, protocol, destination and limits of a transmitter; the same
// basics, the type of service and the report interval of a receiver.
// Reads run_config only.
#include "report/header.h"

#include <arpa/inet.h>

#include <cstdio>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"

namespace {

constexpr const char* desc_plain = " buflen=%d, ";
constexpr const char* desc_parse = " buflen=%d ";
constexpr const char* nbuf_plain = "nbuf=%llu, ";
constexpr const char* nbuf_parse = "nbuf=%llu ";
constexpr const char* tx_dest_plain = "nstream=%d, port=%d %s -> %s";
constexpr const char* tx_dest_parse = "nstream=%d port=%d mode=%s host=%s";
constexpr const char* ttl_plain = " ttl=%d";
constexpr const char* ttl_parse = " multicast_ttl=%d";
constexpr const char* time_limit_plain = " time limit = %.2f second%s\n";
constexpr const char* time_limit_parse = " time_limit=%.2f\n";
constexpr const char* rate_plain = " rate limit = %.3f Mbps (%s)";
constexpr const char* rate_parse = " rate_limit=%.3f rate_unit=Mbps rate_mode=%s";
constexpr const char* pps_plain = ", %llu pps";
constexpr const char* pps_parse = " pps_rate=%llu";
constexpr const char* tos_tx_plain = " tos = 0x%X";
constexpr const char* tos_tx_parse = " tos=0x%X";

constexpr const char* workers_plain = " workers=%d (client asked %d)\n";
constexpr const char* workers_parse = " workers=%d asked_workers=%d\n";
constexpr const char* rx_mode_plain = "nstream=%d, port=%d %s\n";
constexpr const char* rx_mode_parse = "nstream=%d port=%d mode=%s\n";
constexpr const char* tos_rx_plain = " tos = 0x%X\n";
constexpr const char* tos_rx_parse = " tos=0x%X\n";
constexpr const char* interval_plain = " interval reporting every %.2f second%s\n";
constexpr const char* interval_parse = " reporting_interval=%.2f\n";

constexpr const char* tuning_cc_plain = " congestion = %s";
constexpr const char* tuning_cc_parse = " congestion=%s";
constexpr const char* tuning_fq_plain = "%s fq rate = %.3f Mbps";
constexpr const char* tuning_fq_parse = " fq_rate=%.3f";

// "" for exactly one, "s" otherwise (the value itself prints with decimals).
const char* plural(double value)
{
    return value == 1.0 ? "" : "s";
}

void print_transmitter(bool parse)
{
    const RunConfig& c = run_config;
    const char* mode = c.udp ? "udp" : "tcp";
    // A multicast transmitter sends to the group its stream 1 points at.
    char group[INET_ADDRSTRLEN] = "";
    const char* dest = c.host ? c.host : "";
    if (c.multicast && inet_ntop(AF_INET, &c.sinhim[1].sin_addr, group, sizeof group)) dest = group;

    print_prefix(stdout);
    printf(parse ? desc_parse : desc_plain, c.buflen);
    if (c.nbuf != NBUF_UNLIMITED)
        printf(parse ? nbuf_parse : nbuf_plain, static_cast<unsigned long long>(c.nbuf));
    printf(parse ? tx_dest_parse : tx_dest_plain, c.nstream, c.port, mode, dest);
    if (c.multicast) printf(parse ? ttl_parse : ttl_plain, c.multicast);
    printf("\n");

    if (c.timeout != 0) {
        print_prefix(stdout);
        if (parse)
            printf(time_limit_parse, c.timeout);
        else
            printf(time_limit_plain, c.timeout, plural(c.timeout));
    }

    bool rate_limited = c.rate != RATE_UNLIMITED;
    if (rate_limited || c.tos != 0) {
        print_prefix(stdout);
        if (rate_limited) {
            printf(parse ? rate_parse : rate_plain, c.rate / 1000.0,
                   c.irate ? "instantaneous" : "aggregate");
            if (c.udp && c.buflen > 0) {
                // Datagrams per second the limit allows.
                unsigned long long pps = static_cast<uint64_t>(c.rate) * 1000 / 8 /
                                         static_cast<uint64_t>(c.buflen);
                printf(parse ? pps_parse : pps_plain, pps);
            }
            if (c.tos != 0 && !parse) printf(",");
        }
        if (c.tos != 0) printf(parse ? tos_tx_parse : tos_tx_plain, static_cast<unsigned>(c.tos));
        printf("\n");
    }
}

void print_receiver(bool parse)
{
    const RunConfig& c = run_config;
    print_prefix(stdout);
    printf(parse ? desc_parse : desc_plain, c.buflen);
    if (c.nbuf != NBUF_UNLIMITED)
        printf(parse ? nbuf_parse : nbuf_plain, static_cast<unsigned long long>(c.nbuf));
    printf(parse ? rx_mode_parse : rx_mode_plain, c.nstream, c.port, c.udp ? "udp" : "tcp");
    if (c.tos != 0) {
        print_prefix(stdout);
        printf(parse ? tos_rx_parse : tos_rx_plain, static_cast<unsigned>(c.tos));
    }
    if (c.interval != 0) {
        print_prefix(stdout);
        if (parse)
            printf(interval_parse, c.interval);
        else
            printf(interval_plain, c.interval, plural(c.interval));
    }
}

// --congestion and --fq-rate: the congestion control read back from the
// socket; the pacing rate read back on a transmitter, the one asked for on a
// receiver (the transmitter paces).
void print_tuning(bool parse)
{
    const RunConfig& c = run_config;
    bool cc = c.congestion[0] != '\0' && !c.udp;
    if (!cc && c.fq_rate == 0) return;
    print_prefix(stdout);
    if (cc) printf(parse ? tuning_cc_parse : tuning_cc_plain, c.congestion_used);
    if (c.fq_rate != 0) {
        uint64_t bytes = c.trans ? c.fq_rate_used : bytes_per_second(c.fq_rate);
        double mbps = static_cast<double>(bytes) * 8 / 1e6;
        if (parse)
            printf(tuning_fq_parse, mbps);
        else
            printf(tuning_fq_plain, cc ? "," : "", mbps);
    }
    printf("\n");
}

// A server whose client asked for worker processes says how many it runs.
void print_workers(bool parse)
{
    const RunConfig& c = run_config;
    if (!c.clientserver || c.client || c.asked_workers <= 1) return;
    print_prefix(stdout);
    printf(parse ? workers_parse : workers_plain, c.workers, c.asked_workers);
}

}  // namespace

void print_header()
{
    if (run_config.brief >= 1) return;
    bool parse = parse_form();
    if (run_config.trans)
        print_transmitter(parse);
    else
        print_receiver(parse);
    print_workers(parse);
    print_tuning(parse);
    // On a server these lines travel over the control connection.
    fflush(stdout);
}
