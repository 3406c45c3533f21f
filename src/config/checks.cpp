// The checks after the command line, in their fixed order: argument count,
// third party host, defaults that depend on other options, host arguments
// resolved per stream, ports, cross-option checks. Then, after the server's
// preparation (server/prepare.cpp), the settings derived from them: client
// mode, the options that need a control connection, unit conversions.
// Writes host, host3, stream_addrs, af, domain, port, ctlport, timeout,
// itimer, nbuf, srvrwin, udp, buflen, nstream, rate, interval, frominet and
// the client addresses (checks); start_idx, client, clientserver, nstream,
// interval, buflen, nbuf, rate, udplossinfo and ivers (derived settings).
#include "config/checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/options.h"
#include "config/run_config.h"

namespace {

constexpr char kHost3TooLong[] = "3rd party host '%s' too long\n";
constexpr char kBadHost3[] = "invalid 3rd party host '%s'\n";
constexpr char kTrailingSlash[] = "bad hostname or address: trailing '/' not allowed: %s\n";
constexpr char kNoMultiReceive[] = "multiple control/data paths not supported for receive\n";
constexpr char kNoMultiFlipped[] =
    "multiple control/data paths not supported for flipped transmit\n";
constexpr char kTooManyPaths[] = "bad hostname or address: too many data paths for nstream=%d: %s\n";
constexpr char kBadHost[] = "bad hostname or address: %s: %s\n";
constexpr char kNoMulticast6[] = "multicast not yet supported for IPv6\n";
constexpr char kBadPortRange[] = "invalid port/nstream = %d/%d\n";
constexpr char kPortOverlap[] = "ctlport = %d overlaps port/nstream = %d/%d\n";
constexpr char kIgnoreInterval[] =
    "ignoring interval=%f which is greater than or equal timeout=%f\n";
constexpr char kServerReceiveOnly[] = "server mode only allowed for receiver\n";
constexpr char kBatchIrate[] = "--udp-batch cannot be used with an instantaneous rate limit (-Ri)\n";
constexpr char kZerocopyStdin[] = "--zerocopy cannot be used with -s (standard input is the data)\n";
constexpr char kSkipCopyStdout[] = "--skip-rx-copy cannot be used with -s (the data go to standard output)\n";
constexpr char kIntervalNeedsServer[] = "interval option only supported for client/server mode\n";
constexpr char kFlipNeedsServer[] = "flip option only supported for client/server mode\n";
constexpr char kFlipNoUdp[] = "flip option not supported for UDP\n";
constexpr char kTracerouteNeedsServer[] =
    "traceroute option only supported for client/server mode\n";
constexpr char kThirdPartyNeedsServer[] = "3rd party zarvel only supported for client/server mode\n";
constexpr char kWorkersNoUdp[] =
    "--workers is for TCP only: UDP streams run in one process (--udp-batch raises UDP rates)\n";
constexpr char kWorkersNoStdio[] =
    "--workers cannot split standard input or output (-s) between processes\n";
constexpr char kWorkersAboveStreams[] = "--workers %d is more than the %d data streams\n";
constexpr char kUdpBuflenSmall[] = "UDP buflen = %d < 5, set to 5\n";
constexpr char kUdpBuflenLarge[] = "UDP buflen = %d > MAXUDPBUFLEN, set to %d\n";
constexpr char kNoLossInfo[] = "Unable to print interval loss information if UDP buflen < 32\n";

void check_host3(const char* h)
{
    switch (host3_verdict(h)) {
    case Host3::ok: return;
    case Host3::too_long: cmdline_error(kHost3TooLong, h);
    case Host3::bad_char: cmdline_error(kBadHost3, h);
    // Only "--" can put one on the command line; the server refuses it.
    case Host3::leading_dash: return;
    }
}

// Resolves one name into stream_addrs[i]. The first name may be of either
// family (unless -4/-6), and so may the same name again (its addresses of
// both families are tried in turn, the data streams then take the family
// the control connection got); other names are asked for the family
// already found, so a list mixing IPv4 and IPv6 fails with the resolver's
// own text. first holds the first name resolved ("" before it).
void resolve_into(int i, const std::string& name, const char* arg, std::string& first)
{
    RunConfig& c = run_config;
    addrinfo hints{};
    bool other_name = !first.empty() && name != first;
    hints.ai_family = (c.explicitaf || other_name) ? c.af : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) cmdline_error(kBadHost, gai_strerror(rc), arg);
    c.stream_addrs[i] = res;
    if (first.empty() || other_name) c.af = c.domain = res->ai_family;
    if (first.empty()) first = name;
}

// The port of the first service found in the database for "tcp", or fallback.
uint16_t service_port(const char* first, const char* second, uint16_t fallback)
{
    const servent* s = getservbyname(first, "tcp");
    if (!s && second) s = getservbyname(second, "tcp");
    if (!s) return fallback;
    return ntohs(static_cast<uint16_t>(s->s_port));
}

