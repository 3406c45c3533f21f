// Interval reports of UDP tests between a real client and a real server on
// loopback (the default 1000 Kbps limit busy-waits, so these run alone):
// drops and loss per interval and in total, the transmitter's figures and
// "Pre:", which needs UDP loss information, -fxmitstats, -frunningtotal
// and -fdebuginterval together.
#include <iostream>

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

// An interval below 1 ms becomes 1 ms (the client says so). A server
// receiver relayed through the client, and a client receiver printing its
// own, report about a thousand times a second for two seconds: every line
// is whole and well formed, none cut or run into another.
TEST(FloorReports, OneMillisecondLinesStayWhole)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        Shape shape;
        const char* prefix;  // of the client's warning
    } cases[] = {
        {"server receiver", {"-frunningtotal"}, Shape{false, true, false, false, false, ""}, "zarvel-t"},
        {"udp client receiver", {"-u", "-r", "-frunningtotal", "-fxmitstats", "-I", "f"},
         Shape{true, true, true, false, false, "f: "}, "zarvel-r-f"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> options = {"-i", "0.0001", "-T", "2"};
        options.insert(options.end(), k.options.begin(), k.options.end());
        zt::Result c = reports::run_against_oneshot(options);
        EXPECT_EQ(c.err, std::string(k.prefix) + ": Warning: interval below 1 ms raised to 0.001 seconds\n");
        std::vector<std::string> lines = reports::lines_before_blank(c.out);
        EXPECT_GT(lines.size(), 100u);  // far fewer than at 0.1 ms, but many
        size_t bad = 0;
        for (const std::string& l : lines) {
            reports::Report r;
            if (!reports::parse_report(l, k.shape, r)) {
                if (bad++ < 3) ADD_FAILURE() << "[" << l << "]";
            }
        }
        EXPECT_EQ(bad, 0u) << lines.size() << " lines";
        std::cout << k.what << ": " << lines.size() << " reports\n";
        EXPECT_NE(c.out.find("\n\n" + k.shape.label), std::string::npos);
    }
}

}  // namespace

