// A server's log line for each client (--logfile): when, who, what was asked
// and how it ended, written by the process that served the client once its
// standard output is the log again. Reads run_config only.
#include "server/client_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "config/run_config.h"
#include "config/timestamps.h"
#include "config/write_whole.h"

namespace {

constexpr char lead[] = "%.*s%s: client %s: ";
constexpr char request_fmt[] = "%s, client %s, %d stream%s, buflen %d, ";
constexpr char time_limit[] = "%.2f seconds";
constexpr char count_fmt[] = "%llu buffers";
constexpr char result[] = "%s: %.4f MB in %.2f real seconds = %.4f Mbps\n";

// The accepted request in short, taken before the transfer changes the count;
// scratch of one client, rewritten by note_client_request for the next.
char request[160];

}  // namespace

void note_client_request()
{
    const RunConfig& c = run_config;
    if (c.logfile == nullptr) return;
    int n = snprintf(request, sizeof request, request_fmt, c.udp ? "udp" : "tcp", c.trans ? "receives" : "transmits",
                     c.nstream, c.nstream == 1 ? "" : "s", c.buflen);
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) return;
    if (c.timeout != 0)
        snprintf(request + n, sizeof request - static_cast<size_t>(n), time_limit, c.timeout);
    else
        snprintf(request + n, sizeof request - static_cast<size_t>(n), count_fmt, static_cast<unsigned long long>(c.nbuf));
}

void log_client_line()
{
    const RunConfig& c = run_config;
    if (c.logfile == nullptr) return;
    char addr[INET6_ADDRSTRLEN] = "?";
    if (c.af == AF_INET6)
        inet_ntop(AF_INET6, &c.clientaddr6, addr, sizeof addr);
    else
        inet_ntop(AF_INET, &c.clientaddr, addr, sizeof addr);
    char stamp[STAMP_MAX];
    // The log's own form: the client's -fparse is for its lines, not these.
    size_t n = format_stamp(stamp, false);
    // The whole line in one write: the per-client processes of a forking
    // server append to the same file at the same time.
    char line[512];
    int at = snprintf(line, sizeof line, lead, static_cast<int>(n), stamp, c.trans ? "zarvel-t" : "zarvel-r", addr);
    if (at < 0 || static_cast<size_t>(at) >= sizeof line) return;
    char* rest = line + at;
    size_t room = sizeof line - static_cast<size_t>(at);
    int more;
    if (c.request_state == 0) {
        more = snprintf(rest, room, "no request\n");
    } else if (c.request_state == 1) {
        more = snprintf(rest, room, "refused\n");
    } else if (c.skip_data) {
        more = snprintf(rest, room, "%s: %s\n", request, c.host3 ? "third party" : "traceroute");
    } else {
        double mb = static_cast<double>(c.nbytes) / (1024 * 1024);
        double mbps = static_cast<double>(c.nbytes) / c.realt / 125000;
        more = snprintf(rest, room, result, request, mb, c.realt, mbps);
    }
    if (more < 0) return;
    size_t len = static_cast<size_t>(at) + (static_cast<size_t>(more) < room ? static_cast<size_t>(more) : room - 1);
    write_whole(1, line, len, true);
}
