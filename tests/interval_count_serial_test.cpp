// The interval reports of a timed test, counted over many runs in both
// directions and both forms: a test whose time is a multiple of the
// interval shows time/interval reports every time (the last one no longer
// lost to the receiver's later clock, nor to the brief relay of the parse
// form after the transfer), a last part-interval gets a report of its real
// length, the reports sum to the final megabytes and the last running total
// equals them. The runs of one batch go in parallel, each with its own
// one-shot server and ports; transmitters pace by sleeping so the batch
// leaves the cores idle enough for the timers. Serial: timing.
// g++ 12 with the sanitizers flags std::regex internals as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

struct Report {
    double mb = 0, sec = 0, total_mb = -1;
};

// The report lines of out, in order, plain or parse form, with the running
// total when the line has one.
std::vector<Report> reports(const std::string& out, bool parse)
{
    static const std::regex plain(
        R"(^ *(\d+\.\d{4}) MB / +(\d+\.\d{2}) sec = +\d+\.\d{4} Mbps(?: +\d+ / +\d+ ~drop/pkt +\d+\.\d+ ~%loss)?)"
        R"((?: Tot: +(\d+\.\d{4}) MB / +\d+\.\d{2} sec = +\d+\.\d{4} Mbps)?.*$)");
    static const std::regex keyed(
        R"(^megabytes=(\d+\.\d{4}) real_sec=(\d+\.\d{2}) rate_Mbps=\d+\.\d{4})"
        R"((?: total_megabytes=(\d+\.\d{4}) total_real_sec=\d+\.\d{2} total_rate_Mbps=\d+\.\d{4})?$)");
    std::vector<Report> got;
    for (const std::string& line : zt::ended_lines(out)) {
        std::smatch m;
        if (!std::regex_match(line, m, parse ? keyed : plain)) continue;
        // The brief result line has the CPU parts: no report.
        if (line.find("%TX") != std::string::npos) continue;
        Report r;
        r.mb = std::stod(m[1]);
        r.sec = std::stod(m[2]);
        if (m[3].matched) r.total_mb = std::stod(m[3]);
        got.push_back(r);
    }
    return got;
}

// The final megabytes of the client's result line.
bool final_mb(const std::string& out, bool parse, bool udp, double& mb)
{
    if (!parse) {
        peers::Brief b;
        if (!peers::find_brief(out, udp, b)) return false;
        mb = b.mb;
        return true;
    }
    static const std::regex keyed(R"((?:^|\n)megabytes=(\d+\.\d{4}) real_seconds=\d+\.\d{2} rate_Mbps=\d+\.\d{4} tx_cpu=)");
    std::smatch m;
    if (!std::regex_search(out, m, keyed)) return false;
    mb = std::stod(m[1]);
    return true;
}

struct Kind {
    const char* name;
    Args args;       // the client's options besides the ports and the host
    bool server_transmits;
    bool parse, udp;
    int runs;
    size_t count;    // reports every run shows
    double last_sec; // length of the last report
};

struct Run {
    const Kind* kind;
    zt::Proc server, client;
};

// Starts every run of the kinds at once, then checks each.
void check_batch(const std::vector<Kind>& kinds)
{
    std::vector<Run> runs;
    for (const Kind& k : kinds) {
        for (int i = 0; i < k.runs; ++i) {
            int p = zt::port_block(2);
            Args sargs = {"-1", "-P", std::to_string(p), "-p", std::to_string(p + 1)};
            if (k.server_transmits) sargs.insert(sargs.end(), {"--pacing", "sleep"});
            Run r{&k, zt::start(sargs), {}};
            ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(r.server);
            Args cargs = k.args;
            if (!k.server_transmits) cargs.insert(cargs.end(), {"--pacing", "sleep"});
            cargs.insert(cargs.end(), {"-frunningtotal"});
            if (k.parse) cargs.push_back("-fparse");
            r.client = zt::start(zt::client_args(p, p + 1, cargs));
            runs.push_back(std::move(r));
        }
    }
    for (Run& r : runs) {
        const Kind& k = *r.kind;
        SCOPED_TRACE(k.name);
        zt::Result c = zt::wait(r.client, 20000);
        zt::wait(r.server, 5000);
        EXPECT_TRUE(c.exited && c.status == 0) << c;
        std::vector<Report> got = reports(c.out, k.parse);
        ASSERT_EQ(got.size(), k.count) << c;
        double mb = 0;
        ASSERT_TRUE(final_mb(c.out, k.parse, k.udp, mb)) << c;
        double sum = 0;
        for (const Report& rep : got) sum += rep.mb;
        // Each report is rounded to four decimals.
        EXPECT_NEAR(sum, mb, 0.0001 * (got.size() + 1)) << c;
        EXPECT_NEAR(got.back().total_mb, mb, 0.0001) << c;
        EXPECT_NEAR(got.back().sec, k.last_sec, 0.03) << c;
        EXPECT_GT(got.back().mb, 0.0) << c;
    }
}

const Args tcp = {"-R", "50m", "-i", "0.2", "-T", "0.6"};
const Args tcp_r = {"-r", "-R", "50m", "-i", "0.2", "-T", "0.6"};

TEST(IntervalCount, ClientTransmitsTenRunsPerForm)
{
    check_batch({{"plain", tcp, false, false, false, 10, 3, 0.2},
                 {"parse", tcp, false, true, false, 10, 3, 0.2}});
}

TEST(IntervalCount, ClientReceivesTenRunsPerForm)
{
    check_batch({{"plain", tcp_r, true, false, false, 10, 3, 0.2},
                 {"parse", tcp_r, true, true, false, 10, 3, 0.2}});
}

// A last part-interval is reported with its own length; UDP reports end at
// the data, not half a second later at the ending marker.
TEST(IntervalCount, PartIntervalAndUdp)
{
    check_batch({{"part interval", {"-R", "50m", "-i", "0.4", "-T", "1"}, false, false, false, 3, 3, 0.2},
                 {"part interval, server transmits", {"-r", "-R", "50m", "-i", "0.4", "-T", "1"}, true, false,
                  false, 3, 3, 0.2},
                 {"udp", {"-u", "-R", "5m", "-i", "0.2", "-T", "0.6"}, false, false, true, 5, 3, 0.2},
                 {"udp, server transmits", {"-r", "-u", "-R", "5m", "-i", "0.2", "-T", "0.6"}, true, false, true,
                  5, 3, 0.2}});
}

}  // namespace
