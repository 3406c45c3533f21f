// The server's final lines on the client: collection into srvrbuf with the
// server's figures taken from its result and stats lines, the identifier
// inserted, warnings shown at once in brief mode, the added drop/loss line of
// a UDP transmitter; then the trailer and the close of the control connection.
// Writes run_config.srvrbuf, srvr_MB, srvr_realt, srvr_KBps, srvr_Mbps,
// srvr_cpu_util, got_srvr_output, ctlconn, fd[0].
#include "control/server_results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "control/handshake.h"
#include "control/line_reader.h"
#include "control/relay.h"
#include "control/tcp_tuning.h"
#include "report/clocks.h"
#include "report/omit.h"
#include "report/results.h"
#include "report/tcp_info.h"
#include "report/udp_report.h"

namespace {

constexpr const char* result_scan_plain =
    "zarvel-%*c: %lf MB in %lf real seconds = %lf KB/sec = %lf Mbps\n";
constexpr const char* result_scan_parse =
    "zarvel-%*c: megabytes=%lf real_seconds=%lf rate_KBps=%lf rate_Mbps=%lf\n";

// A server line that did not fit into srvrbuf. It is not collected; in
// brief mode the trailer shows it whole before the lines that follow it.
// Client state, emptied by read_server_results at its start: a server's
// per-client reset has nothing here to reset.
char unfit_line[sizeof RunConfig::srvrbuf];
size_t unfit_len = 0;

bool got_result_line = false;  // the server's result line arrived
int end_errno = 0;             // why the collection ended early (ETIMEDOUT: the wait limit)

bool contains(const char* line, const char* word)
{
    return strstr(line, word) != nullptr;
}

void set_aside(const char* line, size_t len)
{
    if (len >= sizeof unfit_line) len = sizeof unfit_line - 1;
    memcpy(unfit_line, line, len);
    unfit_line[len] = '\0';
    unfit_len = len;
}

// The form the server's lines come in: the client's own, except that a
// -fjson client asks old servers for the plain form.
bool server_parse_form()
{
    return json_output() ? (run_config.srvr_format & FMT_PARSE) != 0 : parse_form();
}

// In brief mode the server's warnings and errors are shown at once.
bool show_now(const char* line)
{
    return run_config.brief > 0 && server_line_alerts(line);
}

void scan_result(const char* line)
{
    RunConfig& c = run_config;
    int n;
    if (server_parse_form())
        n = sscanf(line, result_scan_parse, &c.srvr_MB, &c.srvr_realt, &c.srvr_KBps, &c.srvr_Mbps);
    else
        n = sscanf(line, result_scan_plain, &c.srvr_MB, &c.srvr_realt, &c.srvr_KBps, &c.srvr_Mbps);
    if (n >= 1) got_result_line = true;
}

// The CPU share, by the pattern with hours first, then the one without.
void scan_stats(const char* line)
{
    bool parse = server_parse_form();
    // The stats text follows the prefix (and "stats=cpu" in the parse form).
    int at = -1;
    sscanf(line, parse ? "zarvel-%*c: stats=cpu %n" : "zarvel-%*c: %n", &at);
    if (at >= 0) scan_cpu_share(line + at, parse, &run_config.srvr_cpu_util);
}

// The drop/loss line a UDP transmitter adds behind the server's result:
// own megabytes sent against the megabytes the server counted.
size_t build_added_line(char* dst, size_t size)
{
    double t = own_mb();
    double r = run_config.srvr_MB;
    omit_loss_figures(&t, &r);
    size_t len = static_cast<size_t>(snprintf(dst, size, "zarvel-r:"));
    int n = format_drops(dst + len, size - len, t, r);
    if (n > 0) len += static_cast<size_t>(n);
    if (len > size - 2) len = size - 2;
    n = format_loss(dst + len, size - len, t, r, false);
    if (n > 0) len += static_cast<size_t>(n);
    if (len > size - 2) len = size - 2;
    dst[len++] = '\n';
    dst[len] = '\0';
    return len;
}

// One line of the control connection, retried when a signal interrupts it.
int read_line(char* dst, int size)
{
    for (;;) {
        int n = ctl_read_line(dst, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// The collection blocks until the server ends the connection, also when the
// transfer left descriptor 0 non-blocking ("DONE" seen while transmitting).
void make_blocking()
{
    int flags = fcntl(0, F_GETFL, 0);
    if (flags != -1 && (flags & O_NONBLOCK)) fcntl(0, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

ServerLine collect_server_line(char* line, size_t n, size_t room)
{
    RunConfig& c = run_config;
    ServerLine v;
    size_t len = n;
    if (len == 0 || line[len - 1] != '\n') {  // did not fit
        v.unfit = true;
        v.len = len;
        return v;
    }
    // A line with a NUL byte keeps the text before it.
    size_t text_len = strlen(line);
    if (text_len + 1 < len) {
        line[text_len] = '\n';
        line[text_len + 1] = '\0';
        len = text_len + 1;
    }

    note_server_workers(line);
    if (scan_server_omit_line(line, server_parse_form())) {
        // The seconds the server omitted: collected like any other line.
    } else if (c.udpstats && scan_server_udp_line(line)) {
        // -fudpstats figures: collected like any other line, except that a
        // transmitting client prints the receiver's figures itself (with its
        // exact count of sent datagrams), so with -v they would show twice.
        // A JSON object keeps them: it says it is the server's.
        if (c.trans && !json_output()) {
            *line = '\0';
            return v;
        }
    } else if (contains(line, "real") && contains(line, "seconds")) {
        scan_result(line);
        if (c.udp && c.trans) {
            if (!insert_ident(line, len, room, "zarvel-r", false)) {
                v.unfit = true;
                v.len = len;
                return v;
            }
            char added[256];
            size_t alen = build_added_line(added, sizeof added - sizeof c.ident);
            insert_ident(added, alen, sizeof added, "zarvel-", false);
            if (len + alen + 1 > room) {  // the result stays, the added line does not fit
                v.len = len;
                v.stop = true;
                return v;
            }
            memcpy(line + len, added, alen + 1);
            if (show_now(line + len)) v.show = line + len;
            v.len = len + alen;
            return v;
        }
    } else if (contains(line, "sys")) {
        scan_stats(line);
    } else if (contains(line, "KB/cpu") && !c.verbose) {
        *line = '\0';  // the CPU line only with -vv
        return v;
    }

    if (!insert_ident(line, len, room, "zarvel-", false)) {
        v.unfit = true;
        v.len = len;
        return v;
    }
    note_server_tcp_line(line);
    if (show_now(line)) v.show = line;
    v.len = len;
    return v;
}

void read_server_results()
{
    RunConfig& c = run_config;
    size_t used = 0;
    c.srvrbuf[0] = '\0';
    unfit_len = 0;
    got_result_line = false;
    end_errno = 0;
    make_blocking();

    for (;;) {
        size_t room = sizeof c.srvrbuf - used;
        if (room < 2) break;
        char* line = c.srvrbuf + used;
        int n = read_line(line, static_cast<int>(room));
        if (n <= 0) {
            if (n < 0) end_errno = errno;
            *line = '\0';
            break;
        }
        note_server_tuning(line);
        ServerLine v = collect_server_line(line, static_cast<size_t>(n), room);
        if (v.unfit) {
            set_aside(line, v.len);
            *line = '\0';
            break;
        }
        if (v.show) {
            json_server_lines(true);
            fputs(v.show, stdout);
            fflush(stdout);
            json_server_lines(false);
        }
        used += v.len;
        if (v.stop) break;
    }
    c.got_srvr_output = 1;
}

void require_server_results()
{
    RunConfig& c = run_config;
    if (got_result_line) return;
    // What the server said (its errors, in brief mode already shown), then
    // the failure: the transfer is not reported as a result.
    if (c.brief <= 0) {
        json_server_lines(true);
        fputs(c.srvrbuf, stdout);
        fflush(stdout);
        json_server_lines(false);
    }
    if (end_errno == ETIMEDOUT) {
        errno = ETIMEDOUT;
        report_error("no results from server");
    }
    server_aborted();
}

void print_server_trailer()
{
    RunConfig& c = run_config;
    json_server_lines(true);
    if (c.brief > 0) {
        if (unfit_len > 0) fwrite(unfit_line, 1, unfit_len, stdout);
        unfit_len = 0;
        char line[4096];
        for (;;) {
            int n = read_line(line, static_cast<int>(sizeof line));
            if (n <= 0) break;
            fwrite(line, 1, static_cast<size_t>(n), stdout);
        }
    } else {
        fputs("\n", stdout);
        if (c.got_srvr_output) fputs(c.srvrbuf, stdout);
    }
    fflush(stdout);
    json_server_lines(false);

    // Descriptor 0 is a duplicate of the control socket fd[0]; ctlconn is
    // opened on fd[0], so its fclose closes that descriptor.
    close(0);
    bool ctlconn_owns_fd = c.ctlconn && fileno(c.ctlconn) == c.fd[0];
    if (c.ctlconn) fclose(c.ctlconn);
    c.ctlconn = nullptr;
    if (!ctlconn_owns_fd && c.fd[0] > 0) close(c.fd[0]);
    c.fd[0] = -1;
}
