// sigalarm: who stops at the time limit, the report arithmetic and its
// line, the idle-data period and check, the lost-peer path; the arming of
// the one-shot and the periodic timers.
#include "report/interval.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "report/timers.h"
#include "report/safe_format.h"

namespace {

// Puts back the default SIGALRM action and disarms the timer after a test.
struct AlarmGuard {
    // Disarms the timer before it restores the default action. In the other order an alarm that
    // arrives between the two calls would end the whole test process, since that is what SIGALRM
    // does by default. As a destructor it also runs when a failed ASSERT leaves the test early.
    ~AlarmGuard()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
    }
};

// Calls the handler directly, without a timer, and checks whether it sets intr. The transmitter
// rows stop with and without an interval. The third party row has trans set as well and still must
// not stop, because sigalarm tests host3 before it looks at the time limit.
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
        // A server receiver's control connection is there, its idle check
        // not yet due, and the transfer over (no report line).
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c.fd[0] = sv[0];
        c.fd[1] = -1;
        // The few microseconds that pass before the handler runs are far below 5 seconds, so
        // idle_check_due returns false and the unchanged byte count of 0 is not taken for a lost
        // client.
        c.chk_idle_data = 5;
        // The handler measures the interval from timep. Left at zero it would give the seconds
        // since 1970, which makes the idle check due at once and turns the server receiver row
        // into a lost client.
        gettimeofday(&c.timep, nullptr);
        c.time0 = c.timep;
        c.done = 1;
        // A signal handler can run between a failed call and the code that reads its errno. The
        // value set here stands for such a failure and must still be there after sigalarm returns.
        errno = EAGAIN;
        sigalarm(SIGALRM);
        close(sv[0]);
        close(sv[1]);
        EXPECT_EQ(c.intr, k.expect_intr) << k.what;
        EXPECT_EQ(errno, EAGAIN) << k.what << ": the handler must keep errno";
    }
}

TEST(ArmTimeLimit, SplitsTheLimitAndInstallsWithoutRestart)
{
    AlarmGuard guard;
    // The limit is split into whole seconds and microseconds: 3600.25 becomes 3600 and 250000.
    // Both ends are bounded: 1e-9 is raised to one microsecond, and 1e30 is cut to 1000000000
    // seconds.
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
        // The checks read the setting kept in run_config, since the kernel's own timer is already
        // counting down and would not match exact figures.
        const itimerval& t = run_config.itimer;
        EXPECT_EQ(t.it_value.tv_sec, k.sec) << k.timeout;
        EXPECT_EQ(t.it_value.tv_usec, k.usec) << k.timeout;
        EXPECT_EQ(t.it_interval.tv_sec, 0);
        EXPECT_EQ(t.it_interval.tv_usec, 0);

        struct sigaction now = {};
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &sigalarm);
        // Without SA_RESTART a blocking call interrupted by the alarm can fail with EINTR, which
        // lets the transmitter notice intr. With it the kernel could resume the write and the
        // limit would pass unseen.
        EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
        if (k.sec > 0) {  // a shorter timer may have fired already
            itimerval armed = {};
            getitimer(ITIMER_REAL, &armed);
            EXPECT_GT(armed.it_value.tv_sec, 0) << k.timeout;
        }

        // The one-shot must not go off during a later row, where the handler would write into a
        // run_config that has just been reset.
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
    // Ends at the first write that takes nothing, which is how a full buffer shows on a
    // non-blocking socket. The bound of 10000 rounds keeps the loop finite.
    for (int i = 0; i < 10000 && write(sv[0], chunk.data(), chunk.size()) > 0; ++i) {
    }
    fcntl(sv[0], F_SETFL, flags);
    timeval safety = {3, 0};  // bounds the test should the limit not fire
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);

    run_config = RunConfig{};
    // With trans set, sigalarm ends in a branch that sets intr whether or not an interval is
    // configured.
    run_config.trans = 1;
    run_config.timeout = 0.2;
    timeval start, end;
    gettimeofday(&start, nullptr);
    arm_time_limit();
    // The buffer is full, so not one byte is transferred before the signal and the call returns
    // -1. Had some bytes gone out first, it would return their number and leave no error to look
    // at.
    ssize_t r = write(sv[0], chunk.data(), chunk.size());
    int e = errno;
    gettimeofday(&end, nullptr);
    double took = (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;

    EXPECT_EQ(r, -1);
    // EINTR shows that the alarm ended the write. The send timeout of 3 seconds would end it with
    // EAGAIN instead.
    EXPECT_EQ(e, EINTR);
    EXPECT_EQ(run_config.intr, 1);
    // The lower bound leaves some slack below the limit of 0.2 seconds; the upper one is wide
    // enough for a slow machine.
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 5.0);
    close(sv[0]);
    close(sv[1]);
}

