// Congestion control (TCP_CONGESTION) and kernel pacing (SO_MAX_PACING_RATE)
// of the data streams. Linux paces TCP itself once a maximum rate is set
// (since 4.13, no fq queueing discipline needed); UDP only through fq on the
// outgoing device.
// Writes run_config.congestion_used, fq_rate_used, srvr_tuning_seen.
#include "control/tcp_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"

namespace {

constexpr char allowed_path[] = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
constexpr char available_path[] = "/proc/sys/net/ipv4/tcp_available_congestion_control";
constexpr char refused_fmt[] = "congestion control \"%s\" refused: %s; allowed: %s";
constexpr char udp_congestion[] = "--congestion applies to TCP data streams only\n";
constexpr char udp_pacing[] =
    "UDP is paced by the kernel only through the fq queueing discipline of the outgoing device";
constexpr char ignored_fmt[] = "server ignored %s: it used its default";


// One of the kernel's lists of names, blanks between them; "?" when unreadable.
std::string kernel_names(const char* path)
{
    char text[256] = "?";
    FILE* f = fopen(path, "r");
    if (f != nullptr) {
        if (fgets(text, sizeof text, f) == nullptr) strcpy(text, "?");
        fclose(f);
    }
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
    return text;
}

// Whether `name` is one of the blank-separated names of `list`; true when
// the list could not be read ("?"), and the kernel alone decides.
bool in_list(const std::string& list, const char* name)
{
    if (list == "?") return true;
    size_t len = strlen(name);
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(" \t", at);
        if (end == std::string::npos) end = list.size();
        if (end - at == len && list.compare(at, len, name) == 0) return true;
        at = end + 1;
    }
    return false;
}

// 64 bits first; kernels before 4.20 take only 32 (where ~0U is "no limit").
void set_pacing(int fd, uint64_t bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytes, sizeof bytes) == 0) return;
    uint32_t b32 = bytes >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<uint32_t>(bytes);
    if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &b32, sizeof b32) < 0)
        err("setsockopt: max pacing rate");
}

uint64_t read_pacing(int fd)
{
    uint64_t v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &v, &len) < 0) return 0;
    if (len == sizeof(uint32_t)) {
        uint32_t v32;
        memcpy(&v32, &v, sizeof v32);
        return v32;
    }
    return v;
}

}  // namespace

std::string congestion_refusal(const char* name, bool peer)
{
    char text[512];
    // Checked before any socket tries it, since a privileged process would
    // load a module for a name the kernel does not know yet. The errors are
    // the kernel's for an unprivileged process: unknown, or not allowed.
    std::string allowed = kernel_names(allowed_path);
    if (peer && !in_list(allowed, name)) {
        int why = in_list(kernel_names(available_path), name) ? EPERM : ENOENT;
        snprintf(text, sizeof text, refused_fmt, name, strerror(why), allowed.c_str());
        return text;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) err("socket");
    int rc = setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(strlen(name)));
    int saved = errno;
    close(s);
    if (rc == 0) return {};
    snprintf(text, sizeof text, refused_fmt, name, strerror(saved), allowed.c_str());
    return text;
}

void check_tcp_tuning()
{
    const RunConfig& c = run_config;
    if (c.congestion[0] != '\0') {
        if (c.udp) cmdline_error("%s", udp_congestion);
        std::string why = congestion_refusal(c.congestion, false);
        if (!why.empty()) cmdline_error("%s\n", why.c_str());
    }
}

void tcp_tuning_notice()
{
    const RunConfig& c = run_config;
    if (c.fq_rate != 0 && c.udp) notice(stdout, "Info", "%s", udp_pacing);
}

void set_tcp_tuning(int fd)
{
    RunConfig& c = run_config;
    if (c.congestion[0] != '\0' && !c.udp) {
        if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, c.congestion,
                       static_cast<socklen_t>(strlen(c.congestion))) < 0)
            err("setsockopt: congestion control");
        memset(c.congestion_used, 0, sizeof c.congestion_used);
        socklen_t len = sizeof c.congestion_used - 1;
        if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, c.congestion_used, &len) < 0)
            err("getsockopt: congestion control");
        c.congestion_used[sizeof c.congestion_used - 1] = '\0';
    }
    if (c.fq_rate != 0 && c.trans) {
        set_pacing(fd, bytes_per_second(c.fq_rate));
        c.fq_rate_used = read_pacing(fd);
    }
}

void note_server_tuning(const char* line)
{
    if (strstr(line, " congestion") != nullptr || strstr(line, " fq rate") != nullptr ||
        strstr(line, " fq_rate") != nullptr)
        run_config.srvr_tuning_seen = 1;
}

void report_ignored_tuning()
{
    const RunConfig& c = run_config;
    bool asked_cc = c.congestion[0] != '\0';
    if ((!asked_cc && c.fq_rate == 0) || c.srvr_tuning_seen) return;
    const char* what = asked_cc && c.fq_rate != 0 ? "--congestion and --fq-rate"
                       : asked_cc                 ? "--congestion"
                                                  : "--fq-rate";
    notice(stdout, "Info", ignored_fmt, what);
}
