// A classic UDP receiver (zarvel -r -u) against a small UDP peer that sends
// hand-made datagram sequences: data after "EOD0", a lost "EOD0" with the
// loop ended by a later marker, a 3-byte "EOD", short non-marker datagrams.
// The peer is needed because a real transmitter never sends these orders;
// the times it checks make the file serial.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brief_line.h"
#include "zarvel_test.h"

namespace {

// One step of the peer: a datagram, or a pause (empty text, pause_ms).
struct Step {
    std::string datagram;
    int pause_ms = 0;
};

std::string data_datagram()
{
    std::string d(8192, 'x');
    memcpy(d.data(), "BOD1", 5);
    return d;
}

std::vector<Step> data_steps(int n)
{
    std::vector<Step> s;
    for (int k = 0; k < n; ++k) s.push_back({data_datagram()});
    return s;
}

Step pause(int ms)
{
    return {"", ms};
}

// The receiver's classic brief line (zt::find_classic_brief).
zt::Brief rx_brief(const std::string& out)
{
    return zt::find_classic_brief(out, "RX");
}

// Starts zarvel -r -u on fresh ports, plays the steps at it, returns its result.
zt::Result play(const std::vector<Step>& steps)
{
    int base = zt::port_block(1);
    zt::Proc rx = zt::start({"-r", "-u", "-P", std::to_string(base), "-p", std::to_string(base + 1)});
    EXPECT_TRUE(zt::wait_udp(base + 1, 5000));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(base + 1));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (const Step& st : steps) {
        if (st.datagram.empty()) {
            usleep(static_cast<useconds_t>(st.pause_ms) * 1000);
            continue;
        }
        sendto(s, st.datagram.data(), st.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    close(s);
    return zt::wait(rx, 10000);
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A peer's datagram sequence and what the receiver's brief line must show:
// megabytes (unchecked when < 0) and seconds within [sec_min, sec_max)
// (a bound < 0 is unchecked).
struct UdpCase {
    const char* name;
    std::vector<Step> steps;
    double mb;
    double sec_min;
    double sec_max;
};

void PrintTo(const UdpCase& k, std::ostream* os)
{
    *os << k.name;
}

class UdpReceiver : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpReceiver, BriefLine)
{
    const UdpCase& k = GetParam();
    zt::Result r = play(k.steps);
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    zt::Brief b = rx_brief(r.out);
    ASSERT_TRUE(b.found) << r;
    if (k.mb >= 0) {
        EXPECT_EQ(b.mb, k.mb);
    }
    if (k.sec_min >= 0) {
        EXPECT_GE(b.sec, k.sec_min) << r;
    }
    if (k.sec_max >= 0) {
        EXPECT_LT(b.sec, k.sec_max) << r;
    }
}

using Steps = std::vector<Step>;

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpReceiver,
    ::testing::Values(
        // Data that still arrives after "EOD0" is counted, and the time runs
        // to the last of it: the wait for the ending marker is taken off.
        // 12 x 8192 bytes.
        UdpCase{"data_after_eod0_counts_and_moves_the_end",
                Steps{{"BOD0"}, pause(300)} + data_steps(10) + Steps{{"EOD0"}, pause(300)} + data_steps(2) +
                    Steps{pause(500), {"EOD1"}},
                0.0938, 0.55, 0.85},
        // "EOD0" lost, the loop ended by "EOD2": the transmitter's two later
        // markers stand for 1.0 s of waiting, which comes off the time.
        // 5 x 8192 bytes.
        UdpCase{"lost_eod0_ended_by_eod2_takes_one_second_off",
                Steps{{"BOD0"}, pause(200)} + data_steps(5) + Steps{pause(1500), {"EOD2"}}, 0.0391, 0.6, 0.95},
        // A 3-byte "EOD" ends the loop; its digit is the fourth byte left in
        // the buffer by the data before it ("BOD1..."), so 0.5 s come off.
        UdpCase{"three_byte_eod_ends_loop", Steps{{"BOD0"}, pause(200)} + data_steps(5) + Steps{pause(1000), {"EOD"}},
                0.0391, 0.6, 0.95},
        // A short datagram that is no marker ends the loop without any
        // correction; the data after it is not read.
        UdpCase{"short_non_marker_ends_loop", Steps{{"BOD0"}} + data_steps(5) + Steps{pause(600), {"xy"}} + data_steps(3),
                0.0391, 0.55, -1},
        // Every begin marker restarts the measurement when the peer sends
        // only one kind: the time runs from the last "BOD".
        UdpCase{"later_begin_marker_restarts_the_clock",
                Steps{{"BOD0"}, pause(800), {"BOD0"}} + data_steps(4) + Steps{pause(300), {"EOD0"}, {"EOD1"}}, -1, -1,
                0.6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
