// The client's reader of descriptor 0: whole lines, pieces of long lines,
// partial lines kept across a non-blocking read, the fill used while a
// client waits, and floods of server output that must not overflow it.
#include "control/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// Descriptor 0 is one end of a socket pair for the length of a test; peer
// is the server's end.
class LineReader : public ::testing::Test {
protected:
    int saved0 = -1;
    int peer = -1;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        saved0 = dup(0);
        ASSERT_EQ(dup2(sv[0], 0), 0);
        close(sv[0]);
        peer = sv[1];
        ctl_reader_reset();
    }
    void TearDown() override
    {
        if (peer >= 0) close(peer);
        dup2(saved0, 0);
        close(saved0);
        ctl_reader_reset();
    }
    void send_text(const std::string& s) { ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void close_peer()
    {
        close(peer);
        peer = -1;
    }
    static void set_nonblocking(bool on)
    {
        int flags = fcntl(0, F_GETFL, 0);
        fcntl(0, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
    static std::string next_line(int size = 258)
    {
        std::string buf(static_cast<size_t>(size), '\x7f');
        int n = ctl_read_line(buf.data(), size);
        if (n <= 0) return n == 0 ? "<eof>" : "<error>";
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
        return buf.substr(0, static_cast<size_t>(n));
    }
};

TEST_F(LineReader, LinesComeOneAtATimeWithTheirNewline)
{
    send_text("HELO zarvel v5.5.5\nOK v5.5.5\n");
    EXPECT_EQ(next_line(), "HELO zarvel v5.5.5\n");
    EXPECT_TRUE(ctl_line_buffered());
    EXPECT_EQ(next_line(), "OK v5.5.5\n");
    EXPECT_FALSE(ctl_line_buffered());
    close_peer();
    EXPECT_EQ(next_line(), "<eof>");
}

TEST_F(LineReader, LongLineComesInPiecesOfSizeMinusOne)
{
    send_text("abcdefghij\n");
    EXPECT_EQ(next_line(5), "abcd");
    EXPECT_EQ(next_line(5), "efgh");
    EXPECT_EQ(next_line(5), "ij\n");
}

TEST_F(LineReader, LastLineWithoutNewlineComesAtEndOfFile)
{
    send_text("KO\nno newline");
    close_peer();
    EXPECT_EQ(next_line(), "KO\n");
    EXPECT_EQ(next_line(), "no newline");
    EXPECT_EQ(next_line(), "<eof>");
}

TEST_F(LineReader, NonBlockingKeepsAPartialLineUntilItIsWhole)
{
    set_nonblocking(true);
    char buf[64];
    errno = 0;
    EXPECT_EQ(ctl_read_line(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    send_text("zarvel-r: 1.0 MB /");
    EXPECT_EQ(ctl_read_line(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(ctl_line_buffered());
    send_text("   1.00 sec\nDONE\n");
    EXPECT_EQ(next_line(64), "zarvel-r: 1.0 MB /   1.00 sec\n");
    EXPECT_EQ(next_line(64), "DONE\n");
    set_nonblocking(false);
}

TEST_F(LineReader, FillTakesWhatIsThereWithoutBlockingOrConsuming)
{
    errno = 0;
    EXPECT_EQ(ctl_fill(), -1);  // nothing there, descriptor 0 still blocking
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(fcntl(0, F_GETFL, 0) & O_NONBLOCK, 0);
    send_text("zarvel-r: accept from 127.0.0.1\n");
    EXPECT_EQ(ctl_fill(), 32);
    EXPECT_TRUE(ctl_line_buffered());
    close_peer();
    EXPECT_EQ(ctl_fill(), 0);  // end of file noticed, the line still there
    EXPECT_EQ(next_line(), "zarvel-r: accept from 127.0.0.1\n");
    EXPECT_EQ(next_line(), "<eof>");
}

TEST_F(LineReader, ResetForgetsAnOldConnectionsBytes)
{
    send_text("stale\n");
    EXPECT_EQ(ctl_fill(), 6);
    ctl_reader_reset();
    EXPECT_FALSE(ctl_line_buffered());
    send_text("fresh\n");
    EXPECT_EQ(next_line(), "fresh\n");
}

TEST_F(LineReader, FloodOfLinesArrivesIntactThroughTheBoundedBuffer)
{
    // Lines of growing length, some longer than the caller's buffer, more
    // bytes in all than the reader may hold.
    std::string all;
    for (int i = 0; all.size() < (3u << 20); ++i) all += std::string(static_cast<size_t>(i % 700), 'a' + i % 26) + "\n";
    int fd = peer;
    std::thread writer([fd, &all] {
        size_t off = 0;
        while (off < all.size()) {
            ssize_t n = write(fd, all.data() + off, all.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
    std::string got;
    char buf[258];
    int n;
    while ((n = ctl_read_line(buf, sizeof buf)) > 0) {
        ASSERT_LE(n, 257);
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == all);
}

TEST_F(LineReader, FullBufferIsReportedNotOverrun)
{
    // A server that sends a megabyte without a newline while the client only
    // fills: the reader stops taking bytes at its limit.
    int fd = peer;
    std::thread writer([fd] {
        std::string chunk(65536, 'x');
        for (int i = 0; i < 20; ++i)
            if (write(fd, chunk.data(), chunk.size()) <= 0) break;
        shutdown(fd, SHUT_WR);
    });
    int n = 0;
    size_t taken = 0;
    for (int i = 0; i < 100000; ++i) {
        n = ctl_fill();
        if (n > 0) taken += static_cast<size_t>(n);
        if (n < 0 && errno == ENOBUFS) break;
        if (n < 0 && errno == EAGAIN) usleep(1000);
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(taken, 1u << 20);
    // A large caller buffer gets the held bytes as one piece.
    std::string big(2u << 20, '\0');
    EXPECT_EQ(ctl_read_line(big.data(), static_cast<int>(big.size())), 1 << 20);
    std::string rest;
    char buf[4096];
    while ((n = ctl_read_line(buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    writer.join();
    EXPECT_EQ(rest.size() + (1u << 20), 20u * 65536);
}

}  // namespace