// Shortest report period: a smaller one (a client may ask for microseconds)
// would be a storm of signals on the receiver.
constexpr double kMinInterval = 0.001;

// --udp-batch, --zerocopy and --skip-rx-copy on a client or classic side: a
// server applies its own to each test where they fit.
void check_data_path_options()
{
    const RunConfig& c = run_config;
    if (c.clientserver && !c.client) return;
    if (c.udp_batch > 1 && c.udp && c.trans && c.irate) cmdline_error("%s", kBatchIrate);
    if (c.zerocopy && !c.sinkmode) cmdline_error("%s", kZerocopyStdin);
    if (c.skip_rx_copy && !c.sinkmode) cmdline_error("%s", kSkipCopyStdout);
    if (c.udp_batch > 1 && !c.udp) notice(stderr, "Warning", "--udp-batch applies to UDP only: ignored");
    if ((c.zerocopy || c.skip_rx_copy) && c.udp)
        notice(stderr, "Warning", "--zerocopy and --skip-rx-copy apply to TCP only: ignored");
}

// Options that need a control connection.
void check_client_server_only()
{
    RunConfig& c = run_config;
    if (c.interval != 0 && !c.clientserver) cmdline_error("%s", kIntervalNeedsServer);
    if (c.reverse) {
        if (!c.clientserver) cmdline_error("%s", kFlipNeedsServer);
        if (c.udp) cmdline_error("%s", kFlipNoUdp);
    }
    if (c.traceroute) {
        c.nstream = 1;
        if (!c.clientserver) cmdline_error("%s", kTracerouteNeedsServer);
    }
    if (c.host3 && !c.clientserver) cmdline_error("%s", kThirdPartyNeedsServer);
}

// Worker processes: TCP pattern streams only, never more than the streams.
// A server takes the count from its client instead.
void check_workers()
{
    RunConfig& c = run_config;
    if (c.workers <= 1 || (c.clientserver && !c.client)) return;
    if (c.traceroute) {  // a route trace moves no data
        c.workers = 1;
        return;
    }
    if (c.udp) cmdline_error("%s", kWorkersNoUdp);
    if (!c.sinkmode) cmdline_error("%s", kWorkersNoStdio);
    if (c.workers > c.nstream) cmdline_error(kWorkersAboveStreams, c.workers, c.nstream);
}

void clamp_udp_buflen()
{
    RunConfig& c = run_config;
    if (!c.udp) return;
    if (c.buflen < MINUDPBUFLEN) {
        fprintf(stderr, kUdpBuflenSmall, c.buflen);
        fflush(stderr);
        c.buflen = MINUDPBUFLEN;
    }
    if (c.buflen > MAXUDPBUFLEN) {
        fprintf(stderr, kUdpBuflenLarge, c.buflen, MAXUDPBUFLEN);
        fflush(stderr);
        c.buflen = MAXUDPBUFLEN;
    }
}

}  // namespace

bool host3_char(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == ':' || ch == '/';
}

Host3 host3_verdict(const char* h)
{
    if (std::strlen(h) > 80) return Host3::too_long;
    for (const char* p = h; *p; ++p)
        if (!host3_char(*p)) return Host3::bad_char;
    if (h[0] == '-') return Host3::leading_dash;
    return Host3::ok;
}

bool raise_interval()
{
    RunConfig& c = run_config;
    if (c.interval > 0 && c.interval < kMinInterval) {
        c.interval = kMinInterval;
        return true;
    }
    return false;
}

void resolve_host_argument(char* arg)
{
    RunConfig& c = run_config;
    c.stream_idx = 0;
    c.stream_addrs[0] = nullptr;
    c.host = arg;

    size_t len = std::strlen(arg);
    if (len > 0 && arg[len - 1] == '/') cmdline_error(kTrailingSlash, arg);
    char* first_slash = std::strchr(arg, '/');
    if (first_slash) {
        if (!c.trans && !c.reverse) cmdline_error("%s", kNoMultiReceive);
        if (c.trans && c.reverse) cmdline_error("%s", kNoMultiFlipped);
    }

    int start = 0;
    const char* cur = arg;
    if (arg[0] == '/') {
        c.host = arg + 1;
        start = 1;
        cur = c.host;
    } else if (first_slash) {
        c.host = first_slash + 1;
    }

    std::string first;
    for (int i = start; i <= c.nstream; ++i) {
        const char* slash = std::strchr(cur, '/');
        if (slash && i == c.nstream) cmdline_error(kTooManyPaths, c.nstream, arg);
        std::string name = slash ? std::string(cur, slash) : std::string(cur);
        resolve_into(i, name, arg, first);
        // The data addresses are used in turn until every stream has one.
        cur = slash ? slash + 1 : c.host;
    }
    if (start == 1) {
        const char* h = c.host;
        const char* slash = std::strchr(h, '/');
        std::string name = slash ? std::string(h, slash) : std::string(h);
        resolve_into(0, name, arg, first);
    }
}

