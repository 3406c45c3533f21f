// A server that one client cannot take out of service: the forking
// server's one listening socket, a listener that outlives failures in a
// client's test and failed accepts, refused data connections retried by the
// client, a server transmitter whose client stopped reading, and the
// opt-in limits of a public server (--max-clients, --max-time, --max-rate).
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server_peers.h"

namespace {

using peers::Server;
using peers::Variant;
using peers::variant_name;

using peers::expect_good_test;

// Socket descriptors of pid: descriptor number -> "socket:[inode]".
std::map<int, std::string> sockets_of(pid_t pid)
{
    std::map<int, std::string> out;
    for (int fd = 0; fd < 1024; ++fd) {
        std::string t = peers::fd_target(pid, fd);
        if (t.rfind("socket:", 0) == 0) out[fd] = t;
    }
    return out;
}

// The inode of the TCP socket listening on port (/proc/net/tcp), or "".
std::string listener_inode(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        unsigned lport = 0, st = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*X:%*X %*X:%*X %*X %*d %*d %lu",
                        &lport, &st, &inode) == 3 &&
            static_cast<int>(lport) == port && st == 0x0A)
            return "socket:[" + std::to_string(inode) + "]";
    }
    return "";
}

// The flags line of /proc/PID/fdinfo/FD, as an octal number.
long fd_flags(pid_t pid, int fd)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    while (f >> key) {
        if (key == "flags:") {
            std::string v;
            f >> v;
            return std::stol(v, nullptr, 8);
        }
    }
    return -1;
}

// The accept backlog of the listener on port, as ss shows it (Send-Q).
long listen_backlog(int port)
{
    zt::Result r = zt::run_cmd({"ss", "-ltnH", "sport = :" + std::to_string(port)}, 5000);
    std::istringstream in(r.out);
    std::string state;
    long recvq = -1, sendq = -1;
    in >> state >> recvq >> sendq;
    return sendq;
}

TEST(ForkingListener, OneCloseOnExecSocketWithAWideBacklogForItsLife)
{
    int p = zt::port_block(4);
    Server s(Variant::forking, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::string inode = listener_inode(p);
    ASSERT_NE(inode, "");
    int lfd = -1;
    for (const auto& [fd, target] : sockets_of(s.pid))
        if (target == inode) lfd = fd;
    ASSERT_GE(lfd, 0) << "the listening process holds the listening socket";
    EXPECT_NE(fd_flags(s.pid, lfd) & 02000000, 0) << "close-on-exec";
    long somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    EXPECT_EQ(listen_backlog(p), std::min(somaxconn, 4096L));

    // During a test only the listener holds it; the per-client process has
    // closed its copy.
    zt::Proc first = zt::start(zt::client_args(p, p + 1, {"-T", "2"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    EXPECT_EQ(listener_inode(p), inode);
    for (pid_t kid : zt::children()) {
        if (kid == s.pid || kid == first.pid) continue;
        for (const auto& [fd, target] : sockets_of(kid)) EXPECT_NE(target, inode) << "pid " << kid;
    }
    expect_good_test(zt::wait(first, 15000));
    expect_good_test(zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 15000));
    EXPECT_EQ(listener_inode(p), inode) << "the same socket after both tests";
}

// A failure inside one client's test (a segment size the kernel refuses,
// fatal once the server's data connection is made) is survived by the
// servers that serve in the listening process; the client exits 1 without
// a brief line; repeated failures leave no descriptor behind.
class ListenerAfterFailure : public ::testing::TestWithParam<Variant> {};

TEST_P(ListenerAfterFailure, RepeatedFailuresLeakNothingAndTheNextTestRuns)
{
    Variant v = GetParam();
    int p = zt::port_block(2);
    Server s(v, p);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "1"}), 15000));  // warm-up
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(s.pid);
    const std::string warning = "zarvel-t: Warning: setting maximum segment size not supported on windows\n";
    const std::string error =
        "zarvel-t: v5.5.5: Error: setting maximum segment size not supported on this OS: Invalid argument\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        zt::Result c = zt::run(zt::client_args(p, p + 1, {"-r", "-M", "50", "-T", "1"}), 15000);
        EXPECT_TRUE(c.exited && c.status == 1) << c;
        // The server's warning and error lines (shown in brief mode as they
        // come), unless --nofork keeps them on the server's own terminal.
        std::string shown = v == Variant::nofork ? "" : warning + error;
        EXPECT_EQ(c.out, shown + "zarvel-r: v5.5.5: error from server\n") << c;
        EXPECT_EQ(c.err, "server aborted connection\n") << c;
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        EXPECT_TRUE(peers::fd_count_within(s.pid, fds, 2000)) << peers::fd_count(s.pid) << " != " << fds;
    }
    if (v == Variant::nofork) {
        EXPECT_NE(zt::peek_err(s.proc).find(error), std::string::npos);
    }
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "1"}), 15000));
    EXPECT_TRUE(peers::alive(s.pid));
}

