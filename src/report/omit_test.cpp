// --omit: which interval reports are marked and how their running totals
// start at the edge; the edge's figures and the move of the final figures
// to it; the UDP loss pair of a client; the server's omit line read back.
#include "report/omit.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "report/interval.h"
#include "report/safe_format.h"

namespace {

std::string report(double realt)
{
    run_config.realt = realt;
    SafeLine line = {};
    build_report(line);
    return std::string(line.text, line.len);
}

// With -i 0.5 and --omit 1 the reports ending at 0.5 and 1.0 s are marked;
// a report is still one of the omitted seconds while it ends less than
// half an interval past the edge (a timer that fires a little late).
TEST(OmitReports, MarkedUpToHalfAnIntervalPastTheEdge)
{
    struct Case {
        double realt;
        uint32_t format;
        const char* expect;
    } cases[] = {
        {0.5, 0, "    1.0000 MB /   0.50 sec =   16.7772 Mbps (omitted)\n"},
        {1.0, 0, "    1.0000 MB /   0.50 sec =   16.7772 Mbps (omitted)\n"},
        {1.24, 0, "    1.0000 MB /   0.50 sec =   16.7772 Mbps (omitted)\n"},
        {1.26, 0, "    1.0000 MB /   0.50 sec =   16.7772 Mbps\n"},
        {1.0, FMT_PARSE, "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772 omitted=1\n"},
        {1.5, FMT_PARSE, "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772 omitted=0\n"},
    };
    for (const Case& k : cases) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        c.omit = 1;
        c.omit_at = 1;
        c.interval = 0.5;
        c.format = k.format;
        c.nbytes = 1048576;
        c.realtd = 0.5;
        EXPECT_EQ(report(k.realt), k.expect) << k.realt;
    }
    // Without --omit the line has no omit part at all.
    run_config = RunConfig{};
    run_config.format = FMT_PARSE;
    run_config.nbytes = 1048576;
    run_config.realtd = 0.5;
    EXPECT_EQ(report(1.0), "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772\n");
}

TEST(OmitReports, RunningTotalsOfCountedReportsStartAtTheEdge)
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.omit = 1;
    c.omit_at = 1;
    c.interval = 0.5;
    c.format = FMT_RUNNINGTOTAL;
    c.realtd = 0.5;
    c.nbytes = 5 * 1048576;
    c.pbytes = 4 * 1048576;
    // Omitted: the totals since the start.
    EXPECT_EQ(report(1.0), "    1.0000 MB /   0.50 sec =   16.7772 Mbps Tot:     5.0000 MB /   1.00 sec =   "
                           "41.9430 Mbps (omitted)\n");
    // Counted, the edge taken at 4 MB: 2 MB in the second after it.
    c.omit_nbytes = 4 * 1048576;
    c.omit_passed = 1;
    c.nbytes = 6 * 1048576;
    EXPECT_EQ(report(2.0), "    1.0000 MB /   0.50 sec =   16.7772 Mbps Tot:     2.0000 MB /   1.00 sec =   "
                           "16.7772 Mbps\n");
    // A loop blocked since before the edge has taken nothing: nothing counted yet.
    c.omit_passed = 0;
    c.nbytes = 7 * 1048576;
    EXPECT_EQ(report(2.5), "    1.0000 MB /   0.50 sec =   16.7772 Mbps Tot:     0.0000 MB /   1.50 sec =   "
                           " 0.0000 Mbps\n");
}

TEST(OmitEdge, FiguresTakenAtTheEdgeAndTheResultsStartThere)
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    gettimeofday(&c.time0, nullptr);
    c.omit = 1;
    omit_start(c.time0);
    EXPECT_EQ(c.omit_at, 1.0);
    EXPECT_FALSE(omit_due());
    c.time0.tv_sec -= 3;  // three seconds into the test
    timeval start = c.time0;
    start.tv_sec += 1;    // this side began one second after time0
    omit_start(start);
    EXPECT_DOUBLE_EQ(c.omit_at, 2.0);
    EXPECT_TRUE(omit_due());

    c.numCalls = 10;
    c.ntbytesc = 77;
    omit_edge(1000);
    EXPECT_FALSE(omit_due());
    EXPECT_EQ(c.omit_nbytes, 1000u);
    EXPECT_EQ(c.omit_calls, 10);
    EXPECT_EQ(c.omit_ntbytes, 77u);
    c.nbytes = 5000;
    c.numCalls = 30;
    timeval t0 = c.time0;
    omit_clocks();
    EXPECT_EQ(c.time0.tv_sec, t0.tv_sec + 2);
    EXPECT_EQ(c.time0.tv_usec, t0.tv_usec);
    EXPECT_EQ(std::memcmp(&c.ru0, &c.omit_ru, sizeof c.ru0), 0);
    omit_counts();
    EXPECT_EQ(c.nbytes, 4000u);
    EXPECT_EQ(c.numCalls, 20);
    EXPECT_EQ(c.omit_short, 0);

    // A transfer that ended before the edge keeps every figure.
    run_config = RunConfig{};
    c.omit = 1;
    c.nbytes = 5000;
    omit_start(c.time0);
    timeval before = c.time0;
    omit_clocks();
    omit_counts();
    EXPECT_EQ(c.omit_short, 1);
    EXPECT_EQ(c.nbytes, 5000u);
    EXPECT_EQ(c.time0.tv_sec, before.tv_sec);
}

