// Fake-peer sockets: TCP listen and connect on loopback, accept, line and
// whole reads with deadlines, and complete writes.
#include "zarvel_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support_internal.h"

namespace zt {

using namespace internal;

namespace {

// Gives a listening or a connected socket on the loopback address of the family, or -1 with errno
// from the step that failed.
int socket_at(int family, int port, bool do_listen)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    int rc;
    if (do_listen) {
        int one = 1;
        // Without it, bind would fail while old connections of the port are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
        if (rc == 0) rc = listen(fd, 16);
    } else {
        do rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        while (rc < 0 && errno == EINTR);
    }
    if (rc < 0) {
        // close may change errno, and the caller should see why bind, listen or connect failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Waits until fd can be read (or accepted from) or the deadline passes.
bool readable_by(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The time left is worked out anew each round, so signals don't stretch the wait. A hangup
        // or error also counts as readable; the read that follows then reports it.
        int n = poll(&pfd, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

}  // namespace

int tcp_listen(int port, bool v6) { return socket_at(v6 ? AF_INET6 : AF_INET, port, true); }

int tcp_connect(int port, bool v6) { return socket_at(v6 ? AF_INET6 : AF_INET, port, false); }

int accept_timeout(int listen_fd, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (!readable_by(listen_fd, deadline)) return -1;
        // Close-on-exec does not pass from the listening socket to the accepted one, so it is
        // asked for here.
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// One deadline covers the whole line. The newline stays in line, and after a false return line
// holds the part that came.
bool read_line(int fd, std::string& line, int timeout_ms)
{
    line.clear();
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (!readable_by(fd, deadline)) return false;
        char c;
        // One byte at a time, so that nothing behind the newline is taken from the socket and the
        // next read starts there.
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        line.push_back(c);
        if (c == '\n') return true;
    }
}

std::string read_all(int fd, int timeout_ms)
{
    std::string data;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // End of stream, an error and the deadline all return what has come so far, without
        // telling which it was.
        if (!readable_by(fd, deadline)) return data;
        char chunk[4096];
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return data;
        data.append(chunk, static_cast<size_t>(r));
    }
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write may take only a part: if 4 of 10 bytes went out, the loop goes on with the other
        // 6. A closed peer gives an error here and not a deadly signal, as process_setup ignores
        // SIGPIPE.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace zt
