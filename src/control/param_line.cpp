// The parameter line: the client's preparations (control-connection MSS,
// third party conversions, whole-second timeout for old servers), the line
// with its version gates and notices, and the server's parse and checks.
// Client: writes buflen, nbuf, rate, ctlconnmss, timeout_sec, the gated
// settings, abortconn, skip_data, brief. Server: takes over the client's
// settings and holds them to its limits; the buffer itself is made when the
// transfer starts.
#include "control/param_line.h"

#include <sched.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "config/checks.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "control/line_scan.h"
#include "control/tcp_tuning.h"

namespace {

// Largest buffer length a client may ask of a server: far above any useful
// TCP or UDP write, small enough that one client cannot make the server
// allocate gigabytes.
constexpr int max_server_buflen = 64 * 1024 * 1024;

// ---------------------------------------------------------------- client

constexpr char need_fmt[] = " %s not supported by server version %d.%d.%d, need >= %s\n";

// A feature the server is too old for: the version notice on standard output.
void version_notice(const char* feature, const char* need)
{
    const RunConfig& c = run_config;
    print_prefix(stdout);
    printf(need_fmt, feature, c.rvers_major, c.rvers_minor, c.rvers_delta, need);
    fflush(stdout);
}

// The four-line warning of a third party run whose -n bytes or -R packets
// per second an older server cannot take.
void third_party_warning(const char* option, const char* unit, const char* result,
                         const char* desired)
{
    const RunConfig& c = run_config;
    print_prefix(stdout);
    printf(" Warning: \"%s\" option in %s for third party not supported\n", option, unit);
    printf("          Warning: by server version %d.%d.%d, need >= 5.5.1\n", c.rvers_major,
           c.rvers_minor, c.rvers_delta);
    printf("          Warning: third party request may not %s\n", result);
    printf("          Warning: desired %s in some UDP cases\n", desired);
    fflush(stdout);
}

// A third party run still holds -n in bytes and -R in packets per
// second; servers up to 5.5.0 want buffers and Kbps.
void third_party_conversions()
{
    RunConfig& c = run_config;
    if (c.nbuf_bytes && c.irvers <= 50500 && c.buflen > 0) c.nbuf = buffers_of_bytes(c.nbuf, c.buflen);
    if (c.rate != RATE_UNLIMITED && c.rate_pps && c.irvers <= 50500) c.rate = kbps_of_pps(c.rate, c.buflen, true);
    if (!c.buflenopt && c.irvers > 50301) c.buflen = 0;  // the third party run picks its default
}

// Servers before 3.2 read the timeout as whole seconds.
void old_server_timeout()
{
    RunConfig& c = run_config;
    if (c.irvers > 30199) return;
    long usec = static_cast<long>(c.itimer.it_value.tv_usec);
    c.timeout_sec = static_cast<long>(c.itimer.it_value.tv_sec) + (usec != 0 ? 1 : 0);
    if (!c.trans && usec != 0 && c.brief <= 0) {
        print_prefix(stdout);
        printf(" transmit timeout value rounded up to %ld second%s for old server\n", c.timeout_sec,
               c.timeout_sec == 1 ? "" : "s");
        fflush(stdout);
    }
}

// The pieces after the version, each gated on the server's version: sent
// when the server knows it, else a notice and, for most, an aborted run.
void gated_pieces(FILE* out)
{
    RunConfig& c = run_config;
    if (c.irvers > 30301) {
        fprintf(out, ", interval = %f", c.interval);
    } else if (c.interval != 0) {
        version_notice("interval option", "3.3.2");
        c.interval = 0;
        c.abortconn = 1;
    }
    if (c.irvers > 30400) {
        fprintf(out, ", reverse = %d", c.reverse);
    } else if (c.reverse) {
        version_notice("flip option", "3.4.1");
        c.reverse = 0;
        c.abortconn = 1;
    }
    // A -fjson client converts the server's lines itself and asks for their
    // key=value form only from servers that take it (an older one's gate
    // below would abort the test).
    bool json = (c.format & FMT_JSON) != 0;
    c.srvr_format = c.format & ~FMT_LOCAL_ONLY;
    if (json && c.irvers <= 40100) c.srvr_format &= ~FMT_PARSE;
    if (c.irvers > 30500) {
        fprintf(out, ", format = %d", static_cast<int>(c.srvr_format));
    } else if (c.srvr_format != 0) {
        version_notice("format option", "3.5.1");
        c.format &= json ? (FMT_LOCAL_ONLY | FMT_PARSE) : FMT_LOCAL_ONLY;
        c.srvr_format = 0;
    }
    if (c.irvers > 30600) {
        fprintf(out, ", traceroute = %d", c.traceroute);
        if (c.traceroute) c.skip_data = 1;
    } else if (c.traceroute) {
        version_notice("traceroute option", "3.6.1");
        c.traceroute = 0;
        c.abortconn = 1;
    }
    if (c.irvers > 30600) {
        fprintf(out, ", irate = %d", c.irate);
    } else if (c.irate && !c.trans) {
        version_notice("instantaneous rate option", "3.6.1");
        c.irate = 0;
    }
    if (c.irvers < 30602 && c.srvrwin != 0 && c.udp) {
        print_prefix(stdout);
        printf(" server version %d.%d.%d ignores UDP window parameter, need >= 3.6.2\n", c.rvers_major,
               c.rvers_minor, c.rvers_delta);
        fflush(stdout);
    }
    if (c.irvers <= 40100 && (c.srvr_format & FMT_PARSE)) {
        version_notice("\"-fparse\" option", "4.1.1");
        c.format &= ~FMT_PARSE;
        c.srvr_format &= ~FMT_PARSE;
        c.abortconn = 1;
    }
    if (c.irvers > 50000) {
        if (c.host3) {
            fprintf(out, ", thirdparty = %.*s", 80, c.host3);
            fprintf(out, " , brief3 = %d", c.brief);
            c.skip_data = 1;
        } else {
            fprintf(out, ", thirdparty = %.*s", 80, "_NULL_");
        }
    } else if (c.host3) {
        version_notice("3rd party zarvel", "5.0.1");
        c.host3 = nullptr;
        c.abortconn = 1;
    }
    if (c.irvers > 50100) {
        fprintf(out, " , multicast = %d", c.multicast);
    } else if (c.multicast != 0) {
        version_notice("multicast", "5.1.1");
        c.multicast = 0;
        c.abortconn = 1;
    }
    if (c.irvers > 50200) {
        fprintf(out, " , datamss = %d", c.datamss);
    } else if (c.datamss != 0 && !c.trans) {
        version_notice("mss option", "5.2.1");
        c.datamss = 0;
        c.abortconn = 1;
    }
    if (c.irvers > 50300) {
        fprintf(out, " , tos = %X", static_cast<unsigned>(c.tos));
    } else if (c.tos != 0 && !c.trans) {
        version_notice("tos option", "5.3.1");
        c.tos = 0;
        c.abortconn = 1;
    }
    if (c.irvers > 50500) {
        fprintf(out, " , nbuf_bytes = %d", c.nbuf_bytes);
        fprintf(out, " , rate_pps = %d", c.rate_pps);
        fprintf(out, " , nodelay = %d", c.nodelay);
        // Only with -ftcpinfo: the server then ends with its TCP line. An
        // older server ignores the key and sends none.
        if ((c.format & FMT_TCPINFO) && !c.udp) fprintf(out, " , tcpinfo = 1");
        // Appended only with -fudpstats; an older server ignores it.
        if (c.udpstats && !c.host3 && !c.traceroute) fprintf(out, " , udpstats = 1");
        return;
    }
    if (c.host3 && c.udp && c.nbuf_bytes) {
        third_party_warning("-n", "bytes", "transfer", "number of bytes");
        c.nbuf_bytes = 0;
    }
    if (c.host3 && c.udp && c.rate_pps) {
        third_party_warning("-R", "pps", "produce", "pps rate");
        c.rate_pps = 0;
    }
    if (c.nodelay && !c.trans) {
        version_notice("TCP_NODELAY opt", "5.5.1");
        c.nodelay = 0;
        c.abortconn = 1;
    }
}

// Keys of opt-in features, sent only when the feature is used: a server that
// does not know one ignores it, and the client notices from the server's
// lines (report_ignored_tuning).
void opt_in_pieces(FILE* out)
{
    const RunConfig& c = run_config;
    if (c.congestion[0] != '\0') fprintf(out, " , congestion = %s", c.congestion);
    if (c.fq_rate != 0) fprintf(out, " , fq_rate = %lu", static_cast<unsigned long>(c.fq_rate));
}

// ---------------------------------------------------------------- server

// The verdict of the request being checked, while check_param_line runs
// (a pointer, so nothing with a destructor lives outside a function).
ParamVerdict* verdict = nullptr;

// Records a refusal block (from refusal_text) in the verdict; the check then
// fails. Every refusal of the parse comes through here: check_param_line
// writes nothing.
bool refuse(std::string block)
{
    verdict->refusal = std::move(block);
    return false;
}

// The base keys did not scan. The line is echoed as it came.
bool refuse_scan(const char* line)
{
    RunConfig& c = run_config;
    c.trans = c.trans == 0 ? 1 : 0;
    size_t len = strlen(line);
    bool ends_line = len > 0 && line[len - 1] == '\n';  // else the closing KO needs its own line
    return refuse(refusal_text("error scanning parameters",
                               "may be using older client version than server\n%s%s", line,
                               ends_line ? "" : "\n"));
}

// The text after the first occurrence of key, one character past its end
// (the blank after "="); null when the key is not in the line.
const char* key_value(const char* line, const char* key)
{
    const char* at = strstr(line, key);
    if (at == nullptr) return nullptr;
    at += strlen(key);
    return *at != '\0' ? at + 1 : at;
}

// The optional key's value when the client's version sends it; the field
// takes dflt when the key is missing or its value does not scan. False when
// the value is a number too large for the field.
template <class T>
bool optional_key(const char* line, const char* key, bool sent, T* field, T dflt)
{
    *field = dflt;
    if (!sent) return true;
    const char* at = key_value(line, key);
    if (at == nullptr) return true;
    LineScan s{at};
    scan_num(s, field);
    return !s.out_of_range;
}

bool optional_hex(const char* line, const char* key, bool sent, int* field)
{
    *field = 0;
    if (!sent) return true;
    const char* at = key_value(line, key);
    if (at == nullptr) return true;
    LineScan s{at};
    scan_hex(s, field);
    return !s.out_of_range;
}

// The third party host. False when refused (block written).
bool third_party_host(const char* line)
{
    RunConfig& c = run_config;
    c.host3 = nullptr;
    if (c.irvers <= 50000) return true;
    const char* at = key_value(line, ", thirdparty =");
    if (at == nullptr) return true;
    LineScan s{at};
    scan_word(s, c.host3buf, 80);
    c.host3buf[80] = '\0';
    if (s.matched == 0 || strcmp(c.host3buf, "_NULL_") == 0) return true;
    c.host3 = c.host3buf;
    if (c.no3rd) {
        return refuse(refusal_text(nullptr, "doesn't allow 3rd party zarvel\n"));
    }
    // Read with at most 80 characters, so never too long here.
    if (host3_verdict(c.host3buf) != Host3::ok)
        return refuse(refusal_text("invalid 3rd party host", "3rd party host = '%s'\n", c.host3buf));
    c.skip_data = 1;
    c.brief = 1;
    if (!optional_key(line, ", brief3 =", true, &c.brief3, c.brief3)) return refuse_scan(line);
    return true;
}

// The worker processes for the client's test: one process for UDP,
// standard input or output, and runs that move no data here.
void take_workers()
{
    RunConfig& c = run_config;
    c.workers = 1;
    if (c.udp || c.mc_param != 0 || !c.sinkmode || c.skip_data) return;
    c.workers = granted_workers();
}

// The client's buffer length. Traceroute and third party requests move no
// data here and take the value as it is, 0 included.
bool take_buflen()
{
    RunConfig& c = run_config;
    if (!c.traceroute && !c.host3 && (c.nbuflen <= 0 || c.nbuflen > max_server_buflen)) {
        return refuse(refusal_text("invalid buflen", "buflen = %d\n", c.nbuflen));
    }
    c.buflen = c.nbuflen;
    return true;
}

// The rate a request asks for in Kbps. A client converts its own packet
// rate before it sends it; a third party request passes the packet rate on
// to its run, so it counts at the run's buffer length: the request's, or
// the largest default the run can pick when it picks its own.
double requested_kbps()
{
    const RunConfig& c = run_config;
    if (c.rate == RATE_UNLIMITED || !c.rate_pps || !c.host3) return c.rate;
    int len = c.buflen > 0 ? c.buflen : (c.udp ? UDP_DEFAULT_BUFLEN : TCP_DEFAULT_BUFLEN);
    return exact_kbps_of_pps(c.rate, len);
}

// How long a per-client process waits for the listener's answer to its
// claim of a test slot; without one the request is refused as busy.
constexpr int claim_wait_ms = 5000;

// A per-client process of a forking server with --max-clients whose
// request has passed every other check asks the listener, over the socket
// pair of its slot, for a test slot: '?' answered 'Y' (granted) or 'N'
// (every one taken; server/listener.cpp). True without a limit.
bool claim_test_slot()
{
    int fd = run_config.slot_fd;
    if (fd < 0) return true;
    char ask = '?';
    if (send(fd, &ask, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p = {fd, POLLIN, 0};
    for (int waited = 0; waited < claim_wait_ms; waited += 100) {
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        char answer = 0;
        if (recv(fd, &answer, 1, 0) != 1) return false;
        return answer == 'Y';
    }
    return false;
}

constexpr char no_time_limit[] = "no time limit, server allows at most %f seconds (-T)\n";
constexpr char time_beyond[] = "timeout = %f, server allows at most %f seconds (-T)\n";
constexpr char no_rate_limit[] = "no rate limit, server allows at most %lu Kbps (-R)\n";
constexpr char rate_beyond[] = "rate = %lu, server allows at most %lu Kbps (-R)\n";

// The limits a public server sets (--max-clients, --max-time, --max-rate):
// a request beyond them is refused, never cut down, since a server cannot
// shorten the test of a client that transmits.
bool check_server_limits()
{
    RunConfig& c = run_config;
    // A count-only test has no time limit at all. The detail says what the
    // server allows, so the user knows which -T or -R to give.
    if (c.max_time > 0 && c.timeout == 0)
        return refuse(refusal_text("invalid timeout", no_time_limit, c.max_time));
    if (c.max_time > 0 && c.timeout > c.max_time)
        return refuse(refusal_text("invalid timeout", time_beyond, c.timeout, c.max_time));
    unsigned long most = c.max_rate;
    if (c.max_rate > 0 && c.rate == RATE_UNLIMITED) return refuse(refusal_text("invalid rate", no_rate_limit, most));
    double kbps = requested_kbps();
    if (c.max_rate > 0 && kbps > c.max_rate)
        return refuse(refusal_text("invalid rate", rate_beyond, static_cast<unsigned long>(kbps), most));
    return true;
}

// A client counts against --max-clients only once its request is accepted,
// so the slot is claimed after every other check of the request.
bool claim_slot_or_refuse()
{
    RunConfig& c = run_config;
    if (!c.refuse_busy && !claim_test_slot()) c.refuse_busy = 1;
    if (c.refuse_busy) return refuse(busy_refusal());
    return true;
}

// --congestion and --fq-rate of the client: the name must be one the kernel
// allows unprivileged processes and is tried on a socket here, so a name the
// kernel refuses ends the request before it is accepted.
bool take_tcp_tuning(const char* line)
{
    RunConfig& c = run_config;
    c.congestion[0] = '\0';
    c.fq_rate = 0;
    if (!optional_key(line, " , fq_rate =", true, &c.fq_rate, 0u)) return refuse_scan(line);
    const char* at = key_value(line, " , congestion =");
    if (at == nullptr) return true;
    char name[17] = {};
    LineScan s{at};
    scan_word(s, name, 16);
    if (!congestion_name_valid(name))
        return refuse(refusal_text("invalid congestion", "congestion = %s\n", name));
    std::string why = congestion_refusal(name, true);
    if (!why.empty()) return refuse(refusal_text("invalid congestion", "%s\n", why.c_str()));
    memcpy(c.congestion, name, sizeof c.congestion);
    return true;
}

// The omitted seconds of --omit must leave a counted part of a timed test.
bool check_omit()
{
    const RunConfig& c = run_config;
    if (c.omit == 0) return true;
    if (!(c.omit > 0) || c.nbuf != NBUF_UNLIMITED || !(c.omit < c.timeout) || c.host3 || c.traceroute)
        return refuse(refusal_text("invalid omit", "omit = %f, timeout = %f\n", c.omit, c.timeout));
    return true;
}

// The server's value checks, in order; the first failing one refuses.
bool check_values()
{
    RunConfig& c = run_config;
    if (c.nbuf == 0) {
        return refuse(refusal_text("invalid nbuf", "nbuf = %llu\n", static_cast<unsigned long long>(c.nbuf)));
    }
    c.rcvwin = c.sendwin;
    if (c.sendwin < 0) {
        return refuse(refusal_text("invalid win", "win = %d\n", c.sendwin));
    }
    if (c.nstream < 1 || c.nstream > MAXSTREAM) {
        return refuse(refusal_text("invalid nstream", "nstream = %d\n", c.nstream));
    }
    if (c.nstream > 1) c.b_flag = 1;
    if (c.rate == 0) c.rate = RATE_UNLIMITED;
    if (!usable_seconds(c.timeout)) {
        return refuse(refusal_text("invalid timeout", "timeout = %f\n", c.timeout));
    }
    c.itimer.it_value = split_time(c.timeout);
    int last = c.port + c.nstream - 1;
    if (c.port < 5000 || last > 65535) {
        return refuse(refusal_text("invalid port/nstream", "port/nstream = %hu/%d\n", c.port, c.nstream));
    }
    if (c.port <= c.ctlport && c.ctlport <= last) {
        return refuse(refusal_text("ctlport overlaps port/nstream", "ctlport = %hu, port/nstream = %hu/%d\n",
                                   c.ctlport, c.port, c.nstream));
    }
    if (!usable_seconds(c.interval)) {
        return refuse(refusal_text("invalid interval", "interval = %f\n", c.interval));
    }
    if (c.mc_param != 0) {
        if (c.mc_param < 1 || c.mc_param > 255) {
            return refuse(refusal_text("invalid multicast ttl", "multicast ttl = %d\n", c.mc_param));
        }
        // The group rule knows only IPv4: refused here rather than fatal
        // at the stream set-up, which would end a server that does not fork.
        // An IPv4 client of a dual-stack server is served over IPv4.
        if (c.af == AF_INET6) {
            if (!mapped_ipv4_client(&c.clientaddr))
                return refuse(refusal_text("multicast not yet supported for IPv6", "%s", ""));
            c.af = c.domain = AF_INET;
        }
        c.udp = 1;
        c.nstream = 1;
        if (c.rate == RATE_UNLIMITED) c.rate = 1000;
    }
    c.multicast = static_cast<uint8_t>(c.mc_param & 0xff);
    // A UDP buffer is one datagram: beyond the largest payload every send
    // would fail, below the smallest it reads as a marker. Clients keep to
    // this themselves; only a hand-made or foreign line is refused here.
    if (c.udp && !c.host3 && !c.traceroute && (c.buflen < MINUDPBUFLEN || c.buflen > MAXUDPBUFLEN)) {
        return refuse(refusal_text("invalid buflen", "buflen = %d\n", c.buflen));
    }
    if (c.datamss < 0) {
        return refuse(refusal_text("invalid datamss", "datamss = %d\n", c.datamss));
    }
    if (static_cast<unsigned>(c.tos) > 255) {
        return refuse(refusal_text("invalid tos", "tos = %d\n", c.tos));
    }
    if (c.nbuf_bytes < 0) {
        return refuse(refusal_text("invalid nbuf_bytes", "nbuf_bytes = %d\n", c.nbuf_bytes));
    }
    if (c.rate_pps < 0) {
        return refuse(refusal_text("invalid rate_pps", "rate_pps = %d\n", c.rate_pps));
    }
    if (c.nodelay < 0) {
        return refuse(refusal_text("invalid nodelay", "nodelay = %d\n", c.nodelay));
    }
    return check_server_limits();
}

// The scan of a request's keys and the checks of its values, in order;
// false at the first refusal (recorded).
bool scan_and_check(const char* line)
{
    RunConfig& c = run_config;
    LineScan s{line};
    scan_text(s, "buflen =");
    scan_num(s, &c.nbuflen);
    scan_text(s, ", nbuf =");
    scan_num(s, &c.nbuf);
    scan_text(s, ", win =");
    scan_num(s, &c.sendwin);
    scan_text(s, ", nstream =");
    scan_num(s, &c.nstream);
    scan_text(s, ", rate =");
    scan_num(s, &c.rate);
    scan_text(s, ", port =");
    scan_num(s, &c.port);
    scan_text(s, ", trans =");
    scan_num(s, &c.trans);
    scan_text(s, ", braindead =");
    scan_num(s, &c.braindead);
    scan_text(s, ", timeout =");
    scan_num(s, &c.timeout);
    scan_text(s, ", udp =");
    scan_num(s, &c.udp);
    scan_text(s, ", vers =");
    scan_num(s, &c.rvers_major);
    scan_text(s, ".");
    scan_num(s, &c.rvers_minor);
    scan_text(s, ".");
    scan_num(s, &c.rvers_delta);
    if (s.matched < 13) return refuse_scan(line);

    c.irvers = version_integer(c.rvers_major, c.rvers_minor, c.rvers_delta);
    int v = c.irvers;
    int format = 0;
    bool ok = optional_key(line, ", interval =", v > 30301, &c.interval, 0.0) &&
              optional_key(line, ", reverse =", v > 30400, &c.reverse, 0) &&
              optional_key(line, ", format =", v > 30500, &format, 0) &&
              optional_key(line, ", traceroute =", v > 30600, &c.traceroute, 0) &&
              optional_key(line, ", irate =", v > 30600, &c.irate, 0);
    if (!ok) return refuse_scan(line);
    c.format = static_cast<uint32_t>(format) & ~FMT_LOCAL_ONLY;
    if (c.traceroute) {
        c.skip_data = 1;
        c.brief = 1;
    }
    // A host3 value over 80 characters is cut at 80.
    if (!third_party_host(line)) return false;
    ok = optional_key(line, ", multicast =", v > 50100, &c.mc_param, 0) &&
         optional_key(line, ", datamss =", v > 50200, &c.datamss, 0) &&
         optional_hex(line, ", tos =", v > 50300, &c.tos) &&
         optional_key(line, ", nbuf_bytes =", v > 50500, &c.nbuf_bytes, 0) &&
         optional_key(line, ", rate_pps =", v > 50500, &c.rate_pps, 0) &&
         optional_key(line, ", nodelay =", v > 50500, &c.nodelay, 0) &&
         optional_key(line, ", workers =", true, &c.asked_workers, 0) &&
         optional_key(line, ", udpstats =", true, &c.udpstats, 0);
    if (!ok) return refuse_scan(line);
    int tcpinfo = 0;
    if (!optional_key(line, ", tcpinfo =", v > 50500, &tcpinfo, 0)) return refuse_scan(line);
    if (tcpinfo == 1) c.format |= FMT_TCPINFO;
    take_workers();
    if (!optional_key(line, ", omit =", true, &c.omit, 0.0)) return refuse_scan(line);

    c.trans = c.trans == 0 ? 1 : 0;
    if (!take_buflen()) return false;
    if (!take_tcp_tuning(line)) return false;
    if (!check_values()) return false;
    return check_omit() && claim_slot_or_refuse();
}

}  // namespace

std::string busy_refusal()
{
    return refusal_text("too many clients", "max clients = %d\n", run_config.max_clients);
}

int granted_workers()
{
    const RunConfig& c = run_config;
    if (c.asked_workers <= 1) return 1;
    int cap = c.max_workers;
    if (cap <= 0) {
        cpu_set_t set;
        cap = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    int n = c.asked_workers < cap ? c.asked_workers : cap;
    if (n > c.nstream) n = c.nstream;
    return n > 1 ? n : 1;
}

void client_mss_check()
{
    RunConfig& c = run_config;
    if (!c.udp || c.host3 || c.traceroute) return;
    bool debugmtu = (c.format & FMT_DEBUGMTU) != 0;
    c.ctlconnmss = 0;
    socklen_t len = sizeof c.ctlconnmss;
    if (getsockopt(c.fd[0], IPPROTO_TCP, TCP_MAXSEG, &c.ctlconnmss, &len) < 0)
        err("get ctlconn maximum segment size didn't work");
    if (c.ctlconnmss <= 0) {
        c.ctlconnmss = 1448;
        if (debugmtu) notice_plain(stderr, "Warning", "Control connection MSS reported as 0, using %d", c.ctlconnmss);
    } else if (debugmtu) {
        fprintf(stderr, "ctlconnmss = %d\n", c.ctlconnmss);
        fflush(stderr);
    }
    if (!c.buflenopt) {
        // Halving keeps the byte count and the packet rate the user asked for.
        while (c.buflen > c.ctlconnmss) {
            c.buflen /= 2;
            if (c.nbuf_bytes) c.nbuf *= 2;
            if (c.rate != RATE_UNLIMITED && c.rate_pps) c.rate /= 2;
        }
    } else if (c.buflen > c.ctlconnmss) {
        notice(stderr, "Warning", "IP frags or no data reception since buflen=%d > ctlconnmss=%d", c.buflen,
               c.ctlconnmss);
    }
    if (debugmtu) {
        fprintf(stderr, "buflen = %d\n", c.buflen);
        fflush(stderr);
    }
}

void send_param_line()
{
    RunConfig& c = run_config;
    FILE* out = c.ctlconn;
    if (c.host3) third_party_conversions();
    old_server_timeout();
    fprintf(out,
            "buflen = %d, nbuf = %llu, win = %d, nstream = %d, rate = %lu, port = %hu, trans = %d, braindead = %d",
            c.buflen, static_cast<unsigned long long>(c.nbuf), c.srvrwin, c.nstream,
            static_cast<unsigned long>(c.rate), c.port, c.trans, c.braindead);
    if (c.irvers > 30199)
        fprintf(out, ", timeout = %f", c.timeout);
    else
        fprintf(out, ", timeout = %ld", c.timeout_sec);
    fprintf(out, ", udp = %d, vers = %d.%d.%d", c.udp, c.vers_major, c.vers_minor, c.vers_delta);
    gated_pieces(out);
    // Sent only when asked for; a server that does not know the key finds
    // none of its own keys in it and runs one process.
    if (c.workers > 1) fprintf(out, " , workers = %d", c.workers);
    opt_in_pieces(out);
    // --omit: a server that does not know the key counts the whole test and
    // sends no omit line; the client then says so (omit_server_notice).
    if (c.omit > 0 && !c.host3 && !c.traceroute) fprintf(out, " , omit = %f", c.omit);
    fputs("\n", out);
    fflush(out);
    if (c.abortconn) {
        c.brief = 1;
        if (c.trans == c.reverse) c.skip_data = 1;  // only the side that opens data connections makes them
    }
}

ParamVerdict check_param_line(const char* line)
{
    ParamVerdict v;
    verdict = &v;
    v.accepted = scan_and_check(line);
    verdict = nullptr;
    return v;
}

bool parse_param_line()
{
    // The data buffer of an accepted request is made at the start of its
    // transfer (main), not here: a request alone commits no memory.
    ParamVerdict v = check_param_line(run_config.buf);
    if (!v.accepted) {
        fputs(v.refusal.c_str(), stdout);
        fflush(stdout);
        return false;
    }
    return true;
}

