// Writing a whole buffer to a descriptor.
#include "config/write_whole.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

size_t write_whole(int fd, const char* p, size_t n, bool wait_when_full)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && wait_when_full) {
            pollfd o = {fd, POLLOUT, 0};
            // The result is not needed: whether poll was interrupted or reports an error on the
            // descriptor, the next write finds out. The -1 means no time limit.
            poll(&o, 1, -1);
            continue;
        }
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    return done;
}
