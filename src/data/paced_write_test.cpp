// Paced writes without timing: the packet-time numbers, the instantaneous
// schedule arithmetic, the refusal after intr, when the aggregate limit
// reads the clock, and the UDP destination rule. The rules of the limits are
// checked with both ways of waiting (spin and sleep).
#include "data/paced_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <string>
#include <vector>

#include "config/run_config.h"
#include "report/gap_histogram.h"
#include "unit_support.h"

namespace {

void reset(int buflen, int pacing_sleep = 0)
{
    reset_record(buflen, 'p');
    run_config.pacing_sleep = pacing_sleep;
    if (pacing_sleep) prep_pacing();
}

long long usec_of(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

TEST(PrepPktTime, EightKilobytesAt100Mbps)
{
    reset(8192);
    run_config.rate = 100000;
    prep_pkt_time();
    EXPECT_DOUBLE_EQ(run_config.pkt_time, 0.00065536);
    EXPECT_EQ(run_config.irate_pk_usec, 655u);
    EXPECT_NEAR(run_config.irate_pk_nsec, 360.0, 1e-6);
}

// The parameter is run_config.pacing_sleep.
class InstantaneousLimit : public ::testing::TestWithParam<int> {};
class AggregateLimit : public ::testing::TestWithParam<int> {};

std::string pacing_name(const ::testing::TestParamInfo<int>& info)
{
    return info.param ? "sleep" : "spin";
}

// Each buffer advances the schedule by 655 us, plus 1 us whenever the
// 360 ns rests reach 1000 ns. With intr set no wait happens, so the
// arithmetic shows alone; the data buffers are refused.
TEST_P(InstantaneousLimit, ScheduleAdvancesOnePacketTimePerBuffer)
{
    reset(8192, GetParam());
    int sink = open("/dev/null", O_WRONLY);
    run_config.irate = 1;
    run_config.rate = 100000;
    prep_pkt_time();
    gettimeofday(&run_config.timepk, nullptr);
    run_config.timepk.tv_sec += 5;  // a slot in the future: no restart
    long long start = usec_of(run_config.timepk);
    run_config.intr = 1;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Nwrite(sink, run_config.buf, 8192), 0);
    EXPECT_EQ(usec_of(run_config.timepk) - start, 3 * 655 + 1);
    EXPECT_NEAR(run_config.irate_cum_nsec, 80.0, 1e-6);
    EXPECT_EQ(run_config.numCalls, 0) << "refused writes make no call";
    close(sink);
}

// A buffer that comes two packet times or more after its slot began
// restarts the schedule from now instead of bursting to catch up.
TEST_P(InstantaneousLimit, LateBufferRestartsSchedule)
{
    reset(8192, GetParam());
    int sink = open("/dev/null", O_WRONLY);
    run_config.irate = 1;
    run_config.rate = 100000;
    prep_pkt_time();
    gettimeofday(&run_config.timepk, nullptr);
    run_config.timepk.tv_sec -= 10;
    run_config.irate_cum_nsec = 900;
    timeval before;
    gettimeofday(&before, nullptr);
    EXPECT_EQ(Nwrite(sink, run_config.buf, 8192), 8192);
    timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_GE(usec_of(run_config.timepk), usec_of(before) + 655);
    EXPECT_LE(usec_of(run_config.timepk), usec_of(after) + 655);
    EXPECT_NEAR(run_config.irate_cum_nsec, 360.0, 1e-6);
    close(sink);
}

using UdpSink = UdpSocket;

// After intr a data buffer is refused but a 4-byte marker still goes out.
TEST_P(InstantaneousLimit, InterruptRefusesDataButNotMarkers)
{
    reset(1000, GetParam());
    UdpSink sink;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.sinhim[1] = sink.addr;
    run_config.irate = 1;
    run_config.rate = 8;  // 1000 bytes take a second
    prep_pkt_time();
    gettimeofday(&run_config.timepk, nullptr);
    run_config.intr = 1;
    EXPECT_EQ(Nwrite(tx, run_config.buf, 1000), 0);
    memcpy(run_config.buf, "EOD0", 5);
    EXPECT_EQ(Nwrite(tx, run_config.buf, 4), 4);
    EXPECT_EQ(sink.next(), "EOD0");
    EXPECT_EQ(sink.next(), "<none>");
    close(tx);
}

// Standard input is sent whatever intr says: no refusal.
TEST_P(InstantaneousLimit, StandardInputIsNeverRefused)
{
    reset(1000, GetParam());
    int sink = open("/dev/null", O_WRONLY);
    run_config.sinkmode = 0;
    run_config.irate = 1;
    run_config.rate = 100000000;
    prep_pkt_time();
    gettimeofday(&run_config.timepk, nullptr);
    run_config.intr = 1;
    EXPECT_EQ(Nwrite(sink, run_config.buf, 1000), 1000);
    close(sink);
}

// The aggregate limit reads the clock only while the average is too high.
TEST_P(AggregateLimit, ReadsClockOnlyWhileAverageTooHigh)
{
    reset(1000, GetParam());
    int sink = open("/dev/null", O_WRONLY);
    gettimeofday(&run_config.time0, nullptr);
    run_config.time0.tv_sec -= 100;
    run_config.nbytes = 1000;
    EXPECT_EQ(Nwrite(sink, run_config.buf, 1000), 1000);
    EXPECT_EQ(run_config.realt, 0.000001) << "no limit hit, realt untouched";
    run_config.rate = 1000;  // 125000 bytes/s
    run_config.nbytes = 1000000;  // 8 s worth, 100 s have passed
    EXPECT_EQ(Nwrite(sink, run_config.buf, 1000), 1000);
    EXPECT_GE(run_config.realt, 100.0);
    EXPECT_LT(run_config.realt, 200.0);
    EXPECT_EQ(run_config.numCalls, 2);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Pacing, InstantaneousLimit, ::testing::Values(0, 1), pacing_name);
INSTANTIATE_TEST_SUITE_P(Pacing, AggregateLimit, ::testing::Values(0, 1), pacing_name);

// Sleep pacing records the gap between the releases of data writes; the
// 4-byte markers are left out. Each release here comes a set time after the
// one before it (pace_last is moved back), so the quantiles are known.
TEST(PacedGaps, QuantilesOfDataWriteGaps)
{
    reset(1000, 1);
    UdpSink sink;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.sinhim[1] = sink.addr;
    memcpy(run_config.buf, "BOD0", 5);
    EXPECT_EQ(Nwrite(tx, run_config.buf, 4), 4);
    EXPECT_EQ(paced_gaps().count, 0u) << "a marker is no release";
    EXPECT_EQ(Nwrite(tx, run_config.buf, 1000), 1000);
    for (int k = 0; k < 100; ++k) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        long back_usec = k < 97 ? 1000 : 50000;
        t.tv_nsec -= back_usec * 1000;
        while (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000;
            t.tv_sec -= 1;
        }
        run_config.pace_last = t;
        EXPECT_EQ(Nwrite(tx, run_config.buf, 1000), 1000);
        sink.next();
    }
    EXPECT_EQ(Nwrite(tx, run_config.buf, 4), 4);
    PacedGaps g = paced_gaps();
    EXPECT_EQ(g.count, 100u);
    // Buckets are under 1 % wide.
    EXPECT_GE(g.p50, 0.00099);
    EXPECT_LT(g.p50, 0.0011);
    EXPECT_GE(g.p99, 0.0495);
    EXPECT_LT(g.p99, 0.051);
    close(tx);
}