void default_ports()
{
    RunConfig& c = run_config;
    if (c.port != 0 && c.ctlport != 0) return;
    if (c.af != AF_INET && c.af != AF_INET6) err("unsupported AF");
    bool v6 = c.af == AF_INET6;
    if (c.port == 0)
        c.port = v6 ? service_port("zarvel6-data", "zarvel-data", 5001)
                    : service_port("zarvel-data", nullptr, 5001);
    if (c.ctlport == 0)
        c.ctlport = v6 ? service_port("zarvel6", "zarvel", 5000) : service_port("zarvel", nullptr, 5000);
}

void convert_units()
{
    RunConfig& c = run_config;
    bool passes_on = c.host3 || c.traceroute;
    if (c.nbuf_bytes && !passes_on) c.nbuf = c.nbuf / static_cast<uint64_t>(c.buflen);
    if (c.rate != RATE_UNLIMITED && c.rate_pps && !passes_on) {
        double kbps = static_cast<double>(c.rate) * c.buflen * 8 / 1000;
        // Beyond the 32-bit field is no limit at all; below 1 Kbps the paced
        // write would wait for ever.
        if (kbps >= static_cast<double>(RATE_UNLIMITED))
            c.rate = RATE_UNLIMITED;
        else if (kbps < 1)
            c.rate = 1;
        else
            c.rate = static_cast<uint32_t>(kbps);
    }
}

void check_arguments(int nargs, char** args)
{
    RunConfig& c = run_config;

    // A transmitter needs a host; a server takes none. "-S -t" is left to
    // the server check below, which names the problem.
    if (nargs > 2 || (c.trans && nargs == 0 && !c.clientserver) || (c.clientserver && nargs != 0))
        usage_exit();

    c.host3 = nullptr;
    if (nargs == 2) {
        c.host3 = args[1];
        check_host3(c.host3);
    }

    if (c.multicast) {
        c.udp = 1;
        if (!c.buflenopt) c.buflen = 1024;
        c.nstream = 1;
    }
    if (c.udp && !c.haverateopt) c.rate = 1000;

    std::memset(&c.frominet, 0, sizeof c.frominet);
    c.clientaddr = in_addr{};
    c.clientaddr6 = in6_addr{};
    c.clientscope6 = 0;

    if (c.nbuf == 0 && c.timeout == 0) {
        c.timeout = 10;
        c.itimer.it_value.tv_sec = 10;
        c.itimer.it_value.tv_usec = 0;
        c.nbuf = NBUF_UNLIMITED;
    }
    if (c.srvrwin == -1) c.srvrwin = c.sendwin;

    if (nargs >= 1)
        resolve_host_argument(args[0]);
    else if (!c.explicitaf)
        c.af = c.domain = AF_INET;

    if (c.multicast && c.af == AF_INET6) cmdline_error("%s", kNoMulticast6);

    default_ports();
    if (c.port < 5000 || c.port + c.nstream - 1 > 65535)
        cmdline_error(kBadPortRange, c.port, c.nstream);
    if (c.ctlport >= c.port && c.ctlport <= c.port + c.nstream - 1)
        cmdline_error(kPortOverlap, c.ctlport, c.port, c.nstream);

    if (c.timeout != 0 && c.timeout <= c.interval) {
        fprintf(stderr, kIgnoreInterval, c.interval, c.timeout);
        fflush(stderr);
        c.interval = 0;
    }

    // A server receives; the rest of its preparation is the server's own.
    if (c.clientserver && c.trans) {
        fputs(kServerReceiveOnly, stderr);
        fflush(stderr);
        usage_exit();
    }
}

void derive_settings(int nargs)
{
    RunConfig& c = run_config;
    if (nargs >= 1) {
        c.start_idx = 0;
        c.client = 1;
        c.clientserver = 1;
    }
    check_client_server_only();
    check_workers();
    check_data_path_options();
    // A shorter period would flood the receiver (a server too) with signals.
    if (raise_interval()) notice(stderr, "Warning", "interval below 1 ms raised to 0.001 seconds");
    if ((c.format & FMT_TCPINFO) && c.udp) {
        notice(stderr, "Info", "-ftcpinfo gives TCP figures only, none for UDP");
        c.format &= ~FMT_TCPINFO;
    }
    clamp_udp_buflen();
    convert_units();

    if (c.udp && c.interval != 0) {
        if (c.buflen >= 32) {
            c.udplossinfo = 1;
        } else {
            fputs(kNoLossInfo, stderr);
            fflush(stderr);
        }
    }

    c.ivers = version_integer(c.vers_major, c.vers_minor, c.vers_delta);
}
