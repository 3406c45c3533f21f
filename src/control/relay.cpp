// The client's relay of the server's lines during the transfer (phase 1,
// called from the transmit loop when descriptor 0 is readable) and right
// after it (phase 2, up to the server's "DONE"). Lines come through the one
// buffered reader of descriptor 0, so a line is always relayed whole.
// Writes run_config.intervalbuf, got_done, intr, do_poll, server_workers.
#include "control/relay.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "control/line_reader.h"
#include "control/tcp_tuning.h"

namespace {

constexpr char got_done_msg[] = "got DONE\n";
constexpr char got_done2_msg[] = "got DONE 2\n";
constexpr char rest_msg[] = "getting rest of server output\n";
constexpr char server_role[] = "zarvel-r";  // prefix of the receiving server's lines
constexpr size_t server_role_len = sizeof server_role - 1;

bool is_done(const char* line)
{
    return std::strncmp(line, "DONE", 4) == 0;
}

void debugpoll(const char* msg)
{
    if (run_config.format & FMT_DEBUGPOLL) {
        fputs(msg, stdout);
        fflush(stdout);
    }
}

// The text a relayed line is shown as: scratch of relay_server_lines,
// rewritten for each line, so nothing here outlives a line.
char shown[sizeof RunConfig::intervalbuf + sizeof RunConfig::ident + 2];

// Appends n bytes to dst (len used of size), as many as fit; returns the new length.
size_t append(char* dst, size_t len, size_t size, const char* text, size_t n)
{
    if (n > size - 1 - len) n = size - 1 - len;
    memcpy(dst + len, text, n);
    dst[len + n] = '\0';
    return len + n;
}

void show(RelayLine v)
{
    if (v.len == 0) return;
    json_server_lines(true);
    fwrite(shown, 1, v.len, stdout);
    fflush(stdout);
    json_server_lines(false);
}

// Reads the server's next line into intervalbuf, takes the tuning and
// worker figures it may carry and judges it (relay_line, its text in
// shown). False when no line came.
bool next_relay_line(bool rest, RelayLine& v)
{
    RunConfig& c = run_config;
    int n = ctl_read_line(c.intervalbuf, sizeof c.intervalbuf);
    if (n <= 0) return false;
    note_server_tuning(c.intervalbuf);
    v = relay_line(c.intervalbuf, static_cast<size_t>(n), rest, shown, sizeof shown);
    note_server_workers(c.intervalbuf);
    return true;
}

// An interval report of the server in the form the client asked for (plain,
// or with -fparse its key=value twin): shown after the transfer in brief
// mode too. Every report line form the server may send is recognised here.
bool interval_report_line(const char* line)
{
    // A -fjson client asks old servers for the plain form.
    bool parse = json_output() ? (run_config.srvr_format & FMT_PARSE) != 0 : parse_form();
    // The -fudpstats line that follows each report (report/udp_report.cpp).
    if (run_config.udpstats && std::strncmp(line, parse ? "udp_rcvd=" : "UDP: ", parse ? 9 : 5) == 0)
        return true;
    if (parse) return std::strstr(line, "megabytes=") != nullptr && std::strstr(line, " real_sec=") != nullptr;
    return std::strstr(line, " MB / ") != nullptr && std::strstr(line, " sec = ") != nullptr;
}

}  // namespace

bool server_line_alerts(const char* line)
{
    return std::strstr(line, "Warning") != nullptr || std::strstr(line, "Error") != nullptr ||
           std::strstr(line, "Debug") != nullptr;
}

RelayLine relay_line(const char* line, size_t n, bool rest, char* dst, size_t size)
{
    RunConfig& c = run_config;
    RelayLine v;
    if (size == 0) return v;
    dst[0] = '\0';
    if (is_done(line)) {
        v.done = true;
        return v;
    }
    if (rest) {
        // After the transfer only the interval reports, unless verbose.
        if (!interval_report_line(line) && c.brief > 0) return v;
    } else if (std::strncmp(line, server_role, server_role_len) == 0) {
        // A line of the receiving server: shown in brief mode only when it
        // warns, fails or debugs; the identifier goes in behind "zarvel-r".
        if (c.brief > 0 && !server_line_alerts(line)) return v;
        size_t len = append(dst, 0, size, line, n);
        insert_ident(dst, len, size, server_role, true);
        v.len = len;
        return v;
    }
    const char* label = ident_label();
    size_t len = append(dst, 0, size, label, std::strlen(label));
    v.len = append(dst, len, size, line, n);
    return v;
}

void note_server_workers(const char* line)
{
    if (run_config.workers <= 1 || std::strncmp(line, "zarvel-", 7) != 0) return;
    const char* at = std::strstr(line, " workers=");
    if (at != nullptr) std::sscanf(at, " workers=%d", &run_config.server_workers);
}

void worker_count_notice()
{
    const RunConfig& c = run_config;
    if (c.workers <= 1 || c.server_workers > 0 || c.skip_data || c.host3) return;
    notice(stdout, "Info", "the server ran its side in one process (it does not take --workers)");
}

void relay_server_lines()
{
    RunConfig& c = run_config;
    RelayLine v;
    // Ends at EAGAIN (no whole line yet), end of file or an error.
    while (next_relay_line(false, v)) {
        if (v.done) {
            debugpoll(got_done_msg);
            c.got_done = 1;
            c.intr = 1;
            c.do_poll = 0;
            return;
        }
        show(v);
    }
}

void relay_rest()
{
    debugpoll(rest_msg);

    int flags = fcntl(0, F_GETFL, 0);
    if (flags < 0) err("fcntl 3");
    if (fcntl(0, F_SETFL, flags & ~O_NONBLOCK) < 0) err("fcntl 4");

    RelayLine v;
    while (next_relay_line(true, v)) {
        if (v.done) {
            debugpoll(got_done2_msg);
            return;
        }
        show(v);
    }
}
