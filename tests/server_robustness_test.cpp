// A server that one client cannot take out of service: the forking
// server's one listening socket, a listener that outlives failures in a
// client's test and failed accepts, refused data connections retried by the
// client, a server transmitter whose client stopped reading, and the
// opt-in limits of a public server (--max-clients, --max-time, --max-rate).
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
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
    for (const zt::NetSocket& s : zt::net_sockets("tcp"))
        if (s.port == port && s.state == 0x0A) return "socket:[" + std::to_string(s.inode) + "]";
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
    long somaxconn = zt::sysctl_number("net/core/somaxconn");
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

// A packet rate is held in Kbps at its buffer length: 1000 packets of the
// 64 KiB default a third party run sends are 524 Mbps, 100 UDP packets of
// 8 KiB 6.5 Mbps, both beyond --max-rate 1000. A rate within it still runs
// (ten 10000-byte buffers a second: 800 Kbps).
TEST(PublicLimits, PacketRatesAreHeldInKbps)
{
    int p = zt::port_block(2);
    Server s(Variant::forking, p, {"--max-rate", "1000"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    std::vector<std::string> base = {"-P", std::to_string(p), "-p", std::to_string(p + 1), "-T", "1"};
    const std::vector<std::vector<std::string>> refused = {
        {"-R", "1000p", "127.0.0.1", "127.0.0.2"},
        {"-u", "-R", "100p", "127.0.0.1", "127.0.0.2"},
        {"-u", "-r", "-R", "100p", "127.0.0.1"},
    };
    for (const auto& extra : refused) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        zt::Result r = zt::run(args, 15000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_NE(r.err.find(": invalid rate\nrate = "), std::string::npos) << r;
    }
    std::vector<std::string> args = base;
    args.insert(args.end(), {"-R", "10p", "-l", "10000", "127.0.0.1"});
    expect_good_test(zt::run(args, 15000));
}

// A file for a daemon's standard error, read while the daemon runs.
struct ErrFile {
    int fd = -1;
    ErrFile()
    {
        char path[] = "/tmp/zarvel-err-XXXXXX";
        fd = mkstemp(path);
        if (fd >= 0) unlink(path);
    }
    ~ErrFile()
    {
        if (fd >= 0) close(fd);
    }
    std::string text() const
    {
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd, chunk, sizeof chunk, at);
            if (n <= 0) break;
            out.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    bool wait_for(const std::string& needle, int timeout_ms) const
    {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (text().find(needle) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
};

// A forking server started through a launcher (prlimit, setpriv) with its
// standard error in err; returns the listening process, or -1.
pid_t start_limited_server(std::vector<std::string> launcher, int p, std::vector<std::string> extra,
                           const ErrFile& err)
{
    std::vector<pid_t> before = zt::children();
    std::vector<std::string> argv = std::move(launcher);
    argv.insert(argv.end(), {zt::zarvel_bin(), "-S", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // From its first client on, its errors go where its output goes.
    zt::Result r = zt::run_cmd(argv, 5000, {.fds = {{1, err.fd}, {2, err.fd}}});
    EXPECT_TRUE(r.exited && r.status == 0) << r << err.text();
    return peers::new_child(before);
}

// Per-client processes left beside the listener (children of the test
// process, which is their subreaper): every live child but the listener.
size_t per_client_processes(pid_t listener)
{
    size_t n = 0;
    for (pid_t kid : zt::children()) n += kid != listener ? 1 : 0;
    return n;
}

bool per_client_processes_within(pid_t listener, size_t count, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (per_client_processes(listener) <= count) return true;
        usleep(20000);
    }
    return false;
}

// Connections that stay silent, closed at the end of the scope.
struct Silent {
    std::vector<int> fds;
    void open(int p, int count)
    {
        for (int i = 0; i < count; ++i) {
            int fd = zt::tcp_connect(p);
            if (fd >= 0) fds.push_back(fd);
        }
    }
    void close_all()
    {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    ~Silent() { close_all(); }
};

// A listener that cannot make a client's slot (descriptors short) or its
// process (a process limit, which holds only for an unprivileged user)
// drops that client, warns on its own standard error at most once a
// second, and serves the next client with its descriptors as they were.
TEST(Listener, ClientSetUpFailuresDropOnlyThatClient)
{
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"descriptors", {"prlimit", "--nofile=32:32", "--"}, "zarvel-r: Warning: socketpair: Too many open files, still listening\n"},
        // A user id of this test alone: the limit counts every process of the user.
        {"processes", {"setpriv", "--reuid=" + std::to_string(40000 + getpid() % 20000),
                       "--regid=" + std::to_string(40000 + getpid() % 20000), "--clear-groups", "prlimit",
                       "--nproc=8:8", "--"},
         "zarvel-r: Warning: fork: Resource temporarily unavailable, still listening\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int p = zt::port_block(2);
        ErrFile err;
        pid_t listener = start_limited_server(k.launcher, p, {"--max-clients", "40", "--handshake-timeout", "10"}, err);
        ASSERT_GT(listener, 0);
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
        ASSERT_TRUE(zt::wait_listen(p, 5000));
        int fds = peers::fd_count(listener);
        {
            Silent silent;
            silent.open(p, 30);
            EXPECT_TRUE(err.wait_for(k.warning, 5000)) << err.text();
            EXPECT_TRUE(peers::alive(listener));
            // The warning is for a connection that got no process.
            EXPECT_LT(per_client_processes(listener), 30u);
        }
        EXPECT_TRUE(per_client_processes_within(listener, 0, 5000)) << per_client_processes(listener);
        // The ended processes are zombies of this test (their subreaper) and
        // would still count against the process limit: init would reap them.
        for (int i = 0; i < 50; ++i, usleep(20000))
            while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        EXPECT_TRUE(peers::fd_count_within(listener, fds, 5000)) << peers::fd_count(listener) << " != " << fds;
        SCOPED_TRACE("the client after");
        expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
        EXPECT_TRUE(peers::alive(listener));
        std::string text = err.text();
        size_t count = 0;
        for (size_t at = text.find(k.warning); at != std::string::npos; at = text.find(k.warning, at + 1)) ++count;
        EXPECT_LE(count, 8u) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        zt::reap_children();
    }
}

// --max-clients counts accepted requests: connections in their handshake
// take no test slot (4 silent ones leave a --max-clients 2 server open to a
// real client), up to 4 handshakes per slot; beyond that, and while every
// test slot is taken, the listener refuses by itself, without a process.
TEST(PublicLimits, SilentConnectionsTakeNoTestSlot)
{
    int p = zt::port_block(6);
    Server s(Variant::forking, p, {"--max-clients", "2", "--handshake-timeout", "10"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(s.pid);
    const std::string refusal = "HELO zarvel v5.5.5\nKO\nzarvel-r: v5.5.5: too many clients\nmax clients = 2\nKO\n";
    {
        Silent silent;
        silent.open(p, 4);
        ASSERT_TRUE(peers::accepted(p, 5000));
        auto t0 = peers::Clock::now();
        expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
        EXPECT_LT(peers::seconds_since(t0), 5.0);

        silent.open(p, 4);  // 8: every handshake place is taken
        ASSERT_TRUE(peers::accepted(p, 5000));
        ASSERT_TRUE(per_client_processes_within(s.pid, 8, 5000));
        int extra = zt::tcp_connect(p);
        ASSERT_GE(extra, 0);
        std::string seen = zt::read_all(extra, 3000);
        close(extra);
        EXPECT_EQ(seen, refusal);
        zt::Result refused = zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 10000);
        EXPECT_TRUE(refused.exited && refused.status == 1) << refused;
        EXPECT_EQ(refused.err, "server zarvel-r: v5.5.5: too many clients\nmax clients = 2\n") << refused;
        EXPECT_EQ(per_client_processes(s.pid), 8u);
    }
    ASSERT_TRUE(per_client_processes_within(s.pid, 0, 5000));

    // Two tests run; a third client is refused by the listener at once.
    zt::Proc a = zt::start(zt::client_args(p, p + 1, {"-T", "3"}));
    zt::Proc b = zt::start(zt::client_args(p, p + 3, {"-T", "3"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    ASSERT_TRUE(zt::wait_established(p + 3, 5000));
    int third = zt::tcp_connect(p);
    ASSERT_GE(third, 0);
    EXPECT_EQ(zt::read_all(third, 3000), refusal);
    close(third);
    EXPECT_EQ(per_client_processes(s.pid), 4u);  // the two clients and their serving processes
    expect_good_test(zt::wait(a, 15000));
    expect_good_test(zt::wait(b, 15000));
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.3"}), 15000));
    EXPECT_TRUE(peers::fd_count_within(s.pid, fds, 3000)) << peers::fd_count(s.pid) << " != " << fds;
}

// A client that listens for its data connection (-r, -F) takes it only from
// the server: another host that connects first is closed at once, receives
// nothing of the test (with -s -F: nothing of standard input), and the
// client goes on waiting for the server within its usual limit.
TEST(Client, DataConnectionOnlyFromTheServer)
{
    struct Case {
        const char* name;
        std::vector<std::string> client;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"-s -F", {"-s", "-F", "-n", "100000b"}, std::string(100000, 'q')},
        {"-r", {"-r", "-T", "0.5"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool raced = false;
        for (int attempt = 0; attempt < 3 && !raced; ++attempt) {
            int p = zt::port_block(2);
            zt::Proc server = zt::start({"-1", "--nofork", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
            ASSERT_TRUE(zt::wait_listen(p, 5000));
            std::atomic<bool> connected{false};
            std::string got;
            // Another host (127.0.0.2) connects as soon as the client listens,
            // while the server (--nofork: the started process) is stopped, so
            // it comes first unless the server had already connected.
            std::thread other([&] {
                for (int i = 0; i < 2500; ++i) {
                    if (zt::wait_listen(p + 1, 0)) break;
                    usleep(2000);
                }
                kill(server.pid, SIGSTOP);
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in me{};
                me.sin_family = AF_INET;
                inet_pton(AF_INET, "127.0.0.2", &me.sin_addr);
                bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(p + 1));
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
                kill(server.pid, SIGCONT);
                if (ok) {
                    connected = true;
                    got = zt::read_all(fd, 3000);
                }
                close(fd);
            });
            std::vector<std::string> args = zt::client_args(p, p + 1, k.client);
            zt::Result r = zt::run(args, 20000, {.stdin_data = k.input});
            other.join();
            zt::Result s = zt::wait(server, 10000);
            if (!connected) continue;  // the server came first: try again
            raced = true;
            EXPECT_EQ(got.size(), 0u);
            EXPECT_TRUE(r.exited && r.status == 0) << r;
            EXPECT_NE(r.err.find("Warning: data connection from 127.0.0.2 refused: not the server\n"),
                      std::string::npos) << r;
            EXPECT_TRUE(s.exited && s.status == 0) << s;
        }
        EXPECT_TRUE(raced) << "the other host never connected before the server";
    }
}

// --max-time bounds the whole test: a client that declared a 1-second test,
// opens its data connection only after 2 seconds and then trickles a
// kilobyte every 100 ms (so neither the accept limit nor the idle-data
// check ends it) is let go of within the limit plus the 5-second grace,
// counted from its accepted request.
const std::vector<std::string> whole_test_limits = {"--max-time", "1", "--handshake-timeout", "1",
                                                   "--idle-data-timeout", "1"};

// The request of such a client on data port p + 1.
std::string slow_request(int p)
{
    zt::ParamLine l;
    l.port = p + 1;
    l.timeout = "1.000000";
    return l.text();
}

// The rest of that client once its request is answered on ctl: the late
// data connection, the trickle, the results read until the server ends the
// connection. Returns the seconds the server held it, from t0 (its
// accepted request).
double hold_with_slow_set_up(int p, int ctl, peers::Clock::time_point t0)
{
    usleep(2000000);
    int data = zt::tcp_connect(p + 1);
    EXPECT_GE(data, 0);
    std::thread trickle([data] {
        for (int i = 0; i < 200 && data >= 0; ++i) {
            std::string k(1024, 'y');
            if (send(data, k.data(), k.size(), MSG_NOSIGNAL) < 0) return;
            usleep(100000);
        }
    });
    // The results are read as they come; the end of the connection is the release.
    EXPECT_TRUE(peers::closed_within(ctl, 10000));
    double held = peers::seconds_since(t0);
    if (data >= 0) shutdown(data, SHUT_RDWR);
    trickle.join();
    if (data >= 0) close(data);
    close(ctl);
    return held;
}

class WholeTestLimit : public ::testing::TestWithParam<Variant> {};

TEST_P(WholeTestLimit, SlowSetUpAndTrickleEndWithinTheGrace)
{
    int p = zt::port_block(2);
    Server s(GetParam(), p, whole_test_limits);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.5"}), 15000));
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(s.pid);

    zt::FakeClient f = zt::fake_client(p, slow_request(p));
    ASSERT_GE(f.fd, 0);
    auto t0 = peers::Clock::now();
    ASSERT_EQ(f.verdict, "OK v5.5.5\n");
    EXPECT_LT(hold_with_slow_set_up(p, f.fd, t0), 1 + 5 + 1.0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_good_test(zt::run(zt::client_args(p, p + 1, {"-T", "0.5"}), 15000));
    EXPECT_TRUE(peers::fd_count_within(s.pid, fds, 3000)) << peers::fd_count(s.pid) << " != " << fds;
    if (GetParam() == Variant::forking) {
        EXPECT_TRUE(per_client_processes_within(s.pid, 0, 3000));
    }
}

// The servers of one client: -1, and one that inetd starts on the accepted
// connection. The hold ends within the same bound and the process ends
// with status 0 or 1.
TEST(WholeTestLimit, OneClientServersEndWithinTheGrace)
{
    for (bool inetd : {false, true}) {
        SCOPED_TRACE(inetd ? "inetd" : "-1");
        int p = zt::port_block(2);
        std::vector<std::string> args = {"-P", std::to_string(p), "-p", std::to_string(p + 1)};
        args.insert(args.end(), whole_test_limits.begin(), whole_test_limits.end());
        zt::Proc server;
        zt::FakeClient f;
        if (inetd) {
            int lfd = zt::tcp_listen(p);
            ASSERT_GE(lfd, 0);
            // The fake client connects and waits for the greeting reply
            // while the connection is handed to the server on descriptor 0.
            std::thread client([&] { f = zt::fake_client(p, slow_request(p)); });
            int conn = zt::accept_timeout(lfd, 5000);
            close(lfd);
            if (conn >= 0) {
                args.insert(args.begin(), "-S");
                // What inetd does: the connection on descriptors 0 and 1.
                server = zt::start(args, {.stdin_fd = conn, .fds = {{1, conn}}});
                close(conn);
            }
            client.join();
            ASSERT_GE(conn, 0);
        } else {
            args.insert(args.begin(), {"-1", "--nofork"});
            server = zt::start(args);
            ASSERT_TRUE(zt::wait_listen(p, 5000));
            f = zt::fake_client(p, slow_request(p));
        }
        ASSERT_GE(f.fd, 0);
        auto t0 = peers::Clock::now();
        ASSERT_EQ(f.verdict, "OK v5.5.5\n") << zt::stop(server);
        EXPECT_LT(hold_with_slow_set_up(p, f.fd, t0), 1 + 5 + 1.0);
        zt::Result r = zt::wait(server, 5000);
        EXPECT_TRUE(r.exited && (r.status == 0 || r.status == 1)) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, WholeTestLimit,
                         ::testing::Values(Variant::forking, Variant::single_threaded, Variant::nofork),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

}  // namespace
