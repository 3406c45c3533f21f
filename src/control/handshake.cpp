// The control handshake of both sides: greeting and versions, the client's
// retries and its fallback for servers that do not know the greeting, the
// parameter line exchange and the OK/KO verdict.
// Writes ctlconn, fd[0] and descriptor 0 (client), stdin_fd, srvr_helo, the
// peer version fields and irvers, request_state, udplossinfo, two_bod,
// handle_urg; the greeting lines are read into buf.
#include "control/handshake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/data_buffer.h"
#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "control/line_reader.h"
#include "control/line_scan.h"
#include "control/param_line.h"
#include "report/timers.h"

namespace {

constexpr char helo_fmt[] = "HELO zarvel v%d.%d.%d\n";
constexpr char ok_fmt[] = "OK v%d.%d.%d\n";

// A -s transmitter's standard input is in stdin_fd. Set once per process on
// purpose: a reconnect must not take the control socket as the data source.
// Only clients read it, so a server's per-client reset leaves it alone.
bool stdin_kept = false;

bool starts_ko(const char* line)
{
    return line[0] == 'K' && line[1] == 'O';
}

// The failure pair: "error from server" on standard output and "server
// aborted connection" on standard error.
void failure_pair()
{
    reason_line("error from server");
    fflush(stdout);
    fputs("server aborted connection\n", stderr);
    fflush(stderr);
}

// Reads one line from the server into buf; a read interrupted by a signal
// whose handler does not restart calls is repeated.
int read_reply()
{
    RunConfig& c = run_config;
    int n;
    do {
        n = ctl_read_line(c.buf, c.mallocsize);
    } while (n < 0 && errno == EINTR);
    return n;
}

// ctlconn writes to the control socket, descriptor 0 reads it.
void open_control_streams()
{
    RunConfig& c = run_config;
    // With standard input closed at start the socket may have become
    // descriptor 0 itself; move it so that 0 can be replaced below.
    bool stdin_closed = c.fd[0] == 0;
    if (stdin_closed) {
        int moved = fcntl(0, F_DUPFD, 3);
        if (moved < 0) err("dup");
        c.fd[0] = moved;
    }
    c.ctlconn = fdopen(c.fd[0], "w");
    if (c.ctlconn == nullptr) err("fdopen: ctlconn for writing");
    // A transmitter of standard input keeps its data source apart from the
    // control connection (once: later connects find 0 already replaced).
    // Without a standard input it reads -1 and ends at once.
    if (!c.sinkmode && c.trans && !stdin_kept) {
        c.stdin_fd = stdin_closed ? -1 : fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (c.stdin_fd < 0 && !stdin_closed && errno != EBADF) err("dup");
        stdin_kept = true;
    }
    if (dup2(c.fd[0], 0) < 0) err("dup");
    ctl_reader_reset();
}

// Before the stream loop connects again: the control connection is closed
// on both descriptors, and descriptor 0 is held by the null device so that
// the new socket does not land on it.
Handshake restart_connection()
{
    RunConfig& c = run_config;
    fclose(c.ctlconn);
    c.ctlconn = nullptr;
    c.fd[0] = -1;
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0) err("open /dev/null");
    if (null_fd != 0) {
        if (dup2(null_fd, 0) < 0) err("dup");
        close(null_fd);
    }
    ctl_reader_reset();
    return Handshake::restart;
}

// The server refused. Its reason and detail lines go to standard error
// after "server ".
[[noreturn]] void relay_refusal()
{
    RunConfig& c = run_config;
    reason_line("error from server");
    fflush(stdout);
    fputs("server ", stderr);
    fflush(stderr);
    for (;;) {
        int n = read_reply();
        if (n <= 0 || starts_ko(c.buf)) break;
        fputs(c.buf, stderr);
        fflush(stderr);
    }
    fflush(stderr);
    exit(1);
}

// The client's greeting or request did not come (in time).
bool stop_handshake()
{
    set_handshake_deadline(0);
    return false;
}

// A wait for the server that ended at the deadline is fatal with a clear
// message; anything else that ended the wait is the server going away.
[[noreturn]] void no_reply(const char* what)
{
    if (errno == ETIMEDOUT) err(what);
    server_aborted();
}

}  // namespace

std::string server_greeting()
{
    const RunConfig& c = run_config;
    char hello[64];
    snprintf(hello, sizeof hello, helo_fmt, c.vers_major, c.vers_minor, c.vers_delta);
    return hello;
}

