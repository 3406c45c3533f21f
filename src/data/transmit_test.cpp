// Transmit side on real descriptors: the loop's exact counting,
// the UDP datagram sequence with its counts and rotating end markers, the
// control-connection checks, the standard-input loop under signals, and a
// transmitter whose receiver stopped reading.
#include "data/transmit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/data_buffer.h"
#include "config/run_config.h"
#include "report/timers.h"
#include "unit_support.h"

namespace {

void reset(int buflen)
{
    reset_record(buflen);
    pattern(run_config.buf, buflen);
}

struct CountCase {
    uint64_t nbuf;
    uint64_t buffers_written;
};

class PatternCount : public ::testing::TestWithParam<CountCase> {};

// Exactly nbuf buffers are written and counted (the first one is counted
// before it is sent, and the extra count is taken back after the loop).
TEST_P(PatternCount, WritesAndCountsExactlyNbuf)
{
    reset(1000);
    int sink = open("/dev/null", O_WRONLY);
    ASSERT_GE(sink, 0);
    run_config.fd[1] = sink;
    run_config.nbuf = GetParam().nbuf;
    transmit();
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(run_config.nbytes, GetParam().buffers_written * 1000);
    EXPECT_EQ(static_cast<uint64_t>(run_config.numCalls), GetParam().buffers_written);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Counts, PatternCount,
                         ::testing::Values(CountCase{0, 0}, CountCase{1, 1}, CountCase{5, 5},
                                           CountCase{3000, 3000}));

// A UDP receiver socket on 127.0.0.1 and the address a transmitter uses for it.
struct UdpSink : UdpSocket {
    UdpSink() : UdpSocket(4 << 20) {}
};

// Data stream `stream` of a UDP transmitter: a fresh socket aimed at sink.
void aim_udp_stream(int stream, const UdpSink& sink)
{
    run_config.fd[stream] = socket(AF_INET, SOCK_DGRAM, 0);
    run_config.sinhim[stream] = sink.addr;
}

uint64_t count_at_24(const std::string& d)
{
    uint64_t v;
    memcpy(&v, d.data() + 24, 8);
    return v;
}

// 3 buffers of 8192 bytes with two begin markers and counts: BOD0, BOD1,
// three datagrams that start with "BOD1\0" and carry 1, 2, 3 x 8192 at
// offset 24, EOD0, then EOD1..EOD4 500 ms apart.
TEST(UdpTransmit, DatagramSequenceWithTwoBeginMarkersAndCounts)
{
    reset(8192);
    UdpSink sink;
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.two_bod = 1;
    run_config.udplossinfo = 1;
    run_config.nbuf = 3;
    run_config.rate = RATE_UNLIMITED;
    aim_udp_stream(1, sink);
    auto t0 = std::chrono::steady_clock::now();
    transmit();
    ASSERT_EQ(errno, 0);
    std::vector<std::string> got = sink.drain();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "BOD0");
    EXPECT_EQ(got[1], "BOD1");
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(got[2 + k].size(), 8192u);
        EXPECT_EQ(memcmp(got[2 + k].data(), "BOD1\0", 5), 0);
        EXPECT_EQ(count_at_24(got[2 + k]), (k + 1) * 8192u);
        EXPECT_EQ(got[2 + k][5], ' ' + 5) << "pattern bytes from offset 5";
    }
    EXPECT_EQ(got[5], "EOD0");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
    EXPECT_EQ(run_config.nbytes, 3u * 8192);

    end_of_transfer();
    got = sink.drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "EOD1");
    EXPECT_EQ(got[3], "EOD4");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2240));
    EXPECT_EQ(run_config.done, 1);
}

// Two streams, count runs out after streams 1, 2, 1: EOD0 and EOD1 go out on
// stream 2, EOD2 on 1, EOD3 on 2, EOD4 on 1.
TEST(UdpTransmit, EndMarkersRotateOverStreams)
{
    reset(100);
    UdpSink s1, s2;
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.nstream = 2;
    run_config.nbuf = 3;
    aim_udp_stream(1, s1);
    aim_udp_stream(2, s2);
    transmit();
    end_of_transfer();
    std::vector<std::string> a = s1.drain();
    std::vector<std::string> b = s2.drain();
    ASSERT_EQ(a.size(), 5u);  // BOD0, data, data, EOD2, EOD4
    EXPECT_EQ(a[0], "BOD0");
    EXPECT_EQ(a[1].size(), 100u);
    EXPECT_EQ(a[2].size(), 100u);
    EXPECT_EQ(a[3], "EOD2");
    EXPECT_EQ(a[4], "EOD4");
    ASSERT_EQ(b.size(), 4u);  // data, EOD0, EOD1, EOD3
    EXPECT_EQ(b[0].size(), 100u);
    EXPECT_EQ(b[1], "EOD0");
    EXPECT_EQ(b[2], "EOD1");
    EXPECT_EQ(b[3], "EOD3");
}

