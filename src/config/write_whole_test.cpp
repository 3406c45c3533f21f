// Whole writes: every byte through a pipe, and the two answers to a full
// non-blocking descriptor.
#include "config/write_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

std::string read_all(int fd)
{
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
    return got;
}

TEST(WriteWhole, FullNonBlockingPipeStopsOrWaits)
{
    Pipe p;
    int capacity = fcntl(p.fd[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
    std::string text(static_cast<size_t>(capacity) * 2, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

    // Without waiting: what the pipe takes, then EAGAIN.
    errno = 0;
    size_t first = write_whole(p.fd[1], text.data(), text.size(), false);
    EXPECT_EQ(first, static_cast<size_t>(capacity));
    EXPECT_EQ(errno, EAGAIN);

    // Waiting: the rest goes out as a reader drains the pipe.
    std::string got;
    std::thread reader([&] { got = read_all(p.fd[0]); });
    EXPECT_EQ(write_whole(p.fd[1], text.data() + first, text.size() - first, true), text.size() - first);
    close(p.fd[1]);
    p.fd[1] = -1;
    reader.join();
    EXPECT_EQ(got, text);
}

TEST(WriteWhole, ClosedReaderEndsTheWrite)
{
    Pipe p;
    close(p.fd[0]);
    p.fd[0] = -1;
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    errno = 0;
    EXPECT_EQ(write_whole(p.fd[1], "abc", 3, true), 0u);
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