TEST(OmitEdge, WorkersEdgeFiguresAreSummed)
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.omit = 1;
    c.omit_passed = 1;
    c.omit_ru.ru_utime = {1, 0};
    WorkerSlot slots[2] = {};
    slots[0].omit_nbytes = 100;
    slots[0].omit_numcalls = 3;
    slots[0].omit_utime_us = 500000;
    slots[1].omit_nbytes = 200;
    slots[1].omit_numcalls = 4;
    slots[1].omit_stime_us = 2500000;
    omit_take_workers(slots, 2);
    EXPECT_EQ(c.omit_passed, 1);
    EXPECT_EQ(c.omit_nbytes, 300u);
    EXPECT_EQ(c.omit_calls, 7);
    EXPECT_EQ(c.omit_ru.ru_utime.tv_sec, 1);
    EXPECT_EQ(c.omit_ru.ru_utime.tv_usec, 500000);
    EXPECT_EQ(c.omit_ru.ru_stime.tv_sec, 2);
    EXPECT_EQ(c.omit_ru.ru_stime.tv_usec, 500000);
    // One worker that ended before its edge: nothing is omitted.
    slots[1].omit_numcalls = 0;
    omit_take_workers(slots, 2);
    EXPECT_EQ(c.omit_passed, 0);
}

// A UDP client compares figures cut at one moment.
TEST(OmitLoss, ClientPairsFromOneMoment)
{
    constexpr uint64_t mib = 1048576;
    auto client = [](int trans) {
        run_config = RunConfig{};
        RunConfig& c = run_config;
        c.clientserver = c.client = 1;
        c.udp = 1;
        c.trans = trans;
        c.buflen = 8192;
        c.omit = 1;
        c.omit_passed = 1;
        return &c;
    };
    // Receiver: the transmitter's count in the last datagram less its count
    // before the edge, once the server says it omitted (and stamped counts).
    RunConfig* c = client(0);
    c->got_srvr_omit = 1;
    c->omit_ntbytes = 3 * mib;
    c->ntbytesc = 5 * mib;
    double t = 2.5, r = 1.75;
    omit_loss_figures(&t, &r);
    EXPECT_EQ(t, 2.0);
    EXPECT_EQ(r, 1.75);
    // A server that omitted nothing: both whole tests.
    c = client(0);
    c->nbytes = 2 * mib;
    c->omit_nbytes = 1 * mib;
    t = 3.0;
    r = 2.0;
    omit_loss_figures(&t, &r);
    EXPECT_EQ(t, 3.0);
    EXPECT_EQ(r, 3.0);
    // Transmitter: the server's count-based figure.
    c = client(1);
    c->got_srvr_omit = 1;
    c->srvr_omit_tx_MB = 1.9;
    t = 2.0;
    r = 1.8;
    omit_loss_figures(&t, &r);
    EXPECT_EQ(t, 1.9);
    EXPECT_EQ(r, 1.8);
    c = client(1);
    c->nbytes = 2 * mib;
    c->omit_nbytes = mib;
    t = 2.0;
    omit_loss_figures(&t, &r);
    EXPECT_EQ(t, 3.0);
}

TEST(OmitServerLine, ScannedInBothForms)
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.omit = 1;
    EXPECT_FALSE(scan_server_omit_line("zarvel-r: 1.0000 MB in 2.00 real seconds = 1.00 KB/sec = 1.0000 Mbps\n", false));
    EXPECT_TRUE(scan_server_omit_line("zarvel-r: omitted 1.00 sec\n", false));
    EXPECT_EQ(c.got_srvr_omit, 1);
    EXPECT_EQ(c.srvr_omit, 1.0);
    EXPECT_EQ(c.srvr_omit_tx_MB, -1.0);
    EXPECT_TRUE(scan_server_omit_line("zarvel-r: omitted 1.00 sec, transmitter 12.5000 MB after it\n", false));
    EXPECT_EQ(c.srvr_omit_tx_MB, 12.5);
    EXPECT_TRUE(scan_server_omit_line("zarvel-r: omitted_sec=0.00 omit_tx_megabytes=3.2500\n", true));
    EXPECT_EQ(c.srvr_omit, 0.0);
    EXPECT_EQ(c.srvr_omit_tx_MB, 3.25);
    // Without --omit the client looks for no such line.
    c.omit = 0;
    EXPECT_FALSE(scan_server_omit_line("zarvel-r: omitted 1.00 sec\n", false));
}

}  // namespace
