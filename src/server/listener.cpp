// The control port of a server: a forking server keeps one listening socket
// (close-on-exec, backlog SOMAXCONN) that only its per-client processes
// close; accept failures that concern one connection or a passing shortage
// do not end the listener; the per-client slots of --max-clients; the
// client's address as the server's host text.
// Writes run_config.frominet, fromlen, nfd, af, fd[0], listen_fd,
// refuse_busy, hostbuf and host.
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/messages.h"
#include "config/run_config.h"

namespace {

// Read ends of the pipes whose write ends the per-client processes hold.
// A read end reports a hang-up once every copy of its write end is closed,
// which the kernel does when the process ends, however it ends (SIGKILL
// included), so the listener never has to wait for its detached
// grandchildren to count them.
std::vector<int> slots;

timespec last_report = {0, 0};

// Shortages that pass: the accept is tried again after a pause.
bool shortage(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Failures of one connection (accept(2) on Linux lists the network errors
// to be treated like EAGAIN), or a shortage.
bool transient(int e)
{
    switch (e) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EPERM:
        return true;
    default:
        return shortage(e);
    }
}

// The listener's own standard error hears of it, once a second at most.
void report_transient(int e)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool first = last_report.tv_sec == 0 && last_report.tv_nsec == 0;
    double since = static_cast<double>(now.tv_sec - last_report.tv_sec) +
                   static_cast<double>(now.tv_nsec - last_report.tv_nsec) / 1e9;
    if (!first && since < 1.0) return;
    last_report = now;
    notice_plain(stderr, "Warning", "accept: %s, still listening", strerror(e));
}

void pause_msec(long msec)
{
    timespec t = {0, msec * 1000000};
    nanosleep(&t, nullptr);
}

}  // namespace

bool keeps_listener()
{
    const RunConfig& c = run_config;
    return c.clientserver && !c.client && !c.inetd && !c.oneshot && !c.nofork &&
           !c.single_threaded;
}

int accept_client(int lfd)
{
    RunConfig& c = run_config;
    for (;;) {
        socklen_t len = sizeof c.frominet;
        int s = accept(lfd, reinterpret_cast<sockaddr*>(&c.frominet), &len);
        if (s >= 0) {
            c.fromlen = static_cast<int>(len);
            return s;
        }
        int e = errno;
        if (!transient(e)) err("accept");
        report_transient(e);
        if (shortage(e)) pause_msec(100);
    }
}

int take_client_slot()
{
    RunConfig& c = run_config;
    if (c.max_clients <= 0) return -1;
    for (size_t i = 0; i < slots.size();) {
        pollfd p = {slots[i], POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN))) {
            close(slots[i]);
            slots[i] = slots.back();
            slots.pop_back();
        } else {
            ++i;
        }
    }
    if (static_cast<int>(slots.size()) >= c.max_clients) {
        c.refuse_busy = 1;
        return -1;
    }
    int ends[2];
    // Close-on-exec: an outside program a test runs does not hold the slot.
    if (pipe2(ends, O_CLOEXEC) < 0) err("pipe");
    slots.push_back(ends[0]);
    return ends[1];
}

void release_slot_copy(int slot_fd)
{
    if (slot_fd >= 0) close(slot_fd);
}

void leave_listener()
{
    RunConfig& c = run_config;
    if (c.listen_fd >= 0) close(c.listen_fd);
    c.listen_fd = -1;
    for (int s : slots) close(s);
    slots.clear();
}

void accept_control()
{
    RunConfig& c = run_config;
    bool keep = keeps_listener();
    if (c.listen_fd < 0) {
        if (listen(c.fd[0], keep ? SOMAXCONN : 1) < 0) err("listen");
        c.listen_fd = c.fd[0];
    }
    c.nfd = accept_client(c.listen_fd);
    c.af = c.frominet.ss_family;
    if (!keep) {
        close(c.listen_fd);
        c.listen_fd = -1;
    }
    c.fd[0] = c.nfd;
}

void name_client_host()
{
    RunConfig& c = run_config;
    if (c.af == AF_INET6)
        inet_ntop(AF_INET6, &c.clientaddr6, c.hostbuf, sizeof c.hostbuf);
    else
        inet_ntop(AF_INET, &c.clientaddr, c.hostbuf, sizeof c.hostbuf);
    c.host = c.hostbuf;
}
