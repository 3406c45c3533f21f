// Worker processes (--workers): counts exact in both directions and equal
// on both sides, interval reports that add up, the refusals, a worker
// killed on either side, SIGINT, the server's cap, an old server that
// ignores the key, every server variant, classic mode.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;
using peers::Server;
using peers::Variant;

// The megabytes of the first "<prefix>: X MB in" result line, -1 when none.
double result_mb(const std::string& out, const std::string& prefix)
{
    std::string key = prefix + ": ";
    for (const std::string& line : zt::lines(out)) {
        for (size_t pos = line.find(key); pos != std::string::npos; pos = line.find(key, pos + 1)) {
            double mb = 0;
            if (std::sscanf(line.c_str() + pos + key.size(), "%lf MB in", &mb) == 1 &&
                line.find(" MB in ", pos) != std::string::npos)
                return mb;
        }
    }
    return -1;
}

// The megabytes of every interval report line ("  X MB /   0.20 sec = ...").
std::vector<double> interval_mbs(const std::string& out)
{
    std::vector<double> v;
    for (const std::string& line : zt::ended_lines(out)) {
        double mb = 0, sec = 0, mbps = 0;
        char rest[8] = "";
        if (std::sscanf(line.c_str(), " %lf MB / %lf sec = %lf Mbps%7s", &mb, &sec, &mbps, rest) >= 3 &&
            line.find("%TX") == std::string::npos)
            v.push_back(mb);
    }
    return v;
}

// The workers of process pid: its children now.
std::vector<pid_t> workers_of(pid_t pid, size_t want, int timeout_ms)
{
    std::vector<pid_t> w;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        w = zt::children_of(pid);
        if (w.size() >= want) return w;
        usleep(10000);
    }
    return w;
}

struct Exact {
    const char* dir;  // "-t" or "-r" on the client
    int nstream;
    int workers;
    int nbuf;
};

void PrintTo(const Exact& e, std::ostream* os)
{
    *os << e.dir << " N" << e.nstream << " W" << e.workers << " n" << e.nbuf;
}

class WorkersExact : public ::testing::TestWithParam<Exact> {};

