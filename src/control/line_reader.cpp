// The client's one buffered reader of the control connection (descriptor 0).
// Every line the client reads from the server goes through it, so a poll of
// descriptor 0 plus ctl_line_buffered() always sees everything pending; stdio
// on descriptor 0 would hide lines in its own buffer.
#include "control/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report/clocks.h"

namespace {

// The buffer grows from start_size up to max_size; a server that sends more
// than max_size bytes without the client reading them is not waited for.
constexpr int start_size = 4096;
constexpr int max_size = 1 << 20;

// Client state: ctl_reader_reset empties it at every connect, so a server's
// per-client reset has nothing here to reset; the buffer itself is reused.
char* rbuf = nullptr;  // pending bytes are rbuf[head .. tail)
int rsize = 0;
int head = 0;
int tail = 0;
double wait_limit = 0;  // seconds a blocking read waits at most (0: no limit)

// Waits until descriptor 0 is readable within the wait limit. False with
// ETIMEDOUT when the limit passed, or with the error of poll.
bool wait_readable()
{
    if (!(wait_limit > 0)) return true;
    // A non-blocking descriptor 0 (the relay during a transfer) never waits.
    int flags = fcntl(0, F_GETFL, 0);
    if (flags != -1 && (flags & O_NONBLOCK)) return true;
    double deadline = monotonic_seconds() + wait_limit;
    for (;;) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p = {0, POLLIN, 0};
        int n = poll(&p, 1, poll_ms_until(deadline));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Makes room for at least one more byte at the tail: moves pending bytes to
// the front, then grows the buffer. False when it is full at max_size.
bool make_room()
{
    if (head > 0) {
        std::memmove(rbuf, rbuf + head, static_cast<size_t>(tail - head));
        tail -= head;
        head = 0;
    }
    if (tail < rsize) return true;
    if (rsize >= max_size) return false;
    int nsize = rsize == 0 ? start_size : rsize * 2;
    if (nsize > max_size) nsize = max_size;
    char* nbuf = static_cast<char*>(std::realloc(rbuf, static_cast<size_t>(nsize)));
    if (nbuf == nullptr) return rsize > tail;
    rbuf = nbuf;
    rsize = nsize;
    return true;
}

// One read of descriptor 0 into the free space. dontwait: never block (a
// socket is read with MSG_DONTWAIT, so its file flags stay as they are).
int read_more(bool dontwait)
{
    if (!make_room()) {
        errno = ENOBUFS;
        return -1;
    }
    size_t room = static_cast<size_t>(rsize - tail);
    ssize_t n;
    if (dontwait) {
        n = recv(0, rbuf + tail, room, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = read(0, rbuf + tail, room);
    } else {
        if (!wait_readable()) return -1;
        n = read(0, rbuf + tail, room);
    }
    if (n > 0) tail += static_cast<int>(n);
    return static_cast<int>(n);
}

// Moves len pending bytes into dst and terminates it.
int deliver(char* dst, int len)
{
    std::memcpy(dst, rbuf + head, static_cast<size_t>(len));
    dst[len] = '\0';
    head += len;
    if (head == tail) head = tail = 0;
    return len;
}

}  // namespace

int ctl_read_line(char* dst, int size)
{
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    int limit = size - 1;
    for (;;) {
        int pending = tail - head;
        int look = pending < limit ? pending : limit;
        const void* nl = look > 0 ? std::memchr(rbuf + head, '\n', static_cast<size_t>(look)) : nullptr;
        if (nl != nullptr) return deliver(dst, static_cast<int>(static_cast<const char*>(nl) - (rbuf + head)) + 1);
        if (pending >= limit) return deliver(dst, limit);
        int n = read_more(false);
        if (n > 0) continue;
        if (n < 0 && errno == ENOBUFS && pending > 0) return deliver(dst, pending);
        if (n == 0 && pending > 0) return deliver(dst, pending);  // last line without newline
        dst[0] = '\0';
        return n;  // 0 at end of file; -1 with errno (a partial line stays buffered)
    }
}

bool ctl_line_buffered()
{
    return tail > head && std::memchr(rbuf + head, '\n', static_cast<size_t>(tail - head)) != nullptr;
}

int ctl_fill()
{
    return read_more(true);
}

void ctl_set_wait_limit(double seconds)
{
    wait_limit = seconds;
}

void ctl_reader_reset()
{
    head = tail = 0;
}
