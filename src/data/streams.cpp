// Stream set-up: each stream's addresses and socket, connect with its
// retries or listen/accept, the "connect to" and "accept from" lines, the
// fallback of a transmitting client that finds no server, and the server's
// 5-second limit on a data connection. The options are set in
// data/socket_options.cpp, a server's control port is accepted in
// server/listener.cpp.
// Writes run_config.fd, listen_fd, sinme/sinhim (and the IPv6 twins), af,
// domain, server_domain, ctl_addr (the next address tried),
// clientaddr/clientaddr6/clientscope6, frominet, fromlen, nfd, realstdout,
// datamss, num_connect_tries, clientserver and client (fallback), and
// sigact, savesigact (through the accept alarm of report/timers.cpp).
#include "data/streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/messages.h"
#include "config/run_config.h"
#include "control/handshake.h"
#include "control/line_reader.h"
#include "control/tcp_tuning.h"
#include "data/multicast.h"
#include "data/socket_options.h"
#include "report/clocks.h"
#include "report/header.h"
#include "report/timers.h"
#include "server/listener.h"

namespace {

constexpr char connect_plain[] = " connect to %s";
constexpr char connect_parse[] = " connect=%s";
constexpr char accept_plain[] = " accept from %s";
constexpr char accept_parse[] = " accept=%s";
constexpr char mss_plain[] = " with mss=%d";
constexpr char mss_parse[] = " mss=%d";
constexpr char info_classic[] = "attempting to switch to deprecated \"classic\" mode";
constexpr char info_statistics[] = "will use less reliable transmitter side statistics";

// A refused data connection is tried again every 50 ms for 5 seconds:
// a client's, as long as a server waits for it, and a classic
// transmitter's after its first stream, since the receiver listens on the
// next data port only once it has accepted the one before.
constexpr int data_connect_tries = 100;
constexpr useconds_t data_connect_pause = 50000;

// The numeric text of an IPv4 or IPv6 socket address.
void numeric_text(const sockaddr* sa, char* out, socklen_t size)
{
    out[0] = '\0';
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out, size);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out, size);
}

void prepare_addresses(int i, bool connecting)
{
    RunConfig& c = run_config;
    memset(&c.sinme[i], 0, sizeof c.sinme[i]);
    memset(&c.sinhim[i], 0, sizeof c.sinhim[i]);
    memset(&c.sinme6[i], 0, sizeof c.sinme6[i]);
    memset(&c.sinhim6[i], 0, sizeof c.sinhim6[i]);
    c.sinme[i].sin_family = static_cast<sa_family_t>(c.af);
    c.sinme6[i].sin6_family = static_cast<sa_family_t>(c.af);
    uint16_t stream_port = i == 0 ? c.ctlport : static_cast<uint16_t>(c.port + i - 1);
    bool server = c.clientserver && !c.client;
    // --bind: one source address for the control connection, the data
    // streams and the listening sockets of -r/-F, so the server sees and
    // connects back to that address.
    if (c.bind_addr != nullptr && !server) {
        c.sinme[i].sin_addr = c.bind_in;
        c.sinme6[i].sin6_addr = c.bind_in6;
    }
    if (!connecting) {
        c.sinme[i].sin_port = htons(stream_port);
        c.sinme6[i].sin6_port = htons(stream_port);
        return;
    }
    if (i > 0 && c.cport != 0 && !server) {
        uint16_t local = static_cast<uint16_t>(c.cport + i - 1);
        c.sinme[i].sin_port = htons(local);
        c.sinme6[i].sin6_port = htons(local);
    }
    // A server connects back to its client; everyone else to the resolved
    // address of the stream.
    const addrinfo* ai = nullptr;
    if (!server) {
        ai = i == 0 && c.ctl_addr != nullptr ? c.ctl_addr : c.stream_addrs[i];
        // A data stream takes the first address of the control
        // connection's family.
        for (const addrinfo* a = ai; i > 0 && a != nullptr; a = a->ai_next) {
            if (a->ai_family != c.af) continue;
            ai = a;
            break;
        }
    }
    if (c.af == AF_INET) {
        c.sinhim[i].sin_family = AF_INET;
        if (server)
            c.sinhim[i].sin_addr = c.clientaddr;
        else if (ai && ai->ai_family == AF_INET)
            c.sinhim[i].sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        else
            err("unsupported AF");
        c.sinhim[i].sin_port = htons(stream_port);
    } else if (c.af == AF_INET6) {
        c.sinhim6[i].sin6_family = AF_INET6;
        if (server) {
            c.sinhim6[i].sin6_addr = c.clientaddr6;
            c.sinhim6[i].sin6_scope_id = c.clientscope6;
        } else if (ai && ai->ai_family == AF_INET6) {
            const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            c.sinhim6[i].sin6_addr = a6->sin6_addr;
            c.sinhim6[i].sin6_scope_id = a6->sin6_scope_id;
        } else {
            err("unsupported AF");
        }
        c.sinhim6[i].sin6_port = htons(stream_port);
    } else {
        err("unsupported AF");
    }
}

