// The time limit: sigalarm's decision to stop a transfer, and the arming of
// the one-shot timer without restart semantics.
#include "report/interval.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "config/run_config.h"

namespace {

// Puts back the default SIGALRM action and disarms the timer after a test.
struct AlarmGuard {
    ~AlarmGuard()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
    }
};

TEST(Sigalarm, WhoStopsAtTheTimeLimit)
{
    struct Case {
        const char* what;
        int clientserver, client, trans;
        double interval;
        bool third_party;
        int expect_intr;
    } cases[] = {
        {"classic transmitter", 0, 0, 1, 0, false, 1},
        {"client transmitter", 1, 1, 1, 0, false, 1},
        {"client transmitter with -i", 1, 1, 1, 1.0, false, 1},
        {"server transmitter", 1, 0, 1, 0, false, 1},
        {"server transmitter with -i", 1, 0, 1, 2.0, false, 1},
        {"server running a third party request", 1, 0, 1, 0, true, 0},
        {"server receiver with -i (report, not the limit)", 1, 0, 0, 1.0, false, 0},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        c.clientserver = k.clientserver;
        c.client = k.client;
        c.trans = k.trans;
        c.interval = k.interval;
        c.host3 = k.third_party ? "198.18.0.3" : nullptr;
        errno = EAGAIN;
        sigalarm(SIGALRM);
        EXPECT_EQ(c.intr, k.expect_intr) << k.what;
        EXPECT_EQ(errno, EAGAIN) << k.what << ": the handler must keep errno";
    }
}

TEST(ArmTimeLimit, SplitsTheLimitAndInstallsWithoutRestart)
{
    AlarmGuard guard;
    struct Case {
        double timeout;
        long sec, usec;
    } cases[] = {
        {1.5, 1, 500000}, {0.999, 0, 999000}, {10, 10, 0}, {3600.25, 3600, 250000},
        {1e-9, 0, 1},  // would otherwise disarm the timer
        {1e30, 1000000000, 0},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        run_config.timeout = k.timeout;
        arm_time_limit();
        const itimerval& t = run_config.itimer;
        EXPECT_EQ(t.it_value.tv_sec, k.sec) << k.timeout;
        EXPECT_EQ(t.it_value.tv_usec, k.usec) << k.timeout;
        EXPECT_EQ(t.it_interval.tv_sec, 0);
        EXPECT_EQ(t.it_interval.tv_usec, 0);

        struct sigaction now = {};
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &sigalarm);
        EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
        if (k.sec > 0) {  // a shorter timer may have fired already
            itimerval armed = {};
            getitimer(ITIMER_REAL, &armed);
            EXPECT_GT(armed.it_value.tv_sec, 0) << k.timeout;
        }

        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
}

// A transmitter whose receiver stopped reading sits in a blocking write; the
// limit must end that write instead of letting it resume.
TEST(ArmTimeLimit, BlockedWriteReturnsAtTheLimit)
{
    AlarmGuard guard;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Fill the send buffer with non-blocking writes so the next write blocks.
    int flags = fcntl(sv[0], F_GETFL);
    fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
    std::vector<char> chunk(65536, 'x');
    for (int i = 0; i < 10000 && write(sv[0], chunk.data(), chunk.size()) > 0; ++i) {
    }
    fcntl(sv[0], F_SETFL, flags);
    timeval safety = {3, 0};  // bounds the test should the limit not fire
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);

    run_config = RunConfig{};
    run_config.trans = 1;
    run_config.timeout = 0.2;
    timeval start, end;
    gettimeofday(&start, nullptr);
    arm_time_limit();
    ssize_t r = write(sv[0], chunk.data(), chunk.size());
    int e = errno;
    gettimeofday(&end, nullptr);
    double took = (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;

    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EINTR);
    EXPECT_EQ(run_config.intr, 1);
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 5.0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
