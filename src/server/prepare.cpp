// Server preparation after the command line: the settings a server takes
// from each client, -Sf's null standard streams, inetd detection and the
// background fork. Writes ident, udp, sinkmode, start_idx, pid and, under
// inetd, clientaddr/clientaddr6/clientscope6, af, domain, inetd, oneshot.
#include "server/prepare.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "config/messages.h"
#include "config/run_config.h"

namespace {

constexpr char bad_pidfile[] = "cannot open pid file %s: %s\n";

// --pidfile, from prepare_server to go_to_background: once per process,
// before any client.
int pidfd = -1;

void force_null_stdio()
{
    fflush(stdout);
    fflush(stderr);
    close(0);
    if (run_config.logfile != nullptr) {
        // Output stays in the log file.
        if (open("/dev/null", O_RDWR) < 0) err("/dev/null");
        return;
    }
    close(1);
    close(2);
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) err("/dev/null");
    if (dup(fd) < 0) err("dup");
    if (dup(fd) < 0) err("dup");
}

}  // namespace

void prepare_server()
{
    RunConfig& c = run_config;
    c.ident[0] = '\0';
    c.udp = 0;
    c.sinkmode = 1;
    c.start_idx = 0;
    // Opened before the fork, so a failure reaches the terminal (and not -Sf's /dev/null).
    if (c.pidfile != nullptr) {
        pidfd = open(c.pidfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (pidfd < 0) cmdline_error(bad_pidfile, c.pidfile, strerror(errno));
    }
    if (c.force_server)
        force_null_stdio();
    else
        detect_inetd();
}

void go_to_background()
{
    RunConfig& c = run_config;
    pid_t daemon = getpid();
    bool background = !c.inetd && !c.nofork;
    if (background) {
        fflush(stdout);
        fflush(stderr);
        c.pid = fork();
        if (c.pid < 0) err("can't fork");
        daemon = c.pid;
    }
    if (pidfd >= 0) {
        // Written by the parent before it ends: the file is complete when
        // the command returns.
        if (daemon > 0) dprintf(pidfd, "%d\n", static_cast<int>(daemon));
        close(pidfd);
    }
    if (background && c.pid > 0) exit(0);
}

bool detect_inetd()
{
    RunConfig& c = run_config;
    if (c.af != AF_INET && c.af != AF_INET6) err("unsupported AF");
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    // getpeername succeeds on a connected AF_UNIX socket too: only a TCP
    // connection of an IP family is a client handed over by inetd.
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) return false;
    if (!take_client_address(peer)) return false;
    c.af = c.domain = peer.ss_family;
    c.inetd = 1;
    c.oneshot = 1;
    c.start_idx = 1;
    return true;
}