void last_stream_actions()
{
    RunConfig& c = run_config;
    if (!c.trans && !c.sinkmode) {
        // Received data owns standard output from now on; messages meant
        // for it go to standard error.
        c.realstdout = dup(1);
        close(1);
        dup(2);
    }
    if (c.brief < 1) reason_line("socket");
    // The header shows the group as the destination.
    if (c.multicast && c.trans) multicast_transmitter_setup();
    print_header();
}

void print_mss_suffix()
{
    const RunConfig& c = run_config;
    if (c.trans && c.datamss != 0) printf(parse_form() ? mss_parse : mss_plain, c.datamss);
    printf("\n");
}

// The refusals of a transmitting client without a server, in their order.
[[noreturn]] void refuse_classic(const char* what, const char* line)
{
    perror(what);
    fputs(line, stderr);
    fflush(stderr);
    exit(1);
}

void fall_back_to_classic()
{
    RunConfig& c = run_config;
    // No control connection: nothing is to be read from a server on
    // descriptor 0 (still the user's standard input) after the transfer.
    // Classic mode would send into the port of the other direction's test.
    if (c.bidir) err("connect");
    c.clientserver = 0;
    c.client = 0;
    if (c.thirdparty)
        refuse_classic("3rd party connect failed",
                       "3rd party zarvel only supported for client/server mode\n");
    if (c.interval != 0)
        refuse_classic("connect failed", "interval option only supported for client/server mode\n");
    if (c.reverse)
        refuse_classic("connect failed", "flip option only supported for client/server mode\n");
    if (c.traceroute)
        refuse_classic("connect failed", "traceroute option only supported for client/server mode\n");
    if (c.host3)
        refuse_classic("connect failed", "3rd party zarvel only supported for client/server mode\n");
    if (c.multicast != 0)
        refuse_classic("connect failed", "multicast only supported for client/server mode\n");
    if (c.udp)
        refuse_classic("connect failed", "UDP transfers only supported for client/server mode\n");
    notice(stderr, "Info", info_classic);
    notice(stderr, "Info", info_statistics);
}

// "connect to ADDR port PORT": the text of a connect failure that names
// where it went.
void connect_text(int i, char* out, size_t size)
{
    const RunConfig& c = run_config;
    const sockaddr* him = c.af == AF_INET6 ? reinterpret_cast<const sockaddr*>(&c.sinhim6[i])
                                           : reinterpret_cast<const sockaddr*>(&c.sinhim[i]);
    char addr[INET6_ADDRSTRLEN];
    numeric_text(him, addr, sizeof addr);
    unsigned port = ntohs(c.af == AF_INET6 ? c.sinhim6[i].sin6_port : c.sinhim[i].sin_port);
    snprintf(out, size, "connect to %s port %u", addr, port);
}

// What a failed connect of stream i leads to (the fallback goes on). An
// unanswered connect is never a missing server: no retry, no classic
// fallback; the client ends naming the address, a server abandons the test.
StreamSetup connect_failed(int i)
{
    RunConfig& c = run_config;
    if (errno == ETIMEDOUT) {
        char what[96];
        connect_text(i, what, sizeof what);
        if (!(i > 0 && c.clientserver && !c.client)) err(what);
        report_error(what);
        close_data_streams(i);
        return StreamSetup::abandon;
    }
    if (i == 0 && c.clientserver && (errno == ECONNREFUSED || errno == ECONNRESET) &&
        c.retry_server && c.num_connect_tries <= 4) {
        close(c.fd[0]);
        return StreamSetup::restart;
    }
    if (i == 0 && !c.trans) err("connect");
    if (i > 0) {
        if (c.clientserver && !c.client) {
            close_data_streams(i);
            return StreamSetup::abandon;
        }
        err("connect");
    }
    fall_back_to_classic();
    return StreamSetup::next;
}