INSTANTIATE_TEST_SUITE_P(Variants, ListenerAfterFailure,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

// A listener that runs out of descriptors cannot accept; it says so on its
// own standard error at most once a second, keeps the connection queued and
// serves it once descriptors are there again.
TEST(Listener, AcceptWithoutDescriptorsIsSurvived)
{
    int p = zt::port_block(2);
    // Descriptors 0 to 2 and the listening socket fit; an accepted one does not.
    zt::Proc s = zt::start_cmd({"prlimit", "--nofile=4:1024", zt::zarvel_bin(), "-S", "--nofork", "-P",
                                std::to_string(p), "-p", std::to_string(p + 1)});
    ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::peek_err(s);
    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-T", "1"}));
    const std::string warning = "zarvel-r: Warning: accept: Too many open files, still listening\n";
    ASSERT_TRUE(zt::wait_output(s, warning, 5000, true)) << zt::peek_err(s);
    usleep(2500000);
    std::string err = zt::peek_err(s);
    size_t count = 0;
    for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++count;
    EXPECT_GE(count, 2u) << err;
    EXPECT_LE(count, 4u) << err;
    EXPECT_TRUE(zt::running(s));
    zt::Result raise = zt::run_cmd({"prlimit", "--pid", std::to_string(s.pid), "--nofile=1024:1024"});
    ASSERT_TRUE(raise.exited && raise.status == 0) << raise;
    expect_good_test(zt::wait(c, 20000));
    EXPECT_TRUE(zt::running(s));
}

// A server that listens on its data port only a while after "OK": the
// client's refused connection is tried again, with and without -a.
TEST(Client, RefusedDataConnectionIsRetried)
{
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "-a" : "without -a");
        int p = zt::port_block(2);
        int lfd = zt::tcp_listen(p);
        ASSERT_GE(lfd, 0);
        std::vector<std::string> extra = {"-n", "4", "-l", "1000"};
        if (again) extra.push_back("-a");
        zt::Proc c = zt::start(zt::client_args(p, p + 1, extra));
        int ctl = zt::accept_timeout(lfd, 5000);
        ASSERT_GE(ctl, 0);
        std::string line;
        ASSERT_TRUE(zt::read_line(ctl, line, 5000));
        zt::write_all(ctl, "HELO zarvel v5.5.5\n");
        ASSERT_TRUE(zt::read_line(ctl, line, 5000));
        zt::write_all(ctl, "OK v5.5.5\n");
        usleep(1000000);  // the client's first tries are refused meanwhile
        int dlfd = zt::tcp_listen(p + 1);
        ASSERT_GE(dlfd, 0);
        int d = zt::accept_timeout(dlfd, 5000);
        ASSERT_GE(d, 0);
        EXPECT_EQ(zt::read_all(d, 5000).size(), 4000u);
        zt::write_all(ctl, "zarvel-r: 0.0038 MB in 0.01 real seconds = 390.62 KB/sec = 3.2000 Mbps\n");
        close(d);
        close(ctl);
        close(dlfd);
        close(lfd);
        zt::Result r = zt::wait(c, 10000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
    }
}

// A client receiver that stops reading (SIGSTOP) in a test without a time
// limit: the server's write makes no progress, and after the idle-data
// maximum the server ends that test and serves the next client.
class BlockedTransmitter : public ::testing::TestWithParam<Variant> {};

