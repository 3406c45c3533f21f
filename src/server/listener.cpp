// The control port of a server: a forking server keeps one listening socket
// (close-on-exec, backlog SOMAXCONN) that only its per-client processes
// close; accept failures that concern one connection or a passing shortage
// do not end the listener; the per-client slots of --max-clients; the
// client's address as the server's host text.
// Writes run_config.frominet, fromlen, nfd, af, fd[0], listen_fd, slot_fd,
// hostbuf and host.
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/messages.h"
#include "config/run_config.h"
#include "control/handshake.h"
#include "control/param_line.h"
#include "report/clocks.h"

namespace {

// With --max-clients a forking server holds at most this many connections
// per allowed test in their handshake; beyond it, and while every test slot
// is taken, a connection is refused by the listener itself, without a
// process.
constexpr int handshakes_per_slot = 4;

// The listener's end of the socket pair each per-client process holds. The
// end reads as closed once every copy of the other end is closed, which
// the kernel does when the process ends, however it ends (SIGKILL
// included), so the listener never has to wait for its detached
// grandchildren to count them. A process whose request is accepted claims
// a test slot over it; until then it counts as a handshake. Process state
// of the listener: no client resets it.
// A plain array grown by realloc, so no destructor runs at exit() (the
// listener's end) nor in a forked per-client process.
struct Slot {
    int fd;
    bool testing;
};
Slot* slots = nullptr;
size_t nslots = 0;
size_t slot_room = 0;

// When listener_warning last spoke (monotonic seconds, 0: never): process
// state of the listener, which limits its warnings across clients; no
// client resets it.
double last_report = 0;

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

void pause_msec(long msec)
{
    timespec t = {0, msec * 1000000};
    nanosleep(&t, nullptr);
}

int tests_running()
{
    int n = 0;
    for (size_t i = 0; i < nslots; ++i) n += slots[i].testing ? 1 : 0;
    return n;
}

// A claim (or the end) of the per-client process behind slot i: a test slot
// is granted ('Y', else 'N') while one is free; the per-client side is
// claim_test_slot (control/param_line.cpp). False when the slot is gone
// (removed).
bool answer_slot(size_t i)
{
    char ask = 0;
    ssize_t r = recv(slots[i].fd, &ask, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (r <= 0) {
        close(slots[i].fd);
        slots[i] = slots[--nslots];
        return false;
    }
    bool grant = !slots[i].testing && tests_running() < run_config.max_clients;
    if (grant) slots[i].testing = true;
    char answer = grant ? 'Y' : 'N';
    send(slots[i].fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

// Answers every slot with something to say, without waiting (a slot with
// nothing to read answers EAGAIN).
void answer_slots()
{
    for (size_t i = 0; i < nslots;)
        if (answer_slot(i)) ++i;
}

// Waits until the listening socket has a connection, answering the slots'
// claims meanwhile (a forking server with --max-clients).
void wait_for_connection(int lfd)
{
    for (;;) {
        std::vector<pollfd> p;
        p.push_back({lfd, POLLIN, 0});
        for (size_t i = 0; i < nslots; ++i) p.push_back({slots[i].fd, POLLIN, 0});
        int n = poll(p.data(), p.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the accept reports it
        }
        answer_slots();
        if (p[0].revents != 0) return;
    }
}

// The refusal a listener writes itself: the greeting a client waits for,
// then the refusal block its request would get. Written without waiting;
// what the client sent is read first, so the close does not reset the
// connection before the client has read the refusal.
void refuse_from_listener(int fd)
{
    std::string text = server_greeting() + busy_refusal();
    send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 10);
    char scratch[1024];
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {}
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace

void listener_warning(const char* what, int e)
{
    double now = monotonic_seconds();
    if (last_report != 0 && now - last_report < 1.0) return;
    last_report = now;
    notice_plain(stderr, "Warning", "%s: %s, still listening", what, strerror(e));
}

bool keeps_listener()
{
    const RunConfig& c = run_config;
    return c.clientserver && !c.client && !c.inetd && !c.oneshot && !c.nofork &&
           !c.single_threaded;
}

int accept_client(int lfd)
{
    RunConfig& c = run_config;
    bool counting = c.max_clients > 0 && keeps_listener();
    // Waiting in poll, the accept itself must not block: a connection that
    // is gone again before it is accepted would leave the slots unanswered.
    if (counting) {
        int flags = fcntl(lfd, F_GETFL, 0);
        if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
    }
    for (;;) {
        if (counting) wait_for_connection(lfd);
        socklen_t len = sizeof c.frominet;
        int s = accept(lfd, reinterpret_cast<sockaddr*>(&c.frominet), &len);
        if (s >= 0) {
            c.fromlen = static_cast<int>(len);
            return s;
        }
        int e = errno;
        if (!transient(e)) err("accept");
        if (counting && e == EAGAIN) continue;
        listener_warning("accept", e);
        if (shortage(e)) pause_msec(100);
    }
}

SlotTake take_client_slot(int conn)
{
    RunConfig& c = run_config;
    c.slot_fd = -1;
    if (c.max_clients <= 0) return SlotTake::unlimited;
    answer_slots();
    int tests = tests_running();
    int handshakes = static_cast<int>(nslots) - tests;
    if (tests >= c.max_clients || handshakes >= handshakes_per_slot * c.max_clients) {
        refuse_from_listener(conn);
        return SlotTake::refused;
    }
    if (nslots == slot_room) {
        size_t room = slot_room == 0 ? 16 : 2 * slot_room;
        auto* grown = static_cast<Slot*>(realloc(slots, room * sizeof *slots));
        if (grown == nullptr) return SlotTake::failed;
        slots = grown;
        slot_room = room;
    }
    int ends[2];
    // Close-on-exec: an outside program a test runs does not hold the slot.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return SlotTake::failed;
    slots[nslots++] = {ends[0], false};
    c.slot_fd = ends[1];
    return SlotTake::taken;
}

void release_slot_copy()
{
    RunConfig& c = run_config;
    if (c.slot_fd >= 0) close(c.slot_fd);
    c.slot_fd = -1;
}

void drop_failed_slot()
{
    release_slot_copy();
    if (nslots == 0) return;
    close(slots[--nslots].fd);
}

void leave_listener()
{
    RunConfig& c = run_config;
    if (c.listen_fd >= 0) close(c.listen_fd);
    c.listen_fd = -1;
    for (size_t i = 0; i < nslots; ++i) close(slots[i].fd);
    nslots = 0;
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