// The default pacing keeps no record.
TEST(PacedGaps, NoneWhenSpinning)
{
    reset(1000);
    int sink = open("/dev/null", O_WRONLY);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Nwrite(sink, run_config.buf, 1000), 1000);
    EXPECT_EQ(paced_gaps().count, 0u);
    close(sink);
}

// The destination follows stream_idx, not the descriptor.
TEST(UdpSend, DestinationFollowsStreamIndex)
{
    reset(100);
    UdpSink s1, s2;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    run_config.udp = 1;
    run_config.af = AF_INET;
    run_config.sinhim[1] = s1.addr;
    run_config.sinhim[2] = s2.addr;
    run_config.stream_idx = 1;
    EXPECT_EQ(Nwrite(tx, run_config.buf, 100), 100);
    EXPECT_EQ(s2.next(), std::string(100, 'p'));
    EXPECT_EQ(s1.next(), "<none>");
    EXPECT_EQ(run_config.numCalls, 1);
    close(tx);
}

TEST(UdpSendDeathTest, UnsupportedFamilyIsFatal)
{
    reset(100);
    run_config.udp = 1;
    run_config.af = AF_UNIX;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EXIT(Nwrite(tx, run_config.buf, 100), ::testing::ExitedWithCode(1), "unsupported AF");
    close(tx);
}

}  // namespace