TEST_P(BlockedTransmitter, EndsAfterTheIdleDataMaximum)
{
    int p = zt::port_block(4);
    Server s(GetParam(), p, {"--idle-data-timeout", "2"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(s.pid);
    zt::Proc stopped = zt::start(zt::client_args(p, p + 1, {"-r", "-n", "100000000"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    usleep(200000);
    pid_t serving = -1;
    for (pid_t kid : zt::children())
        if (kid != s.pid && kid != stopped.pid) serving = kid;
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    auto t0 = peers::Clock::now();
    // The blocked test ends: a forking server's per-client process goes,
    // the others listen again. The limit counts from the last write that
    // made progress, and a stopped receiver's kernel still takes small
    // pieces for a few seconds while its buffer grows.
    if (GetParam() == Variant::forking) {
        ASSERT_GT(serving, 0);
        EXPECT_TRUE(peers::gone_within(serving, 12000));
    } else {
        ASSERT_TRUE(zt::wait_listen(p, 12000));
    }
    EXPECT_LT(peers::seconds_since(t0), 12.0);
    expect_good_test(zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 20000));
    kill(stopped.pid, SIGCONT);
    zt::Result r = zt::wait(stopped, 10000);
    EXPECT_TRUE(r.exited) << r;
    EXPECT_TRUE(peers::fd_count_within(s.pid, fds, 5000));
}

INSTANTIATE_TEST_SUITE_P(Variants, BlockedTransmitter,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

// --max-clients counts the per-client processes that still run: one over
// the limit is refused with the existing refusal block, and one killed with
// SIGKILL frees its slot.
TEST(PublicLimits, MaxClientsRefusesAndAKilledTestFreesItsSlot)
{
    int p = zt::port_block(6);
    Server s(Variant::forking, p, {"--max-clients", "1"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    zt::Proc first = zt::start(zt::client_args(p, p + 1, {"-T", "10"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    pid_t serving = -1;
    for (pid_t kid : zt::children())
        if (kid != s.pid && kid != first.pid) serving = kid;
    ASSERT_GT(serving, 0);

    zt::Result refused = zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 10000);
    EXPECT_TRUE(refused.exited && refused.status == 1) << refused;
    EXPECT_EQ(refused.out, "zarvel-t: v5.5.5: error from server\n") << refused;
    EXPECT_EQ(refused.err, "server zarvel-r: v5.5.5: too many clients\nmax clients = 1\n") << refused;

    ASSERT_EQ(kill(serving, SIGKILL), 0);
    zt::Result lost = zt::wait(first, 10000);
    EXPECT_TRUE(lost.exited && lost.status == 1) << lost;
    expect_good_test(zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 15000));
}

// --max-time and --max-rate refuse what goes beyond them with the existing
// reasons and a detail line that names the server's limit; requests within
// them run.
TEST(PublicLimits, TimeAndRateBeyondTheLimitAreRefused)
{
    struct Case {
        std::vector<std::string> server;
        std::vector<std::string> client;
        const char* refusal;  // the client's standard error, or null: the test runs
    };
    const std::vector<Case> cases = {
        {{"--max-time", "2"}, {"-T", "3"}, "server zarvel-r: v5.5.5: invalid timeout\ntimeout = 3.000000, server allows at most 2.000000 seconds (-T)\n"},
        {{"--max-time", "2"}, {"-r", "-n", "1000"}, "server zarvel-t: v5.5.5: invalid timeout\nno time limit, server allows at most 2.000000 seconds (-T)\n"},
        {{"--max-time", "2"}, {"-T", "1.5"}, nullptr},
        {{"--max-rate", "1m"}, {"-T", "1"}, "server zarvel-r: v5.5.5: invalid rate\nno rate limit, server allows at most 1000 Kbps (-R)\n"},
        {{"--max-rate", "1m"}, {"-r", "-T", "1", "-R", "2m"}, "server zarvel-t: v5.5.5: invalid rate\nrate = 2000, server allows at most 1000 Kbps (-R)\n"},
        // 900 Kbps: a 64 KB buffer takes 0.58 s, so one goes out within -T 1.
        {{"--max-rate", "1m"}, {"-T", "1", "-R", "900"}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.server[0] + " " + k.server[1] + " / " + k.client.back());
        int p = zt::port_block(2);
        Server s(Variant::forking, p, k.server);
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        zt::Result r = zt::run(zt::client_args(p, p + 1, k.client), 15000);
        if (k.refusal == nullptr) {
            expect_good_test(r);
            continue;
        }
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, k.refusal) << r;
        zt::reap_children();
    }
}

}  // namespace