TEST(UdpTransmit, NoDataBuffersStillFramed)
{
    reset(100);
    UdpSink sink;
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.nbuf = 0;
    aim_udp_stream(1, sink);
    transmit();
    std::vector<std::string> got = sink.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "BOD0");
    EXPECT_EQ(got[1], "EOD0");
    EXPECT_EQ(run_config.nbytes, 0u);
}

// A server transmitter stops when the client writes to or closes the
// control connection; it looks every 1024 buffers, and one more buffer goes
// out before the loop sees intr.
TEST(ControlChecks, ServerStopsWhenControlConnectionReadable)
{
    reset(100);
    int ctl[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
    int sink = open("/dev/null", O_WRONLY);
    run_config.clientserver = 1;
    run_config.fd[0] = ctl[0];
    run_config.ctlconn = fdopen(dup(ctl[0]), "r");
    run_config.fd[1] = sink;
    run_config.nbuf = 4096;
    close(ctl[1]);
    transmit();
    EXPECT_EQ(run_config.intr, 1);
    EXPECT_EQ(run_config.numCalls, 1025);
    EXPECT_EQ(run_config.nbytes, 1025u * 100);
    fclose(run_config.ctlconn);
    close(ctl[0]);
    close(sink);
}

// A loopback TCP connection (urgent data needs TCP): {client end, server end}.
void tcp_pair(int out[2])
{
    LoopbackTcp t = loopback_tcp();
    out[0] = t.client;
    out[1] = t.server;
}

void urgent_setup(int ctl[2], char byte)
{
    reset(100);
    tcp_pair(ctl);
    run_config.clientserver = 1;
    run_config.client = 1;
    run_config.handle_urg = 1;
    run_config.fd[0] = ctl[0];
    run_config.fd[1] = open("/dev/null", O_WRONLY);
    run_config.nbuf = 4096;
    send(ctl[1], &byte, 1, MSG_OOB);
    // Let the urgent byte arrive before the first check.
    pollfd p = {ctl[0], POLLPRI, 0};
    poll(&p, 1, 2000);
}

TEST(ControlChecks, ClientStopsOnUrgentA)
{
    int ctl[2];
    urgent_setup(ctl, 'A');
    transmit();
    EXPECT_EQ(run_config.intr, 1);
    EXPECT_EQ(run_config.numCalls, 1025);
    close(ctl[0]);
    close(ctl[1]);
    close(run_config.fd[1]);
}

TEST(ControlChecksDeathTest, OtherUrgentByteIsFatal)
{
    int ctl[2];
    urgent_setup(ctl, 'B');
    EXPECT_EXIT(transmit(), ::testing::ExitedWithCode(1), "recv urgent data");
    close(ctl[0]);
    close(ctl[1]);
}

// Without handle_urg a client never looks at urgent data.
TEST(ControlChecks, ClientWithoutHandleUrgIgnoresUrgentData)
{
    int ctl[2];
    urgent_setup(ctl, 'A');
    run_config.handle_urg = 0;
    transmit();
    EXPECT_EQ(run_config.intr, 0);
    EXPECT_EQ(run_config.numCalls, 4096);
    close(ctl[0]);
    close(ctl[1]);
    close(run_config.fd[1]);
}


// -s: standard input reaches the data stream unchanged and whole, also when
// interrupting signals cut reads and writes short and intr is set (a time
// limit or an interrupt must not drop piped data).
TEST(StdinTransmit, SendsAllInputDespiteSignalsAndIntr)
{
    reset(65536);
    run_config.sinkmode = 0;
    const std::string data = random_bytes(2 * 1000 * 1000 + 333);
    int in[2], sv[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    run_config.stdin_fd = in[0];
    run_config.fd[1] = sv[0];
    pid_t feeder = feeder_child(in[1], in[0], data, 7000, 100);
    close(in[1]);
    pid_t reader = reader_child(sv[1], sv[0], 5000, 100, [&data](const std::string& got) { return got == data; });
    close(sv[1]);
    run_config.intr = 1;
    int saved;
    {
        Ticker tick(500, 0);
        transmit();
        saved = errno;
    }
    close(sv[0]);
    EXPECT_TRUE(child_exited_ok(feeder)) << "the feeder failed";
    EXPECT_TRUE(child_exited_ok(reader)) << "data differs at the receiver";
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(run_config.nbytes, data.size());
    close(in[0]);
}

// A handler with SA_RESTART (as the interval timer has) makes a blocked
// write that already moved part of its buffer return that part. The loop
// finishes such a buffer instead of ending with errno 0 as if it had
// succeeded: every buffer arrives and the transfer ends on its count.
TEST(PatternTransmit, ShortWritesFromSignalsAreFinished)
{
    reset(65536);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    run_config.fd[1] = sv[0];
    run_config.nbuf = 200;
    pid_t reader =
        reader_child(sv[1], sv[0], 8192, 50, [](const std::string& got) { return got.size() == 200u * 65536; });
    close(sv[1]);
    int saved;
    {
        Ticker tick(300, SA_RESTART);
        transmit();
        saved = errno;
    }
    close(sv[0]);
    EXPECT_TRUE(child_exited_ok(reader)) << "bytes missing at the receiver";
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(run_config.nbytes, 200u * 65536);
    EXPECT_GE(run_config.numCalls, 200);
}

// A receiver that goes away mid-transfer is an error of the data call,
// never a quiet success.
TEST(PatternTransmit, ReceiverClosingIsAnError)
{
    reset(65536);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    run_config.fd[1] = sv[0];
    run_config.nbuf = NBUF_UNLIMITED;
    signal(SIGPIPE, SIG_IGN);
    pid_t reader = fork();
    if (reader == 0) {
        close(sv[0]);
        char chunk[10000];
        for (int k = 0; k < 50; ++k) read(sv[1], chunk, sizeof chunk);
        _exit(0);
    }
    close(sv[1]);
    transmit();
    int saved = errno;
    waitpid(reader, nullptr, 0);
    EXPECT_TRUE(saved == EPIPE || saved == ECONNRESET) << saved;
    close(sv[0]);
    signal(SIGPIPE, SIG_DFL);
}

// Fills the send side of a socketpair so the next write blocks at once.
void prefill(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096] = {};
    while (write(fd, chunk, sizeof chunk) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// Runs body in a child; true when it exited 0 within timeout_ms (the child
// is killed otherwise).
template <typename F>
bool child_succeeds(F body, int timeout_ms)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int st = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return false;
}

void set_intr(int)
{
    run_config.intr = 1;
}

// A transmitter blocked on a receiver that stopped reading. `arm` arms a
// one-shot SIGALRM of 0.3 s that sets intr.
template <typename Arm>
bool blocked_transfer_ends(Arm arm)
{
    reset(65536);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    prefill(sv[0]);
    run_config.fd[1] = sv[0];
    run_config.nbuf = NBUF_UNLIMITED;
    run_config.timeout = 0.3;
    arm();
    transmit();
    int e = errno;
    return run_config.intr == 1 && (e == 0 || e == EINTR) && run_config.nbytes < 65536u;
}

// The loop ends when a blocked write returns early (EINTR or partial)
// because of a signal, leaving EINTR, not an I/O error, for the
// end-of-transfer check.
TEST(TimeLimit, LoopEndsWhenBlockedWriteIsInterrupted)
{
    EXPECT_TRUE(child_succeeds(
        [] {
            return blocked_transfer_ends([] {
                struct sigaction sa = {};
                sa.sa_handler = set_intr;
                sigemptyset(&sa.sa_mask);
                sigaction(SIGALRM, &sa, nullptr);
                itimerval it = {{0, 0}, {0, 300000}};
                setitimer(ITIMER_REAL, &it, nullptr);
            });
        },
        5000));
}

// The same with the real time limit: its handler must not restart the write.
TEST(TimeLimit, ArmedLimitEndsTransferWhoseReceiverStoppedReading)
{
    EXPECT_TRUE(child_succeeds([] { return blocked_transfer_ends(arm_time_limit); }, 5000));
}

}  // namespace