// connect() bounded by the handshake deadline (0: no bound): the socket is
// non-blocking for the wait. Returns 0, or -1 with errno (ETIMEDOUT when no
// answer came in time, EINTR when intr was set meanwhile).
int bounded_connect(int fd, const sockaddr* him, socklen_t len)
{
    RunConfig& c = run_config;
    double limit = c.handshake_timeout;
    int flags = fcntl(fd, F_GETFL, 0);
    if (!(limit > 0) || flags < 0) return connect(fd, him, len);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return connect(fd, him, len);
    int r = connect(fd, him, len);
    if (r < 0 && errno == EINPROGRESS) {
        double deadline = monotonic_seconds() + limit;
        for (;;) {
            double left = deadline - monotonic_seconds();
            if (left <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            pollfd p = {fd, POLLOUT, 0};
            int n = poll(&p, 1, poll_ms_until(deadline));
            if (n < 0 && errno == EINTR && !c.intr) continue;
            if (n < 0) break;
            if (n == 0) continue;
            int e = 0;
            socklen_t elen = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) < 0) break;
            if (e == 0) {
                r = 0;
                break;
            }
            // A refused socket may connect again (a late listener), once
            // its failed attempt is dissolved.
            sockaddr dissolve = {};
            dissolve.sa_family = AF_UNSPEC;
            connect(fd, &dissolve, sizeof dissolve);
            errno = e;
            break;
        }
    }
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r;
}

// A client whose control connect failed moves to the next address of the
// name, when there is one: a new socket of that address's family, set up
// as the first was. False when none is left.
bool next_control_address()
{
    RunConfig& c = run_config;
    if (c.ctl_addr == nullptr) return false;
    // The resolver lists each address once per socket type.
    const addrinfo* next = c.ctl_addr->ai_next;
    while (next != nullptr && next->ai_socktype != SOCK_STREAM) next = next->ai_next;
    if (next == nullptr) return false;
    c.ctl_addr = next;
    close(c.fd[0]);
    c.af = c.domain = c.ctl_addr->ai_family;
    prepare_addresses(0, true);
    c.fd[0] = socket(c.domain, SOCK_STREAM, 0);
    if (c.fd[0] < 0) err("socket");
    set_stream_options(0);
    return true;
}

// -v: the control connection got an address other than the name's first.
void show_control_address()
{
    RunConfig& c = run_config;
    if (c.brief > 0 || c.ctl_addr == c.stream_addrs[0]) return;
    int n = 1;
    for (const addrinfo* a = c.stream_addrs[0]; a != nullptr && a != c.ctl_addr; a = a->ai_next)
        if (a->ai_socktype == SOCK_STREAM) ++n;
    char addr[INET6_ADDRSTRLEN];
    numeric_text(c.ctl_addr->ai_addr, addr, sizeof addr);
    notice(stderr, "Info", "control connection to %s (address %d of the name)", addr, n);
}

// Connecting side of stream i. A failed control connection of a
// transmitting client falls back to classic mode and returns next.
StreamSetup connect_stream(int i, bool* connected)
{
    RunConfig& c = run_config;
    *connected = false;
    set_debug_option(i);
    usleep(20000);
    bool mss_due = start_mss(i);
    // One try is one round over the addresses of the name (see -a).
    ++c.num_connect_tries;
    int tries = 0;
    for (;;) {
        const sockaddr* him = c.af == AF_INET6 ? reinterpret_cast<const sockaddr*>(&c.sinhim6[i])
                                               : reinterpret_cast<const sockaddr*>(&c.sinhim[i]);
        if (bounded_connect(c.fd[i], him, addr_len()) == 0) break;
        // Every address of the server's name is tried before the failure
        // counts (a retry, the classic fallback).
        if (i == 0 && c.client && next_control_address()) continue;
        // A loaded peer may not listen on this data port yet. The first
        // classic stream is not retried: refused, there is no receiver.
        bool late_listener = c.clientserver ? i > 0 && c.client : i > 1;
        bool retry = late_listener && errno == ECONNREFUSED && tries < data_connect_tries;
        if (!retry) return connect_failed(i);
        // Linux lets a socket whose connect was refused connect again, with
        // its options and its bound port as they are.
        ++tries;
        usleep(data_connect_pause);
    }
    if (mss_due) try_mss(c.fd[i], true);
    if (i == 0 && c.client) show_control_address();
    *connected = true;
    return StreamSetup::next;
}

