// --omit over UDP at a rate limit (serial): the receiver cuts the
// transmitter's datagram counts at its edge, so the drops and the loss of
// the counted seconds compare datagrams sent and received after one moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "brief_line.h"
#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

// Two counted seconds at 20 Mbps in 8192-byte datagrams: about 610.
constexpr long long pkt_low = 520, pkt_high = 700;

// A transmitting client: the server's omit line carries the transmitter's
// megabytes after its edge, and the drop line the client adds compares
// them with the server's count.
TEST(OmitUdp, TransmitterTakesTheServersCountedSpan)
{
    zt::Result c = reports::run_against_oneshot({"-u", "-R", "20m", "--omit", "1", "-T", "3", "-v"});
    double sent_mb = 0;
    size_t at = c.out.find("\nzarvel-r: omitted 1.00 sec, transmitter ");
    ASSERT_NE(at, std::string::npos) << c;
    ASSERT_EQ(std::sscanf(c.out.c_str() + at, "\nzarvel-r: omitted 1.00 sec, transmitter %lf MB after it\n", &sent_mb), 1)
        << c;
    double mb = 0, sec = 0;
    at = c.out.find("\nzarvel-r: ", at + 1);
    ASSERT_NE(at, std::string::npos) << c;
    ASSERT_TRUE(zt::read_result(c.out.c_str() + at + std::strlen("\nzarvel-r: "), &mb, &sec)) << c;
    EXPECT_NEAR(sec, 2.0, 0.25) << c;
    long long drop = -1, pkt = -1;
    at = c.out.find("\nzarvel-r: ", at + 1);
    ASSERT_NE(at, std::string::npos) << c;
    ASSERT_EQ(std::sscanf(c.out.c_str() + at, "\nzarvel-r: %lld / %lld drop/pkt", &drop, &pkt), 2) << c;
    EXPECT_GE(pkt, pkt_low) << c;
    EXPECT_LE(pkt, pkt_high) << c;
    EXPECT_LE(drop, 1) << c;  // loopback at 20 Mbps loses nothing
    EXPECT_GE(drop, -1) << c;
    EXPECT_NEAR(sent_mb * 1048576 / 8192, static_cast<double>(pkt), 1.0) << c;
}

// A receiving client: its brief line's drop/pkt counts the datagrams of the
// two counted seconds, not of three.
TEST(OmitUdp, ReceiverBriefLineCountsTheCountedDatagrams)
{
    zt::Result c = reports::run_against_oneshot({"-r", "-u", "-R", "20m", "--omit", "1", "-T", "3"});
    zt::Brief b = zt::find_brief(c.out, "", [](const zt::Brief& x) { return x.drops; });
    ASSERT_TRUE(b.found) << c;
    EXPECT_NEAR(b.sec, 2.0, 0.25) << c;
    EXPECT_GE(b.pkt, pkt_low) << c;
    EXPECT_LE(b.pkt, pkt_high) << c;
    EXPECT_LE(b.drop, 1) << c;
    EXPECT_GE(b.drop, -1) << c;
    EXPECT_NEAR(b.mb * 1048576 / 8192, static_cast<double>(b.pkt - b.drop), 1.0) << c;
}

}  // namespace
