// The checks after the command line, in their fixed order: argument count,
// third party host, defaults that depend on other options, host arguments
// resolved per stream, ports, cross-option checks. Then, after the server's
// preparation (server/prepare.cpp), the settings derived from them: client
// mode, the options that need a control connection, unit conversions.
// Writes host, host3, stream_idx, stream_addrs, af, domain, port, ctlport,
// bind_in/bind_in6, timeout, itimer, nbuf, srvrwin, udp, buflen, nstream,
// rate, interval, frominet and the client addresses (checks); start_idx,
// client, clientserver, nstream, interval, buflen, nbuf, rate, workers,
// udplossinfo, udpstats, format and ivers (derived settings).
#include "config/checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/options.h"
#include "config/run_config.h"
#include "config/timestamps.h"

namespace {

constexpr char host3_too_long[] = "3rd party host '%s' too long\n";
constexpr char bad_host3[] = "invalid 3rd party host '%s'\n";
constexpr char trailing_slash[] = "bad hostname or address: trailing '/' not allowed: %s\n";
constexpr char no_multi_receive[] = "multiple control/data paths not supported for receive\n";
constexpr char no_multi_flipped[] =
    "multiple control/data paths not supported for flipped transmit\n";
constexpr char too_many_paths[] = "bad hostname or address: too many data paths for nstream=%d: %s\n";
constexpr char bad_host[] = "bad hostname or address: %s: %s\n";
constexpr char no_multicast6[] = "multicast not yet supported for IPv6\n";
constexpr char bad_logfile[] = "cannot open log file %s: %s\n";
constexpr char pidfile_needs_server[] = "--pidfile is an option of a server\n";
constexpr char stamps_on_server[] = "--timestamps is an option of a client or a classic side\n";
constexpr char bind_on_server[] = "--bind and --cport are options of a client or a classic side\n";
constexpr char bad_bind[] = "invalid bind address %s: not a numeric %s address\n";
constexpr char cport_listens[] =
    "--cport applies to data streams the client connects (it listens with -r, and with -F when transmitting)\n";
constexpr char bad_cport_range[] = "invalid cport/nstream = %d/%d\n";
constexpr char bad_port_range[] = "invalid port/nstream = %d/%d\n";
constexpr char port_overlap[] = "ctlport = %d overlaps port/nstream = %d/%d\n";
constexpr char ignore_interval[] =
    "ignoring interval=%f which is greater than or equal timeout=%f\n";
constexpr char server_receive_only[] = "server mode only allowed for receiver\n";
constexpr char batch_irate[] = "--udp-batch cannot be used with an instantaneous rate limit (-Ri)\n";
constexpr char zerocopy_stdin[] = "--zerocopy cannot be used with -s (standard input is the data)\n";
constexpr char skip_copy_stdout[] = "--skip-rx-copy cannot be used with -s (the data go to standard output)\n";
constexpr char interval_needs_server[] = "interval option only supported for client/server mode\n";
constexpr char flip_needs_server[] = "flip option only supported for client/server mode\n";
constexpr char flip_no_udp[] = "flip option not supported for UDP\n";
constexpr char traceroute_needs_server[] =
    "traceroute option only supported for client/server mode\n";
constexpr char third_party_needs_server[] = "3rd party zarvel only supported for client/server mode\n";
constexpr char workers_no_udp[] =
    "--workers is for TCP only: UDP streams run in one process (--udp-batch raises UDP rates)\n";
constexpr char workers_no_stdio[] =
    "--workers cannot split standard input or output (-s) between processes\n";
constexpr char workers_above_streams[] = "--workers %d is more than the %d data streams\n";
constexpr char omit_on_server[] =
    "--omit is a client option: a server omits the seconds each client asks for\n";
constexpr char omit_count[] =
    "--omit needs a timed test: it cannot be used with a count of buffers (-n)\n";
constexpr char omit_stdin[] =
    "--omit needs a timed test: it cannot be used with standard input as the data (-s)\n";
constexpr char omit_outside[] = "--omit applies to transfers, not to third party or traceroute requests\n";
constexpr char omit_too_long[] = "--omit %.2f is not below the time limit of %.2f seconds (-T)\n";
constexpr char bidir_needs_server[] = "--bidir only supported for client/server mode\n";
constexpr char bidir_client_only[] =
    "--bidir is a client option: a server serves each direction as a test of its own\n";
constexpr char bidir_no_multicast[] = "--bidir cannot be used with multicast (-m)\n";
constexpr char bidir_no_outside[] = "--bidir cannot be used with -xt or a 3rd party host\n";
constexpr char bidir_ports[] = "--bidir uses the data ports %d to %d (port to port+2*nstream-1)\n";
constexpr char udp_buflen_small[] = "UDP buflen = %d < 5, set to 5\n";
constexpr char udp_buflen_large[] = "UDP buflen = %d > MAXUDPBUFLEN, set to %d\n";
constexpr char no_loss_info[] = "Unable to print interval loss information if UDP buflen < 32\n";

void check_host3(const char* h)
{
    switch (host3_verdict(h)) {
    case Host3::ok: return;
    case Host3::too_long: cmdline_error(host3_too_long, h);
    case Host3::bad_char: cmdline_error(bad_host3, h);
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
    if (rc != 0) cmdline_error(bad_host, gai_strerror(rc), arg);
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
constexpr double min_interval = 0.001;

// --logfile: standard output and standard error appended to the file from
// here on (descriptors, since the interval reports go to descriptor 1
// directly); a server keeps its listener's lines there.
void open_logfile()
{
    RunConfig& c = run_config;
    if (c.logfile == nullptr) return;
    int fd = open(c.logfile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) cmdline_error(bad_logfile, c.logfile, strerror(errno));
    fflush(stdout);
    fflush(stderr);
    if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) err("dup");
    close(fd);
    take_utc_offset();  // a server stamps its log lines
}

// --bind and --cport: a numeric address of the test's family (an IPv6 one
// makes a classic receiver without -4 an IPv6 receiver) and a port range
// that fits.
void check_local_binding()
{
    RunConfig& c = run_config;
    if (c.bind_addr == nullptr && c.cport == 0) return;
    if (c.bind_addr != nullptr) {
        bool v6_receiver = c.host == nullptr && !c.explicitaf && std::strchr(c.bind_addr, ':') != nullptr;
        if (v6_receiver) c.af = c.domain = AF_INET6;
        bool v6 = c.af == AF_INET6;
        int ok = v6 ? inet_pton(AF_INET6, c.bind_addr, &c.bind_in6) : inet_pton(AF_INET, c.bind_addr, &c.bind_in);
        if (ok != 1) cmdline_error(bad_bind, c.bind_addr, v6 ? "IPv6" : "IPv4");
    }
    if (c.cport != 0) {
        if (c.trans == c.reverse) cmdline_error("%s", cport_listens);
        if (c.cport + c.nstream - 1 > 65535) cmdline_error(bad_cport_range, c.cport, c.nstream);
    }
}

// --udp-batch, --zerocopy and --skip-rx-copy on a client or classic side: a
// server applies its own to each test where they fit.
void check_data_path_options()
{
    const RunConfig& c = run_config;
    if (c.clientserver && !c.client) return;
    if (c.udp_batch > 1 && c.udp && (c.trans || c.bidir) && c.irate) cmdline_error("%s", batch_irate);
    if (c.zerocopy && !c.sinkmode) cmdline_error("%s", zerocopy_stdin);
    if (c.skip_rx_copy && !c.sinkmode) cmdline_error("%s", skip_copy_stdout);
    if (c.udp_batch > 1 && !c.udp) notice(stderr, "Warning", "--udp-batch applies to UDP only: ignored");
    if ((c.zerocopy || c.skip_rx_copy) && c.udp)
        notice(stderr, "Warning", "--zerocopy and --skip-rx-copy apply to TCP only: ignored");
}

// --bidir: a client running one test each way; nothing that needs one
// test alone.
void check_bidir(int nargs)
{
    const RunConfig& c = run_config;
    if (!c.bidir) return;
    if (c.clientserver) cmdline_error("%s", bidir_client_only);
    if (nargs == 0) cmdline_error("%s", bidir_needs_server);
    if (c.multicast) cmdline_error("%s", bidir_no_multicast);
    if (c.traceroute || c.host3) cmdline_error("%s", bidir_no_outside);
}

// The data ports of the run: port to port+nstream-1, and with --bidir the
// reverse test's next nstream ports too.
void check_ports()
{
    const RunConfig& c = run_config;
    int span = c.bidir ? 2 * c.nstream : c.nstream;
    bool bad = c.port < 5000 || c.port + span - 1 > 65535;
    bool overlap = c.ctlport >= c.port && c.ctlport <= c.port + span - 1;
    if (c.bidir && (bad || overlap)) cmdline_notice(bidir_ports, c.port, c.port + span - 1);
    if (bad) cmdline_error(bad_port_range, c.port, c.nstream);
    if (overlap) cmdline_error(port_overlap, c.ctlport, c.port, c.nstream);
}

// Options that need a control connection.
void check_client_server_only()
{
    RunConfig& c = run_config;
    if (c.interval != 0 && !c.clientserver) cmdline_error("%s", interval_needs_server);
    if (c.reverse) {
        if (!c.clientserver) cmdline_error("%s", flip_needs_server);
        if (c.udp) cmdline_error("%s", flip_no_udp);
    }
    if (c.traceroute) {
        c.nstream = 1;
        if (!c.clientserver) cmdline_error("%s", traceroute_needs_server);
    }
    if (c.host3 && !c.clientserver) cmdline_error("%s", third_party_needs_server);
}

// --omit: the seconds must leave a counted part of a timed test.
void check_omit()
{
    const RunConfig& c = run_config;
    if (c.omit <= 0) return;
    if (c.nbuf != NBUF_UNLIMITED) cmdline_error("%s", omit_count);
    if (!c.sinkmode && (c.trans || c.bidir)) cmdline_error("%s", omit_stdin);
    if (c.host3 || c.traceroute) cmdline_error("%s", omit_outside);
    if (!(c.omit < c.timeout)) cmdline_error(omit_too_long, c.omit, c.timeout);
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
    if (c.udp) cmdline_error("%s", workers_no_udp);
    if (!c.sinkmode) cmdline_error("%s", workers_no_stdio);
    if (c.workers > c.nstream) cmdline_error(workers_above_streams, c.workers, c.nstream);
}

void clamp_udp_buflen()
{
    RunConfig& c = run_config;
    if (!c.udp) return;
    if (c.buflen < MINUDPBUFLEN) {
        cmdline_notice(udp_buflen_small, c.buflen);
        c.buflen = MINUDPBUFLEN;
    }
    if (c.buflen > MAXUDPBUFLEN) {
        cmdline_notice(udp_buflen_large, c.buflen, MAXUDPBUFLEN);
        c.buflen = MAXUDPBUFLEN;
    }
}

// A standard output or error closed at start is held by a descriptor that
// refuses writes: no socket lands on it, and a failed write of the results
// shows at the end.
void hold_closed_output()
{
    for (int fd = 1; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = open("/dev/null", O_RDONLY);
        if (held < 0) err("/dev/null");
        if (held == fd) continue;
        if (dup2(held, fd) < 0) err("dup");
        close(held);
    }
}

// -fudpstats counts UDP pattern datagrams: without UDP, with -s, or with
// datagrams too short for a count, it says so and does nothing.
void udpstats_check()
{
    RunConfig& c = run_config;
    if (!(c.format & FMT_UDPSTATS)) return;
    if (!c.udp) {
        notice(stderr, "Warning", "-fudpstats counts UDP datagrams only: ignored without -u");
        c.format &= ~FMT_UDPSTATS;
        return;
    }
    if (!c.sinkmode) {
        // Standard input carries no counts, and a receiver copies, not counts.
        notice(stderr, "Warning", "-fudpstats counts pattern datagrams only: ignored with -s");
        c.format &= ~FMT_UDPSTATS;
        return;
    }
    if (c.buflen < UDP_COUNT_MIN_BUFLEN) {
        notice(stderr, "Warning", "-fudpstats needs a UDP buflen of at least %d: ignored",
               UDP_COUNT_MIN_BUFLEN);
        c.format &= ~FMT_UDPSTATS;
        return;
    }
    c.udpstats = 1;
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
    if (c.interval > 0 && c.interval < min_interval) {
        c.interval = min_interval;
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
    if (len > 0 && arg[len - 1] == '/') cmdline_error(trailing_slash, arg);
    char* first_slash = std::strchr(arg, '/');
    if (first_slash) {
        // --bidir runs both directions, so either refusal applies.
        if ((!c.trans || c.bidir) && !c.reverse) cmdline_error("%s", no_multi_receive);
        if ((c.trans || c.bidir) && c.reverse) cmdline_error("%s", no_multi_flipped);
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
        if (slash && i == c.nstream) cmdline_error(too_many_paths, c.nstream, arg);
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
    if (c.nbuf_bytes && !passes_on) c.nbuf = buffers_of_bytes(c.nbuf, c.buflen);
    if (c.rate != RATE_UNLIMITED && c.rate_pps && !passes_on) c.rate = kbps_of_pps(c.rate, c.buflen, false);
}

void check_arguments(int nargs, char** args)
{
    RunConfig& c = run_config;
    if (!c.clientserver) hold_closed_output();

    // A transmitter needs a host; a server takes none. "-S -t" is left to
    // the server check below, which names the problem.
    if (nargs > 2 || (c.trans && nargs == 0 && !c.clientserver) || (c.clientserver && nargs != 0))
        usage_exit();
    // Before a server binds its port and goes to the background.
    if (c.clientserver && c.omit > 0) cmdline_error("%s", omit_on_server);

    c.host3 = nullptr;
    if (nargs == 2) {
        c.host3 = args[1];
        check_host3(c.host3);
    }
    check_bidir(nargs);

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

    if (c.multicast && c.af == AF_INET6) cmdline_error("%s", no_multicast6);

    default_ports();
    check_ports();

    if (c.timeout != 0 && c.timeout <= c.interval) {
        cmdline_notice(ignore_interval, c.interval, c.timeout);
        c.interval = 0;
    }

    // A server receives; the rest of its preparation is the server's own.
    if (c.clientserver && c.trans) {
        cmdline_notice("%s", server_receive_only);
        usage_exit();
    }
    // Before a server goes to the background.
    if (c.clientserver && (c.bind_addr != nullptr || c.cport != 0)) cmdline_error("%s", bind_on_server);
    if (!c.clientserver && c.pidfile != nullptr) cmdline_error("%s", pidfile_needs_server);
    // A server's lines go to its clients, which read them as they are.
    if (c.clientserver && c.timestamps) cmdline_error("%s", stamps_on_server);
    open_logfile();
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
    check_local_binding();
    check_omit();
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
            cmdline_notice("%s", no_loss_info);
        }
    }
    udpstats_check();
    // JSON lines carry their own time field.
    if (json_output()) c.timestamps = 0;

    c.ivers = version_integer(c.vers_major, c.vers_minor, c.vers_delta);
}