// Builds one line from run_config and returns it without writing to descriptor 1. The line must
// start with a length of 0, because build_report appends. The call also moves pbytes and ptbytes
// forward, so a second call on the same counters would report an empty interval.
std::string report_of(RunConfig& c)
{
    (void)c;
    SafeLine line = {};
    build_report(line);
    return std::string(line.text, line.len);
}

// The report line from fixed counters: the byte figure with its one-buflen
// correction, drops and loss per interval and in total, the transmitter
// figures, both forms, with and without an identifier.
TEST(IntervalReport, ArithmeticAndLine)
{
    // Buffer length of one datagram. Counts written as multiples of it read as datagrams: 98 * L
    // received against 100 * L sent is 2 drops.
    constexpr uint64_t L = 8192;
    // count_in_buf is the transmitter's count as it lies in the datagram, ntbytesc the last one
    // the loop took. A newer count in the buffer adds one datagram: 10 received with 11 against 10
    // gives 11. A receiver ahead of the count loses one: 10 against 9 gives 9. The correction is
    // one datagram at most, so 3 received in an interval with 1 sent still leaves 2, hence -1
    // drops and -100 percent. Losses below 0.1 percent, negative ones included, print with five
    // decimals.
    struct Case {
        const char* what;
        int udplossinfo;
        uint32_t format;
        const char* ident;
        uint64_t nbytes, count_in_buf, ntbytesc, pbytes, ptbytes;
        int need_swap;
        double realt;
        const char* expect;
        uint64_t expect_pbytes;
    } cases[] = {
        {"tcp", 0, 0, "", 10 * 1048576, 0, 0, 0, 0, 0, 1,
         "   10.0000 MB /   1.00 sec =   83.8861 Mbps\n", 10 * 1048576},
        {"tcp total", 0, FMT_RUNNINGTOTAL, "", 3 * 1250000, 0, 0, 1250000, 0, 0, 3,
         "    2.3842 MB /   1.00 sec =   20.0000 Mbps Tot:     3.5763 MB /   3.00 sec =   10.0000 Mbps\n",
         3 * 1250000},
        {"t = 0", 1, 0, "", 0, 0, 0, 0, 0, 0, 1,
         "    0.0000 MB /   1.00 sec =    0.0000 Mbps     0 /     0 ~drop/pkt  0.00 ~%loss\n", 0},
        {"datagram in buf not yet counted", 1, 0, "", 10 * L, 11 * L, 10 * L, 0, 0, 0, 1,
         "    0.0859 MB /   1.00 sec =    0.7209 Mbps     0 /    11 ~drop/pkt  0.00 ~%loss\n", 11 * L},
        {"receiver ahead of the count in buf", 1, 0, "", 10 * L, 9 * L, 9 * L, 0, 0, 0, 1,
         "    0.0703 MB /   1.00 sec =    0.5898 Mbps     0 /     9 ~drop/pkt  0.00 ~%loss\n", 9 * L},
        {"negative drops", 1, 0, "", 3 * L, 3 * L, 3 * L, 0, 2 * L, 0, 1,
         "    0.0156 MB /   1.00 sec =    0.1311 Mbps    -1 /     1 ~drop/pkt -100.00000 ~%loss\n", 2 * L},
        {"0.05 %", 1, 0, "", 1999 * L, 2000 * L, 2000 * L, 0, 0, 0, 1,
         "   15.6172 MB /   1.00 sec =  131.0065 Mbps     1 /  2000 ~drop/pkt 0.05000 ~%loss\n", 1999 * L},
        {"2 %", 1, 0, "", 98 * L, 100 * L, 100 * L, 0, 0, 0, 1,
         "    0.7656 MB /   1.00 sec =    6.4225 Mbps     2 /   100 ~drop/pkt  2.00 ~%loss\n", 98 * L},
        {"2 %, count byte-reversed", 1, 0, "", 98 * L, __builtin_bswap64(100 * L), 100 * L, 0, 0, 1, 1,
         "    0.7656 MB /   1.00 sec =    6.4225 Mbps     2 /   100 ~drop/pkt  2.00 ~%loss\n", 98 * L},
        {"-f-drops", 1, FMT_NODROPS, "", 98 * L, 100 * L, 100 * L, 0, 0, 0, 1,
         "    0.7656 MB /   1.00 sec =    6.4225 Mbps  2.00 ~%loss\n", 98 * L},
        {"-f-percentloss", 1, FMT_NOPERCENTLOSS, "", 98 * L, 100 * L, 100 * L, 0, 0, 0, 1,
         "    0.7656 MB /   1.00 sec =    6.4225 Mbps     2 /   100 ~drop/pkt\n", 98 * L},
        {"xmitstats without total: no Pre", 1, FMT_XMITSTATS | FMT_DEBUGINTERVAL, "", 98 * L, 100 * L,
         100 * L, 0, 0, 0, 1,
         "    0.7656 MB /   1.00 sec =    6.4225 Mbps     2 /   100 ~drop/pkt  2.00 ~%loss"
         " Trans:     0.7812 MB\n",
         98 * L},
        {"xmitstats on tcp: nothing", 0, FMT_XMITSTATS, "", 1048576, 0, 0, 0, 0, 0, 1,
         "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n", 1048576},
        {"everything, plain", 1, FMT_RUNNINGTOTAL | FMT_XMITSTATS | FMT_DEBUGINTERVAL, "-alpha", 98 * L,
         100 * L, 100 * L, 49 * L, 50 * L, 0, 3,
         "alpha:     0.3828 MB /   1.00 sec =    3.2113 Mbps     1 /    50 ~drop/pkt  2.00 ~%loss"
         " Tot:     0.7656 MB /   3.00 sec =    2.1408 Mbps     2 /   100 ~drop/pkt  2.00 ~%loss"
         " Trans:     0.3906 MB Tot:     0.7812 MB Pre: 0.7812 MB\n",
         98 * L},
        {"everything, parse", 1, FMT_PARSE | FMT_RUNNINGTOTAL | FMT_XMITSTATS | FMT_DEBUGINTERVAL,
         "-alpha", 98 * L, 100 * L, 100 * L, 0, 0, 0, 3,
         "alpha: megabytes=0.7656 real_sec=1.00 rate_Mbps=6.4225 drop=2 pkt=100 data_loss=2.00000"
         " total_megabytes=0.7656 total_real_sec=3.00 total_rate_Mbps=2.1408 drop=2 pkt=100"
         " data_loss=2.00000 tx_megabytes=0.7812 tx_total_megabytes=0.7812 Pre: 0.7812 MB\n",
         98 * L},
        {"parse, small loss", 1, FMT_PARSE, "", 1999 * L, 2000 * L, 2000 * L, 0, 0, 0, 1,
         "megabytes=15.6172 real_sec=1.00 rate_Mbps=131.0065 drop=1 pkt=2000 data_loss=0.05000\n",
         1999 * L},
    };
    std::vector<char> buf(L);
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        c.buf = buf.data();
        c.buflen = static_cast<int>(L);
        c.udp = k.udplossinfo;
        c.udplossinfo = k.udplossinfo;
        c.format = k.format;
        strcpy(c.ident, k.ident);
        c.nbytes = k.nbytes;
        // Puts the count at offset 24, where build_report reads it. The reversed row stores
        // swapped bytes, and need_swap has to turn them back into 100 * L. Rows without
        // udplossinfo never have these bytes read.
        memcpy(c.buf + 24, &k.count_in_buf, 8);
        c.ntbytesc = k.ntbytesc;
        c.pbytes = k.pbytes;
        c.ptbytes = k.ptbytes;
        c.need_swap = k.need_swap;
        // sigalarm normally sets both times. With an interval of one second the rate is simply the
        // bytes divided by 125000: 2500000 bytes give 20 Mbps. realt divides the running total, so
        // 3750000 bytes in 3 seconds give 10 Mbps.
        c.realtd = 1.0;
        c.realt = k.realt;
        EXPECT_EQ(report_of(c), k.expect) << k.what;
        // The next interval starts from the corrected figure. A datagram reported early is thereby
        // not reported again once the loop has counted it.
        EXPECT_EQ(c.pbytes, k.expect_pbytes) << k.what;
        // ptbytes must hold the count in host byte order, and 0 where no loss information is kept.
        uint64_t count = k.need_swap ? __builtin_bswap64(k.count_in_buf) : k.count_in_buf;
        EXPECT_EQ(c.ptbytes, k.udplossinfo ? count : 0) << k.what;
    }
}

