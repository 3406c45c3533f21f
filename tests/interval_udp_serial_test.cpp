// Interval reports of UDP tests between a real client and a real server on
// loopback (the default 1000 Kbps limit busy-waits, so these run alone):
// drops and loss per interval and in total, the transmitter's figures and
// "Pre:", which needs UDP loss information, -fxmitstats, -frunningtotal
// and -fdebuginterval together.
#include "interval_reports.h"

namespace {

using reports::Row;
using reports::Shape;  // {loss, total, xmit, pre, parse, label}

class UdpReports : public ::testing::TestWithParam<Row> {};

TEST_P(UdpReports, TwoOrThreeStrictLinesWithoutLoss)
{
    const Row& k = GetParam();
    for (const reports::Report& r : reports::check_row(k)) {
        EXPECT_EQ(r.drop, 0);
        EXPECT_GT(r.pkt, 0);
        EXPECT_EQ(r.loss, 0.0);
        if (k.shape.total) {
            EXPECT_EQ(r.tot_drop, 0);
            EXPECT_EQ(r.tot_loss, 0.0);
        }
        if (k.shape.xmit) {
            EXPECT_EQ(r.tx_mb, r.mb);
        }
        if (k.shape.pre) {
            EXPECT_EQ(r.pre_mb, r.tx_tot_mb);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UdpReports,
    ::testing::Values(
        Row{"transmit_pre_ident",
            {"-u", "-fxmitstats", "-frunningtotal", "-fdebuginterval", "-I", "gamma"},
            Shape{true, true, true, true, false, "gamma: "}},
        Row{"receive_parse_no_debuginterval",
            {"-u", "-r", "-fparse", "-fxmitstats", "-frunningtotal"},
            Shape{true, true, true, false, true, ""}},
        Row{"receive_no_xmitstats", {"-u", "-r", "-frunningtotal", "-fdebuginterval"},
            Shape{true, true, false, false, false, ""}},
        Row{"transmit_no_runningtotal", {"-u", "-fxmitstats", "-fdebuginterval"},
            Shape{true, false, true, false, false, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
