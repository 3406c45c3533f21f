// Load on one server: 64 clients started together against a forking
// server, each on its own data port, and about a hundred clients in a row
// against each listening variant, after which the listener holds the same
// descriptors and about the same memory as before.
#include <fstream>

#include "server_peers.h"

namespace {

// The megabytes of the first "<tag>: %f MB in" line of a verbose output.
bool verbose_mb(const std::string& out, const std::string& tag, double& mb)
{
    size_t at = out.find(tag + ": ");
    while (at != std::string::npos) {
        if (std::sscanf(out.c_str() + at + tag.size() + 2, "%lf MB in", &mb) == 1 &&
            out.compare(out.find(' ', at + tag.size() + 2), 7, " MB in ") == 0)
            return true;
        at = out.find(tag + ": ", at + 1);
    }
    return false;
}

// Resident set of pid in KB (VmRSS), -1 when unknown.
long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            f >> kb;
            return kb;
        }
    }
    return -1;
}

TEST(ForkingServer, SixtyFourClientsStartedTogether)
{
    constexpr int client_count = 64;
    int p = zt::port_block(client_count + 1);
    pid_t listener = peers::start_daemon({"-S", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    std::vector<zt::Proc> procs;
    for (int i = 0; i < client_count; ++i)
        procs.push_back(zt::start(zt::client_args(p, p + 1 + i, {"-v", "-n", "200", "-l", "65536"})));
    for (int i = 0; i < client_count; ++i) {
        SCOPED_TRACE(i);
        zt::Result r = zt::wait(procs[static_cast<size_t>(i)], 60000);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        // Every byte the client sent is what the server says it received.
        double sent = 0, received = 0;
        ASSERT_TRUE(verbose_mb(r.out, "zarvel-t", sent)) << r;
        ASSERT_TRUE(verbose_mb(r.out, "zarvel-r", received)) << r;
        EXPECT_DOUBLE_EQ(sent, 12.5) << r;
        EXPECT_DOUBLE_EQ(received, sent) << r;
    }
    // Only the listener is left.
    bool only_listener = false;
    for (int waited = 0; waited <= 5000 && !only_listener; waited += 20) {
        std::vector<pid_t> kids = zt::children();
        only_listener = kids.size() == 1 && kids[0] == listener;
        if (!only_listener) usleep(20000);
    }
    EXPECT_TRUE(only_listener);
}

using peers::Variant;

class ClientsInARow : public ::testing::TestWithParam<Variant> {};

// After a warm-up, a hundred short tests in a row leave the listener's
// descriptor count as it was and grow its resident memory by no more than
// 512 KB (allocator and stdio buffers settle during the warm-up).
TEST_P(ClientsInARow, ListenerKeepsItsDescriptorsAndMemory)
{
    constexpr int warm_up = 5;
    constexpr int client_count = 100;
    int p = zt::port_block(2);
    peers::Server s(GetParam(), p);
    pid_t listener = s.pid;
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    auto one = [&] {
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Result r = zt::run(zt::client_args(p, p + 1, {"-n", "50"}), 15000);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
    };
    for (int i = 0; i < warm_up; ++i) one();
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(listener);
    long rss = rss_kb(listener);
    for (int i = 0; i < client_count; ++i) {
        SCOPED_TRACE(i);
        one();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    EXPECT_TRUE(peers::fd_count_within(listener, fds, 2000)) << peers::fd_count(listener) << " != " << fds;
    long grown = rss_kb(listener) - rss;
    RecordProperty("rss_growth_kb", static_cast<int>(grown));
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in its quarantine: the resident
    // figure of that build says nothing about the server.
    constexpr long rss_slack_kb = 512;
    EXPECT_LE(grown, rss_slack_kb) << "RSS " << rss << " KB grew by " << grown << " KB";
#endif
}

// A request alone commits no memory: 16 accepted requests for 64 MiB
// buffers whose clients never open their data connection hold little
// (the buffers are made when the transfer starts).
TEST(ForkingServer, AcceptedSilentRequestsCommitNoBuffers)
{
    constexpr int client_count = 16;
    int p = zt::port_block(client_count + 1);
    peers::Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::ParamLine l;
    l.buflen = 64 * 1024 * 1024;
    std::vector<int> conns;
    for (int i = 0; i < client_count; ++i) {
        // Each test its own data port, as concurrent clients need.
        l.port = p + 1 + i;
        zt::FakeClient f = zt::fake_client(p, l.text());
        ASSERT_GE(f.fd, 0);
        EXPECT_EQ(f.verdict, "OK v5.5.5\n");
        conns.push_back(f.fd);
    }
    long total_kb = 0;
    int serving = 0;
    for (pid_t kid : zt::children()) {
        if (kid == s.pid) continue;
        long kb = rss_kb(kid);
        if (kb > 0) total_kb += kb, ++serving;
    }
    for (int fd : conns) close(fd);
    EXPECT_EQ(serving, client_count);
    RecordProperty("rss_sum_kb", static_cast<int>(total_kb));
#ifndef __SANITIZE_ADDRESS__
    // One 64 MiB buffer each would be above 1 GiB.
    EXPECT_LT(total_kb, client_count * 8 * 1024L) << total_kb << " KB";
#endif
}

// A listener that serves its clients itself gives a 64 MiB buffer back
// when the client ends (a forking server's serving process ends with it).
TEST(Listener, LargeBufferGivenBackAfterTheClient)
{
    for (Variant v : {Variant::single_threaded, Variant::nofork}) {
        SCOPED_TRACE(peers::variant_name(v));
        int p = zt::port_block(2);
        peers::Server s(v, p);
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        long before = rss_kb(s.pid);
        zt::Result r = zt::run(zt::client_args(p, p + 1, {"-l", "64m", "-n", "3"}), 20000);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        long after = rss_kb(s.pid);
        RecordProperty("rss_growth_kb", static_cast<int>(after - before));
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(after - before, 4 * 1024L) << before << " KB -> " << after << " KB";
#endif
        zt::reap_children();
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ClientsInARow,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(peers::variant_name(info.param)); });

}  // namespace