TEST(IdleData, Period)
{
    // The first setting present decides: interval, time limit, rate, then the default; the result
    // is then held between min and max. An interval of 7 with a timeout of 10 gives 7, where half
    // the timeout would give 5. At 100 Kbps the 1000 buffers take 655.36 seconds, and half of that
    // is cut to 60; at 100000 Kbps half the duration is about 0.33 and is raised to 5.
    struct Case {
        const char* what;
        double interval, timeout;
        uint32_t rate;
        uint64_t nbuf;
        double min, def, max;
        double expect;
    } cases[] = {
        {"default", 0, 0, RATE_UNLIMITED, 0, 5, 30, 60, 30},
        {"own default", 0, 0, RATE_UNLIMITED, 0, 5, 45, 60, 45},
        {"half the time limit", 0, 30, RATE_UNLIMITED, 0, 5, 30, 60, 15},
        {"half the time limit, raised", 0, 4, RATE_UNLIMITED, 0, 5, 30, 60, 5},
        {"half the time limit, capped", 0, 200, RATE_UNLIMITED, 0, 5, 30, 60, 60},
        {"the time limit before the rate", 0, 30, 1000, 1000, 5, 30, 60, 15},
        // 1000 buffers of 8192 bytes at 1000 Kbps take 65.536 s.
        {"half the rate-limited duration", 0, 0, 1000, 1000, 5, 30, 60, 32.768},
        {"rate-limited, capped", 0, 0, 100, 1000, 5, 30, 60, 60},
        {"rate-limited, raised", 0, 0, 100000, 1000, 5, 30, 60, 5},
        {"interval raised to the minimum", 1, 10, RATE_UNLIMITED, 0, 5, 30, 60, 5},
        {"interval above the minimum", 7, 10, RATE_UNLIMITED, 0, 5, 30, 60, 7},
        {"interval capped", 100, 0, RATE_UNLIMITED, 0, 5, 30, 60, 60},
        {"one value for all three", 0, 10, RATE_UNLIMITED, 0, 1, 1, 1, 1},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        c.interval = k.interval;
        c.timeout = k.timeout;
        c.rate = k.rate;
        c.nbuf = k.nbuf;
        c.buflen = 8192;
        c.idle_data_min = k.min;
        c.idle_data_default = k.def;
        c.idle_data_max = k.max;
        EXPECT_DOUBLE_EQ(idle_data_period(), k.expect) << k.what;
    }
}