// -n moves exactly nbuf buffers: the transmitter's count, the receiver's
// and the brief line agree, with the server running the same workers.
TEST_P(WorkersExact, CountLimitedRunIsExactOnBothSides)
{
    const Exact& e = GetParam();
    int p = zt::port_block(e.nstream + 1);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c = zt::run(zt::client_args(p, p + 1, {e.dir, "-v", "-N", std::to_string(e.nstream),
                                                        "--workers", std::to_string(e.workers), "-n",
                                                        std::to_string(e.nbuf)}),
                           20000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    double want = e.nbuf * 65536 / 1048576.0;
    EXPECT_NEAR(result_mb(c.out, "zarvel-t"), want, 0.00005) << c;
    EXPECT_NEAR(result_mb(c.out, "zarvel-r"), want, 0.00005) << c;
    // The server runs at most as many workers as it has CPUs (--max-workers
    // defaults to its affinity mask, which it shares with this test).
    cpu_set_t mask;
    CPU_ZERO(&mask);
    int cpus = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : e.workers;
    int expect_used = e.workers < cpus ? e.workers : cpus;
    std::string used = " workers=" + std::to_string(expect_used) + " (client asked " +
                       std::to_string(e.workers) + ")\n";
    EXPECT_NE(c.out.find(used), std::string::npos) << c;
    EXPECT_EQ(c.out.find("Info"), std::string::npos) << c;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkersExact,
                         ::testing::Values(Exact{"-t", 4, 2, 1000}, Exact{"-t", 4, 4, 1000},
                                           Exact{"-r", 4, 2, 1000}, Exact{"-r", 4, 4, 1000},
                                           Exact{"-t", 3, 2, 1001}, Exact{"-r", 3, 2, 1001}),
                         [](const auto& info) {
                             const Exact& e = info.param;
                             return std::string(e.dir[1] == 't' ? "tx" : "rx") + "_N" +
                                    std::to_string(e.nstream) + "_W" + std::to_string(e.workers) + "_n" +
                                    std::to_string(e.nbuf);
                         });

// A time-limited run with interval reports: the reports add up to the
// last running total, which is the receiver's total but for a last short
// stretch, and both sides count the same bytes, in both directions.
TEST(Workers, IntervalReportsSumToTheTotals)
{
    for (const char* dir : {"-t", "-r"}) {
        SCOPED_TRACE(dir);
        int p = zt::port_block(5);
        Server s(Variant::forking, p);
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Result c = zt::run(zt::client_args(p, p + 1, {dir, "-v", "-N", "4", "--workers", "4", "-T",
                                                            "1", "-i", "0.2", "-frunningtotal"}),
                               20000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        double tx = result_mb(c.out, "zarvel-t");
        double rx = result_mb(c.out, "zarvel-r");
        EXPECT_GT(rx, 1.0) << c;
        EXPECT_NEAR(tx, rx, 0.00005) << c;
        std::vector<double> parts = interval_mbs(c.out);
        ASSERT_GE(parts.size(), 4u) << c;
        double sum = 0;
        for (double mb : parts) sum += mb;
        size_t last_tot = c.out.rfind("Tot: ");
        ASSERT_NE(last_tot, std::string::npos) << c;
        double tot = 0;
        ASSERT_EQ(std::sscanf(c.out.c_str() + last_tot, "Tot: %lf", &tot), 1);
        EXPECT_NEAR(sum, tot, 0.0001 * static_cast<double>(parts.size())) << c;
        // A last stretch under a tenth of the interval gets no report of
        // its own, so the total may be a little more than the reports.
        EXPECT_LE(tot, rx) << c;
        EXPECT_GE(tot, rx * 0.9) << c;
    }
}

TEST(Workers, RefusedWhereTheStreamsCannotBeSplit)
{
    struct Case {
        Args args;
        const char* message;
    };
    std::vector<Case> cases = {
        {{"-u", "-N", "2", "--workers", "2", "127.0.0.1"},
         "--workers is for TCP only: UDP streams run in one process (--udp-batch raises UDP rates)\n"},
        {{"-s", "-N", "2", "--workers", "2", "127.0.0.1"},
         "--workers cannot split standard input or output (-s) between processes\n"},
        {{"-N", "2", "--workers", "3", "127.0.0.1"}, "--workers 3 is more than the 2 data streams\n"},
        {{"--workers", "0", "127.0.0.1"}, "invalid value for workers = 0 (1 to 128)\n"},
        {{"--max-workers", "x", "-S"}, "invalid value for max-workers = x (1 to 128)\n"},
        {{"--affinity", "1-0", "127.0.0.1"}, "invalid affinity list = 1-0\n"},
    };
    for (const Case& k : cases) {
        zt::Result r = zt::run(k.args, 5000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, k.message) << r;
    }
}

// A worker killed mid-test, on the client and on the server: both sides
// end with status 1 within 2 s, the failing side names the worker, and no
// process is left behind.
TEST(Workers, KilledWorkerEndsTheTestOnBothSides)
{
    for (bool server_side : {false, true}) {
        SCOPED_TRACE(server_side ? "server worker" : "client worker");
        int p = zt::port_block(3);
        Server s(Variant::nofork, p);
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-N", "2", "--workers", "2", "-T", "8"}));
        ASSERT_TRUE(zt::wait_established(p + 2, 5000));
        pid_t owner = server_side ? s.pid : c.pid;
        std::vector<pid_t> w = workers_of(owner, 2, 3000);
        ASSERT_EQ(w.size(), 2u);
        auto t0 = std::chrono::steady_clock::now();
        kill(w[1], SIGKILL);
        zt::Result r = zt::wait(c, 5000);
        EXPECT_LT(peers::seconds_since(t0), 2.0);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        // A killed server worker: the client's own worker fails on the
        // shut-down stream, and the server's message may not arrive first.
        EXPECT_NE(r.err.find("Error: worker "), std::string::npos) << r;
        if (!server_side) {
            EXPECT_NE(r.err.find("ended by signal 9"), std::string::npos) << r;
        }
        EXPECT_TRUE(zt::no_children_within(c.pid, 2000));
        EXPECT_TRUE(zt::no_children_within(s.pid, 2000));
        // The server goes on: a plain test after the failed one.
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        peers::expect_good_test(zt::run(zt::client_args(p, p + 1, {"-n", "100"}), 15000));
        EXPECT_TRUE(peers::alive(s.pid));
        zt::stop(s.proc, SIGTERM);
    }
}

// SIGINT to a transmitting client stops every worker at once; the test
// ends with its results and no worker is left.
TEST(Workers, SigintStopsTheWorkers)
{
    int p = zt::port_block(3);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-N", "2", "--workers", "2", "-T", "10"}));
    ASSERT_TRUE(zt::wait_established(p + 2, 5000));
    ASSERT_EQ(workers_of(c.pid, 2, 3000).size(), 2u);
    usleep(200000);
    auto t0 = std::chrono::steady_clock::now();
    kill(c.pid, SIGINT);
    zt::Result r = zt::wait(c, 5000);
    EXPECT_LT(peers::seconds_since(t0), 2.0);
    peers::expect_good_test(r);
    EXPECT_NE(r.out.find("*** transfer interrupted ***"), std::string::npos) << r;
}

// --max-workers caps the server; the client still runs its own workers and
// its counts stay exact.
TEST(Workers, ServerCapsTheWorkers)
{
    int p = zt::port_block(5);
    Server s(Variant::forking, p, {"--max-workers", "1"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result c =
        zt::run(zt::client_args(p, p + 1, {"-v", "-N", "4", "--workers", "4", "-n", "1000"}), 20000);
    ASSERT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_NE(c.out.find("zarvel-r: workers=1 (client asked 4)\n"), std::string::npos) << c;
    EXPECT_NEAR(result_mb(c.out, "zarvel-r"), 62.5, 0.00005) << c;
    EXPECT_EQ(c.out.find("Info"), std::string::npos) << c;
    // The brief line carries the receiver's count.
    zt::Result b = zt::run(zt::client_args(p, p + 1, {"-N", "4", "--workers", "4", "-n", "1000"}), 20000);
    zt::Brief line;
    ASSERT_TRUE(peers::find_brief(b.out, false, line)) << b;
    EXPECT_NEAR(line.mb, 62.5, 0.00005) << b;
}

// A server that does not know the key runs one process: the line carries
// the key at its end, and the client says so once after the results.
TEST(Workers, OldServerIgnoresTheKey)
{
    zt::FakeServer s;
    s.listen_data();
    int second = zt::tcp_listen(s.data + 1);
    ASSERT_GE(second, 0);
    zt::Proc c = zt::start(zt::client_args(s.ctl, s.data, {"-N", "2", "--workers", "2", "-n", "10"}));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    s.send("HELO zarvel v5.5.5\n");
    std::string line = s.line();
    EXPECT_NE(line.find(" , nodelay = 0 , workers = 2\n"), std::string::npos) << line;
    s.send("OK v5.5.5\n");
    int d1 = zt::accept_timeout(s.dlfd, 5000);
    int d2 = zt::accept_timeout(second, 5000);
    ASSERT_GE(d1, 0);
    ASSERT_GE(d2, 0);
    EXPECT_EQ(zt::read_all(d1, 5000).size() + zt::read_all(d2, 5000).size(), 10u * 65536);
    close(d1);
    close(d2);
    close(second);
    s.finish();
    zt::Result r = zt::wait(c, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    const char* info = "zarvel-t: Info: the server ran its side in one process (it does not take --workers)\n";
    size_t at = r.out.find(info);
    EXPECT_NE(at, std::string::npos) << r;
    EXPECT_EQ(r.out.find(info, at + 1), std::string::npos) << r;
}

class WorkersVariant : public ::testing::TestWithParam<Variant> {};

// Every server variant serves a worker test, then a plain one.
TEST_P(WorkersVariant, ServesAWorkerTestThenAPlainOne)
{
    int p = zt::port_block(3);
    Server s(GetParam(), p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result w = zt::run(zt::client_args(p, p + 1, {"-r", "-v", "-N", "2", "--workers", "2", "-n", "500"}),
                           15000);
    EXPECT_TRUE(w.exited && w.status == 0) << w;
    EXPECT_NE(w.out.find("zarvel-t: workers=2 (client asked 2)\n"), std::string::npos) << w;
    EXPECT_NEAR(result_mb(w.out, "zarvel-r"), 31.25, 0.00005) << w;
    if (GetParam() == Variant::oneshot) return;
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Result plain = zt::run(zt::client_args(p, p + 1, {"-v", "-n", "100"}), 15000);
    EXPECT_TRUE(plain.exited && plain.status == 0) << plain;
    EXPECT_NEAR(result_mb(plain.out, "zarvel-r"), 6.25, 0.00005) << plain;
    EXPECT_EQ(plain.out.find("workers="), std::string::npos) << plain;
    EXPECT_TRUE(peers::alive(s.pid));
}

INSTANTIATE_TEST_SUITE_P(Variants, WorkersVariant,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork,
                                           Variant::oneshot),
                         [](const auto& info) { return std::string(peers::variant_name(info.param)); });

// Classic mode: both sides with workers (one pinned with --affinity), the
// count exact on both.
TEST(Workers, ClassicBothSides)
{
    zt::ClassicPair pair = zt::classic_pair({"-N", "2", "--workers", "2"},
                                            {"-N", "2", "--workers", "2", "--affinity", "0", "-n", "1001"}, 3, 15000);
    ASSERT_TRUE(pair.listening);
    zt::Result tx = pair.tx, r = pair.rx;
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    zt::Brief t = zt::find_classic_brief(tx.out, "TX");
    zt::Brief v = zt::find_classic_brief(r.out, "RX");
    ASSERT_TRUE(t.found && v.found) << tx << r;
    EXPECT_NEAR(t.mb, 1001 * 65536 / 1048576.0, 0.00005);
    EXPECT_NEAR(v.mb, t.mb, 0.00005);
}

}  // namespace