// A client waiting for the server to open a data connection also watches
// the control connection: lines the server writes meanwhile are kept for
// later, its end means the server gave the test up.
void client_wait_for_connection(int i, double deadline)
{
    pollfd p[2] = {{run_config.fd[i], POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        int wait_ms = -1;
        if (run_config.handshake_timeout > 0) wait_ms = poll_ms_until(deadline);
        int n = poll(p, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            err("poll");
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            err("no data connection from server");
        }
        if (p[0].revents) return;
        if (p[1].revents) {
            int r = ctl_fill();
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) server_aborted();
        }
    }
}

// The address of a sockaddr (IPv4, or IPv6 with IPv4-mapped ones as IPv4)
// as bytes, for comparing hosts without their ports.
std::string host_bytes(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            return std::string(reinterpret_cast<const char*>(&a->sin6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 16);
    }
    return std::string();
}

// A client takes a data connection only from the server: the data host it
// names for the stream, or the peer of its control connection.
bool from_server(int i)
{
    const RunConfig& c = run_config;
    std::string peer = host_bytes(reinterpret_cast<const sockaddr*>(&c.frominet));
    if (peer.empty()) return false;
    for (const addrinfo* a = c.stream_addrs[i]; a != nullptr; a = a->ai_next)
        if (host_bytes(a->ai_addr) == peer) return true;
    sockaddr_storage ctl = {};
    socklen_t len = sizeof ctl;
    if (getpeername(c.fd[0], reinterpret_cast<sockaddr*>(&ctl), &len) < 0) return false;
    return host_bytes(reinterpret_cast<const sockaddr*>(&ctl)) == peer;
}

// Listening side of stream i: listen, accept one connection, keep it.
StreamSetup accept_stream(int i)
{
    RunConfig& c = run_config;
    if (i == 0 && c.clientserver && !c.client) {
        accept_control();
        return StreamSetup::next;
    }
    bool mss_due = start_mss(i);
    listen(c.fd[i], 1);
    set_debug_option(i);
    if (mss_due) mss_due = !try_mss(c.fd[i], false);
    bool server_data = c.clientserver && !c.client && i > 0;
    if (server_data) start_accept_alarm();
    bool client_data = c.clientserver && c.client && i > 0;
    // The end of a client's wait for its data connection (unused when the
    // handshake deadline is 0, no bound).
    double deadline = monotonic_seconds() + run_config.handshake_timeout;
    int accept_errno = 0;
    for (;;) {
        if (client_data) client_wait_for_connection(i, deadline);
        socklen_t fromlen = sizeof c.frominet;
        c.nfd = accept(c.fd[i], reinterpret_cast<sockaddr*>(&c.frominet), &fromlen);
        accept_errno = errno;
        c.fromlen = static_cast<int>(fromlen);
        if (!client_data || c.nfd < 0 || from_server(i)) break;
        // Another host came first: it gets nothing, and the wait goes on.
        char text[INET6_ADDRSTRLEN];
        numeric_text(reinterpret_cast<const sockaddr*>(&c.frominet), text, sizeof text);
        close(c.nfd);
        notice(stderr, "Warning", "data connection from %s refused: not the server", text);
    }
    if (server_data) stop_accept_alarm();
    if (c.nfd < 0) {
        errno = accept_errno;
        if (errno == EINTR && server_data) {
            close_data_streams(i);
            return StreamSetup::abandon;
        }
        err("accept");
    }
    c.af = c.frominet.ss_family;
    close(c.fd[i]);
    c.fd[i] = c.nfd;
    if (i > 0) set_tcp_tuning(c.fd[i]);  // kept from the listener, but read back here
    if (mss_due) try_mss(c.fd[i], true);
    return StreamSetup::next;
}

// datamss read back on the last TCP stream, and the "connect to" line.
void after_connection(int i, bool connecting)
{
    RunConfig& c = run_config;
    if (i != c.nstream) return;
    socklen_t len = sizeof c.datamss;
    if (getsockopt(c.fd[i], IPPROTO_TCP, TCP_MAXSEG, &c.datamss, &len) < 0)
        err("get dataconn maximum segment size didn't work");
    if (c.format & FMT_DEBUGMTU) {
        // A server's line goes to its client, whose -fdebugmtu asked for it:
        // a --nofork server's standard error is its own (or its log).
        FILE* to = c.clientserver && !c.client ? stdout : stderr;
        fprintf(to, "datamss = %d\n", c.datamss);
        fflush(to);
    }
    if (connecting && c.brief < 1) {
        char text[INET6_ADDRSTRLEN];
        const sockaddr* him = c.af == AF_INET6 ? reinterpret_cast<const sockaddr*>(&c.sinhim6[i])
                                               : reinterpret_cast<const sockaddr*>(&c.sinhim[i]);
        numeric_text(him, text, sizeof text);
        print_prefix(stdout);
        printf(parse_form() ? connect_parse : connect_plain, text);
        print_mss_suffix();
    }
}

