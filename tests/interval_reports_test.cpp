// Interval reports of TCP tests between a real client and a real server on
// loopback: the client receiver's own reports and the server receiver's,
// which the client transmitter relays; plain and parse forms, running
// totals, the identifier. (UDP rows, which run at a rate limit, live in
// the serial twin of this file.)
#include "interval_reports.h"

namespace {

using reports::Row;
using reports::Shape;  // {loss, total, xmit, pre, parse, label}

class TcpReports : public ::testing::TestWithParam<Row> {};

TEST_P(TcpReports, TwoOrThreeStrictLines)
{
    reports::check_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TcpReports,
    ::testing::Values(
        Row{"transmit_total", {"-frunningtotal"}, Shape{false, true, false, false, false, ""}},
        Row{"receive_total_ident", {"-r", "-frunningtotal", "-I", "beta"},
            Shape{false, true, false, false, false, "beta: "}},
        Row{"transmit_parse_ident", {"-fparse", "-I", "beta"},
            Shape{false, false, false, false, true, "beta: "}},
        // Transmitter figures and "Pre:" need UDP loss information.
        Row{"receive_parse_all_formats",
            {"-r", "-fparse", "-frunningtotal", "-fxmitstats", "-fdebuginterval"},
            Shape{false, true, false, false, true, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
