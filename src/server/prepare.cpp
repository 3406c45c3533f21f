// Server preparation after the command line: the settings a server takes
// from each client, -Sf's null standard streams, inetd detection and the
// background fork. Writes ident, udp, sinkmode, start_idx, pid and, under
// inetd, clientaddr/clientaddr6/clientscope6, af, domain, inetd, oneshot.
#include "server/prepare.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/messages.h"
#include "config/run_config.h"

namespace {

void force_null_stdio()
{
    fflush(stdout);
    fflush(stderr);
    close(0);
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
    if (c.force_server)
        force_null_stdio();
    else
        detect_inetd();
}

void go_to_background()
{
    RunConfig& c = run_config;
    if (!c.inetd && !c.nofork) {
        fflush(stdout);
        fflush(stderr);
        c.pid = fork();
        if (c.pid < 0) err("can't fork");
        if (c.pid > 0) exit(0);
    }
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
    if (peer.ss_family == AF_INET) {
        c.clientaddr = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        const sockaddr_in6* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        c.clientaddr6 = p6->sin6_addr;
        c.clientscope6 = p6->sin6_scope_id;
    } else {
        return false;
    }
    c.af = c.domain = peer.ss_family;
    c.inetd = 1;
    c.oneshot = 1;
    c.start_idx = 1;
    return true;
}