Handshake client_handshake()
{
    RunConfig& c = run_config;
    client_mss_check();
    open_control_streams();
    ctl_set_wait_limit(c.handshake_timeout);

    if (c.srvr_helo) {
        errno = 0;
        fprintf(c.ctlconn, helo_fmt, c.vers_major, c.vers_minor, c.vers_delta);
        // A reset that arrived before the greeting went out is reported by
        // the write; the read after it only sees the end of the connection.
        int write_errno = fflush(c.ctlconn) == 0 ? 0 : errno;
        int n = read_reply();
        if (n <= 0) {
            bool reset = (n < 0 && errno == ECONNRESET) || write_errno == ECONNRESET;
            if (reset && c.num_connect_tries <= 4 && c.retry_server) return restart_connection();
            no_reply("no greeting reply from server");
        }
        if (scan_version(c.buf, "HELO zarvel v", &c.rvers_major, &c.rvers_minor, &c.rvers_delta) < 3) {
            // An old server: skip its refusal and connect again without a greeting.
            c.rvers_major = c.rvers_minor = c.rvers_delta = 0;
            c.irvers = 0;
            c.srvr_helo = 0;
            int n;
            do {
                n = read_reply();
            } while (n > 0 && !starts_ko(c.buf));
            return restart_connection();
        }
        c.irvers = version_integer(c.rvers_major, c.rvers_minor, c.rvers_delta);
    }

    send_param_line();

    if (read_reply() <= 0) no_reply("no reply to the test request from server");
    // The feature switches follow the greeting's version, not the reply's.
    if (c.irvers <= 30402) c.udplossinfo = 0;
    if (c.irvers > 50400) {
        c.two_bod = 1;
        c.handle_urg = 1;
    }
    if (c.buf[0] != 'O' || c.buf[1] != 'K') relay_refusal();
    if (scan_version(c.buf, "OK v", &c.rvers_major, &c.rvers_minor, &c.rvers_delta) < 3)
        c.rvers_major = c.rvers_minor = c.rvers_delta = 0;
    c.irvers = version_integer(c.rvers_major, c.rvers_minor, c.rvers_delta);
    // The server's lines were read into buf: the data streams must carry
    // the pattern from their first byte.
    pattern(c.buf, c.buflen);
    // A third party run or a route trace is relayed for as long as the
    // outside program runs; only a transfer's answers are bounded.
    if (c.host3 || c.traceroute) ctl_set_wait_limit(0);
    usleep(10000);
    return Handshake::ok;
}

void server_aborted()
{
    // Show what the server said before it went away, without waiting for more.
    int flags = fcntl(0, F_GETFL, 0);
    if (flags != -1) fcntl(0, F_SETFL, flags | O_NONBLOCK);
    char line[1024];
    for (int i = 0; i < 4096; ++i) {
        if (ctl_read_line(line, sizeof line) <= 0) break;
        fputs(line, stderr);
    }
    fflush(stderr);
    failure_pair();
    exit(1);
}

bool server_handshake()
{
    RunConfig& c = run_config;
    // An empty buffer before each read: a connection that ends early must
    // never leave an earlier client's line to be parsed.
    c.buf[0] = '\0';
    set_handshake_deadline(c.handshake_timeout);
    if (fgets(c.buf, c.mallocsize, c.ctlconn) == nullptr) return stop_handshake();
    if (scan_version(c.buf, "HELO zarvel v", &c.rvers_major, &c.rvers_minor, &c.rvers_delta) == 3) {
        printf(helo_fmt, c.vers_major, c.vers_minor, c.vers_delta);
        fflush(stdout);
        c.buf[0] = '\0';
        if (fgets(c.buf, c.mallocsize, c.ctlconn) == nullptr) return stop_handshake();
    }
    set_handshake_deadline(0);
    if (c.handshake_expired) return false;
    c.irvers = version_integer(c.rvers_major, c.rvers_minor, c.rvers_delta);

    c.request_state = 1;
    if (!parse_param_line()) return false;
    c.request_state = 2;
    return true;
}

void server_agree()
{
    RunConfig& c = run_config;
    printf(ok_fmt, c.vers_major, c.vers_minor, c.vers_delta);
    fflush(stdout);
    if (c.udp && c.interval != 0 && c.buflen > 31 && c.irvers > 30402) c.udplossinfo = 1;
    if (c.irvers > 50400) {
        c.two_bod = 1;
        c.handle_urg = 1;
    }
    if (c.trans != c.reverse) usleep(50000);  // the client listens first
}