// With reports on, the idle-data check runs when the intervals add up to
// chk_idle_data: -i 2 with a period of 5 checks at 6 s, 12 s, ...
TEST(IdleData, CheckAtTheFirstMultipleOfTheInterval)
{
    // The sum goes back to 0 when the check runs, and what exceeds the period is not carried over.
    // With 2 and 5 the sum reaches 6 at signal 3 and again at signal 6; a carried remainder of 1
    // would make the second check due at signal 5. With 7 and 60, eight intervals make 56 and the
    // ninth makes 63.
    struct Case {
        double interval, period;
        std::vector<int> due;  // signal numbers (1, 2, ...) at which the check runs
    } cases[] = {
        {2, 5, {3, 6, 9}},
        {1, 5, {5, 10}},
        {5, 5, {1, 2, 3}},
        {7, 60, {9}},
        {0.5, 5, {10, 20}},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        run_config.chk_idle_data = k.period;
        std::vector<int> due;
        int last = k.due.back();
        for (int n = 1; n <= last; ++n)
            if (idle_check_due(k.interval)) due.push_back(n);
        // Comparing whole lists also catches a check that runs too early, not just one that is
        // missing.
        EXPECT_EQ(due, k.due) << k.interval << " / " << k.period;
    }
}

// The lost-peer path of a server receiver: a gone control connection, a
// UDP client that shut down its side after the begin marker, and no new
// data since the last check each close the data streams and stop the
// transfer; a client that is there and sends keeps it going.
TEST(IdleData, LostPeerClosesTheDataStreams)
{
    // In the rows with shut_control the byte count still grows from 100 to 200, so the idle check
    // finds nothing wrong and the outcome depends on the poll alone. That poll needs both udp and
    // got_begin, and the last two rows each lack one of them.
    struct Case {
        const char* what;
        int udp, got_begin;
        bool shut_control, no_socket;
        uint64_t nbytes_before, nbytes_now;
        bool lost;
    } cases[] = {
        {"data arrives", 0, 0, false, false, 100, 200, false},
        {"no new data", 0, 0, false, false, 100, 100, true},
        {"no data at all", 1, 0, false, false, 0, 0, true},
        {"control not a connected socket", 0, 0, false, true, 100, 200, true},
        {"UDP client shut down its side", 1, 1, true, false, 100, 200, true},
        {"UDP before the begin marker: no poll", 1, 0, true, false, 100, 200, false},
        {"TCP: no poll", 0, 1, true, false, 100, 200, false},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        int ctl[2], data[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
        // getpeername fails on a pipe, which peer_lost takes as a control connection that is gone.
        int not_socket[2];
        ASSERT_EQ(pipe(not_socket), 0);
        c.clientserver = 1;
        c.trans = 0;
        c.udp = k.udp;
        c.got_begin = k.got_begin;
        c.fd[0] = k.no_socket ? not_socket[0] : ctl[0];
        c.fd[1] = data[0];
        c.nstream = 1;
        c.chk_idle_data = 5;
        // No row sets an interval, and without one peer_lost compares these two counts at each
        // alarm instead of waiting for idle_check_due. Equal counts mean that nothing arrived
        // since the last check.
        c.chk_nbytes = k.nbytes_before;
        c.nbytes = k.nbytes_now;
        // Ending the client's sending side makes the server's end readable, since a read there
        // would return end of file. No byte has to be sent for the poll to see it.
        if (k.shut_control) shutdown(ctl[1], SHUT_WR);
        sigalarm(SIGALRM);
        EXPECT_EQ(c.intr, k.lost ? 1 : 0) << k.what;
        EXPECT_EQ(c.fd[1], k.lost ? -1 : data[0]) << k.what;
        // The other end of a closed data stream sees its end.
        char byte;
        // A result of 0 is end of file, so the stream was closed; -1 means it is still open with
        // nothing to read.
        ssize_t got = recv(data[1], &byte, 1, MSG_DONTWAIT);
        EXPECT_EQ(got, k.lost ? 0 : -1) << k.what;
        // The data check runs last: the earlier checks leave chk_nbytes.
        bool data_checked = !k.no_socket && !(k.shut_control && k.udp && k.got_begin);
        EXPECT_EQ(c.chk_nbytes, data_checked ? k.nbytes_now : k.nbytes_before) << k.what;
        // In the lost rows the handler has closed this descriptor already. Closing it twice would
        // fail, or hit another file that had been given the same number.
        if (!k.lost) close(data[0]);
        close(data[1]);
        close(ctl[0]);
        close(ctl[1]);
        close(not_socket[0]);
        close(not_socket[1]);
    }
}

TEST(ArmReceiverTimer, PeriodicWithRestart)
{
    AlarmGuard guard;
    // A server receiver gets a timer even without an interval, for its idle-data check: a timeout
    // of 20 gives a period of 10 seconds. A client receiver without one gets none. The last row
    // expects the raised interval to be stored back into run_config, so that later users of the
    // field see 0.001.
    struct Case {
        const char* what;
        int client;
        double interval, timeout;
        bool armed;
        long sec, usec;
        double interval_after;
    } cases[] = {
        {"client receiver with -i", 1, 0.25, 10, true, 0, 250000, 0.25},
        {"client receiver without -i", 1, 0, 10, false, 0, 0, 0},
        {"server receiver with -i", 0, 2, 10, true, 2, 0, 2},
        {"server receiver without -i: idle-data period", 0, 0, 20, true, 10, 0, 0},
        {"interval below 1 ms raised", 0, 0.00001, 10, true, 0, 1000, 0.001},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        // Removes the handler an earlier row installed. Without this the unarmed row could not
        // tell that arm_receiver_timer left the signal alone.
        signal(SIGALRM, SIG_DFL);
        c.clientserver = 1;
        c.client = k.client;
        c.trans = 0;
        c.interval = k.interval;
        c.timeout = k.timeout;
        arm_receiver_timer();
        struct sigaction now = {};
        sigaction(SIGALRM, nullptr, &now);
        itimerval armed = {};
        getitimer(ITIMER_REAL, &armed);
        itimerval off = {};
        // Both the action and the timer have been read by now, so the timer is stopped before the
        // checks; one of the rows repeats every millisecond.
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_EQ(c.interval, k.interval_after) << k.what;
        if (!k.armed) {
            EXPECT_EQ(now.sa_handler, SIG_DFL) << k.what;
            EXPECT_EQ(armed.it_interval.tv_sec + armed.it_interval.tv_usec, 0) << k.what;
            continue;
        }
        EXPECT_EQ(now.sa_handler, &sigalarm) << k.what;
        // Receivers need the restart flag: the handler writes the report itself, and the
        // interrupted read should carry on instead of failing.
        EXPECT_NE(now.sa_flags & SA_RESTART, 0) << k.what;
        EXPECT_EQ(c.itimer.it_value.tv_sec, k.sec) << k.what;
        EXPECT_EQ(c.itimer.it_value.tv_usec, k.usec) << k.what;
        // First expiry and repeat are the same, so the first alarm comes after one full interval.
        EXPECT_EQ(c.itimer.it_interval.tv_sec, k.sec) << k.what;
        EXPECT_EQ(c.itimer.it_interval.tv_usec, k.usec) << k.what;
    }
}

// A server waiting for its third party run: the alarm interrupts the wait
// (EINTR) and sigalarm changes nothing, whatever else the record says.
TEST(InstallSigalarm, ThirdPartyWaitIsInterruptedOnly)
{
    AlarmGuard guard;
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.clientserver = 1;
    c.client = 0;
    c.trans = 0;
    // With this interval and these roles sigalarm would go on to the lost-client check if host3
    // did not make it return first. That check could set intr.
    c.interval = 1;
    c.host3 = "198.18.0.3";
    c.fd[1] = -1;
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    timeval bound = {3, 0};  // ends the wait should the alarm not come
    setsockopt(p[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    install_sigalarm(false);
    // The first pair is the repeat and the second the first expiry, so this fires once, after
    // 100000 microseconds or 0.1 seconds.
    itimerval once = {{0, 0}, {0, 100000}};
    itimerval safety = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &once, nullptr);
    char b;
    ssize_t r = read(p[0], &b, 1);  // nothing is ever written
    int e = errno;
    setitimer(ITIMER_REAL, &safety, nullptr);
    EXPECT_EQ(r, -1);
    // As with the blocked write, the error tells the two ways out apart: EINTR comes from the
    // alarm, while the receive timeout would give EAGAIN after 3 seconds.
    EXPECT_EQ(e, EINTR);
    EXPECT_EQ(c.intr, 0);
    EXPECT_EQ(c.fd[1], -1);
    EXPECT_EQ(c.pbytes, 0u);
    close(p[0]);
    close(p[1]);
}

}  // namespace

