// The client's relay of the server's lines during the transfer (phase 1,
// called from the transmit loop when descriptor 0 is readable) and right
// after it (phase 2, up to the server's "DONE"). Lines come through the one
// buffered reader of descriptor 0, so a line is always relayed whole.
// Writes run_config.intervalbuf, got_done, intr, do_poll.
#include "control/relay.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "config/messages.h"
#include "config/run_config.h"
#include "control/line_reader.h"

namespace {

constexpr char got_done_msg[] = "got DONE\n";
constexpr char got_done2_msg[] = "got DONE 2\n";
constexpr char rest_msg[] = "getting rest of server output\n";
constexpr char server_role[] = "zarvel-r";  // prefix of the receiving server's lines
constexpr int server_role_len = 8;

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

// Writes the n bytes of a line from the peer, preceded by "<name>: " when
// an identifier is set.
void show_line(const char* line, int n)
{
    print_ident_label(stdout);
    fwrite(line, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
}

// A line of the receiving server: shown in brief mode only when it warns,
// fails or debugs; the identifier goes in behind "zarvel-r".
void show_server_line(const char* line, int n)
{
    RunConfig& c = run_config;
    if (c.brief > 0 && !server_line_alerts(line)) return;
    if (c.ident[0] != '\0') {
        fputs(server_role, stdout);
        fputs(c.ident, stdout);
        fwrite(line + server_role_len, 1, static_cast<size_t>(n - server_role_len), stdout);
    } else {
        fwrite(line, 1, static_cast<size_t>(n), stdout);
    }
    fflush(stdout);
}

}  // namespace

bool server_line_alerts(const char* line)
{
    return std::strstr(line, "Warning") != nullptr || std::strstr(line, "Error") != nullptr ||
           std::strstr(line, "Debug") != nullptr;
}

void relay_server_lines()
{
    RunConfig& c = run_config;
    for (;;) {
        // Ends at EAGAIN (no whole line yet), end of file or an error.
        int n = ctl_read_line(c.intervalbuf, sizeof c.intervalbuf);
        if (n <= 0) return;
        if (is_done(c.intervalbuf)) {
            debugpoll(got_done_msg);
            c.got_done = 1;
            c.intr = 1;
            c.do_poll = 0;
            return;
        }
        if (std::strncmp(c.intervalbuf, server_role, server_role_len) == 0)
            show_server_line(c.intervalbuf, n);
        else
            show_line(c.intervalbuf, n);
    }
}

void relay_rest()
{
    RunConfig& c = run_config;
    debugpoll(rest_msg);

    int flags = fcntl(0, F_GETFL, 0);
    if (flags < 0) err("fcntl 3");
    if (fcntl(0, F_SETFL, flags & ~O_NONBLOCK) < 0) err("fcntl 4");

    for (;;) {
        int n = ctl_read_line(c.intervalbuf, sizeof c.intervalbuf);
        if (n <= 0) return;
        if (is_done(c.intervalbuf)) {
            debugpoll(got_done2_msg);
            return;
        }
        bool interval_report = std::strstr(c.intervalbuf, " MB / ") != nullptr &&
                               std::strstr(c.intervalbuf, " sec = ") != nullptr;
        if (interval_report || c.brief <= 0) show_line(c.intervalbuf, n);
    }
}