// The accepted peer: the "accept from" line, and on stream 0 the client's
// address for the data streams.
void after_accept(int i)
{
    RunConfig& c = run_config;
    sockaddr_storage peer = {};
    socklen_t len = addr_len();
    if (getpeername(c.fd[i], reinterpret_cast<sockaddr*>(&peer), &len) < 0) err("getpeername");
    if (i == c.nstream && c.brief < 1) {
        char text[INET6_ADDRSTRLEN];
        numeric_text(reinterpret_cast<const sockaddr*>(&peer), text, sizeof text);
        print_prefix(stdout);
        printf(parse_form() ? accept_parse : accept_plain, text);
        print_mss_suffix();
    }
    if (i == 0) take_client_address(peer);
}

}  // namespace

bool is_connecting_side(int i)
{
    const RunConfig& c = run_config;
    if (i == 0) return c.client != 0;
    return c.trans != c.reverse;
}

void open_control_listener()
{
    RunConfig& c = run_config;
    prepare_addresses(0, false);
    int type = SOCK_STREAM;
    if (keeps_listener()) type |= SOCK_CLOEXEC;
    c.fd[0] = socket(c.domain, type, 0);
    if (c.fd[0] < 0) err("socket");
    set_stream_options(0);
    if (listen(c.fd[0], keeps_listener() ? SOMAXCONN : 1) < 0) err("listen");
    c.listen_fd = c.fd[0];
    c.server_domain = c.domain;
}

bool open_data_listeners()
{
    RunConfig& c = run_config;
    if (c.host3 || c.traceroute || c.skip_data) return true;
    for (int i = 1; i <= c.nstream; ++i) {
        if (is_connecting_side(i) || c.pre_bound[i]) continue;
        prepare_addresses(i, false);
        c.fd[i] = socket(c.domain, c.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (c.fd[i] < 0) err("socket");
        c.pre_bound[i] = 1;
        if (bind_stream(i) == 0 && (c.udp || listen(c.fd[i], 1) == 0)) continue;
        int e = errno;
        int port = c.port + i - 1;
        char what[64];
        snprintf(what, sizeof what, "data port %d busy", port);
        if (c.client) {
            snprintf(what, sizeof what, "bind data port %d", port);
            err(what);
        }
        std::string refusal = refusal_text(what, "bind: %s\n", strerror(e));
        fputs(refusal.c_str(), stdout);
        fflush(stdout);
        return false;
    }
    return true;
}

StreamSetup setup_stream(int i)
{
    RunConfig& c = run_config;
    if (c.clientserver && !c.client) name_client_host();
    if (i > 0 && c.skip_data) return StreamSetup::leave_loop;

    bool connecting = is_connecting_side(i);
    if (i == 0 && c.client) {
        // Every round of control connects starts at the name's first address.
        c.ctl_addr = c.stream_addrs[0];
        c.af = c.domain = c.ctl_addr->ai_family;
    }
    prepare_addresses(i, connecting);
    bool udp_data = c.udp && i > 0;
    // A forking server's listening socket outlives its clients; no process
    // that exec()s a program keeps it. The first listener of every variant
    // was opened before the background fork.
    bool kept_listener = i == 0 && c.listen_fd >= 0;
    if (!kept_listener) {
        if (!(i > 0 && c.pre_bound[i])) {
            int type = udp_data ? SOCK_DGRAM : SOCK_STREAM;
            if (i == 0 && keeps_listener()) type |= SOCK_CLOEXEC;
            c.fd[i] = socket(c.domain, type, 0);
            if (c.fd[i] < 0) err("socket");
        }
        // Set before the header, which shows what the kernel took.
        if (i > 0) set_tcp_tuning(c.fd[i]);
        if (i == c.nstream) last_stream_actions();
        set_stream_options(i);
    }

    if (!udp_data) {
        if (connecting) {
            bool connected;
            StreamSetup step = connect_stream(i, &connected);
            if (step != StreamSetup::next) return step;
            if (connected) after_connection(i, true);
        } else {
            StreamSetup step = accept_stream(i);
            if (step != StreamSetup::next) return step;
            after_connection(i, false);
            after_accept(i);
        }
    }
    set_stream_timeouts(i);
    read_back_windows(i);
    return StreamSetup::next;
}
