// Checks of the end-to-end support library itself: process start and
// capture, deadlines, leftovers, ports, /proc/net listeners, namespaces and
// the fake-peer sockets, and the strict brief-line reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "brief_line.h"
#include "zarvel_test.h"

namespace {

using std::chrono::steady_clock;

TEST(SupportProcess, CapturesOutputAndStatus)
{
    // The shell ends through exit, so exited is true and status holds 3. The two streams have
    // separate captures, and each must hold just its own text.
    zt::Result r = zt::run_cmd({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(SupportProcess, StandardInputSources)
{
    EXPECT_EQ(zt::run_cmd({"cat"}).out, "");  // /dev/null by default

    // The explicit length keeps the NUL inside the string: 9 bytes for the first line, 4 for zero,
    // 1 for the NUL and 5 for the rest make 19. Built from the literal alone, the string would
    // stop after zero and the binary case would go untested.
    std::string bytes("line one\nzero\0byte\n", 19);
    EXPECT_EQ(zt::run_cmd({"cat"}, 5000, {.stdin_data = bytes}).out, bytes);

    // mkstemp writes the final name into this array, so it must be writable; the same path later
    // serves as input file and as output file.
    char path[] = "/tmp/zt-selftest-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(zt::write_all(fd, "from a file\n"));
    close(fd);
    EXPECT_EQ(zt::run_cmd({"cat"}, 5000, {.stdin_path = path}).out, "from a file\n");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_TRUE(zt::write_all(p[1], "through a pipe\n"));
    // cat ends only when no write end of the pipe is open, so this one is closed before the run;
    // left open, the run would last until its 5000 ms deadline. The few bytes written above fit in
    // the pipe buffer, so writing before there is a reader does not block.
    close(p[1]);
    EXPECT_EQ(zt::run_cmd({"cat"}, 5000, {.stdin_fd = p[0]}).out, "through a pipe\n");
    close(p[0]);

    // Standard output into a file instead of the capture.
    zt::Result r = zt::run_cmd({"echo", "to file"}, 5000, {.stdout_path = path});
    EXPECT_EQ(r.out, "");
    int in = open(path, O_RDONLY);
    // The path held the longer "from a file" until now, so an exact match also shows that none of
    // the old bytes remain.
    EXPECT_EQ(zt::read_all(in, 1000), "to file\n");
    close(in);
    unlink(path);
}

TEST(SupportProcess, EnvironmentAndDescriptors)
{
    zt::Result r = zt::run_cmd({"/bin/sh", "-c", "echo \"$ZT_SELFTEST\""}, 5000, {.env = {"ZT_SELFTEST=x y"}});
    EXPECT_EQ(r.out, "x y\n") << r;

    // Only 0, 1, 2 and the requested extra descriptor reach the child.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec: must still not leak
    r = zt::run_cmd({"/bin/sh", "-c", "echo hi >&5; ls /proc/self/fd"}, 5000, {.fds = {{5, p[1]}}});
    // read_all below reads to end of stream, which comes only once the parent's own write end is
    // closed too; otherwise it would wait out its timeout.
    close(p[1]);
    close(stray);
    EXPECT_EQ(zt::read_all(p[0], 1000), "hi\n");
    close(p[0]);
    // ls itself holds one more descriptor for the directory it lists.
    EXPECT_TRUE(r.out == "0\n1\n2\n3\n5\n" || r.out == "0\n1\n2\n5\n") << r;
}

TEST(SupportProcess, ExecFailureIs127)
{
    // The name has a slash, so PATH is not searched. The failure comes back as an ordinary exit
    // result with the message in the captured standard error, not as an exception from the start.
    zt::Result r = zt::run_cmd({"/nonexistent/zt-program"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("exec"), std::string::npos) << r;
}

TEST(SupportProcess, DeadlineKillsByPid)
{
    auto t0 = steady_clock::now();
    zt::Proc p = zt::start_cmd({"sleep", "30"});
    EXPECT_TRUE(zt::running(p));
    zt::Result r = zt::wait(p, 200);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGKILL);
    // The bound lies far above the 200 ms deadline and far below the 30 s sleep, so it tolerates a
    // slow machine yet fails if wait() sits out the sleep.
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(zt::running(p));
    EXPECT_TRUE(zt::wait(p, 0).timed_out);  // the kept result
}

TEST(SupportProcess, StopAndPeek)
{
    // exec puts sleep in the shell's place under the same pid, so the signal sent by stop()
    // reaches the sleeper itself and no grandchild is left over.
    zt::Proc p = zt::start_cmd({"/bin/sh", "-c", "echo ready; exec sleep 30"});
    ASSERT_TRUE(zt::wait_output(p, "ready", 5000));
    EXPECT_EQ(zt::peek_out(p), "ready\n");
    zt::Result r = zt::stop(p, SIGTERM);
    EXPECT_TRUE(r.signaled);
    // SIGTERM here, not SIGKILL, shows that the process ended from the first signal, before stop()
    // had to fall back on the kill.
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(r.timed_out);

    zt::Proc q = zt::start_cmd({"true"});
    EXPECT_FALSE(zt::wait_output(q, "never", 5000));  // ends without it
}

TEST(SupportProcess, OrphansComeBackAndAreReaped)
{
    // The shell backgrounds a sleeper and exits: the sleeper becomes our
    // child (subreaper) and is the "other pid" that carries on.
    zt::Proc p = zt::start_cmd({"/bin/sh", "-c", "sleep 30 & echo $!"});
    // The sleeper inherits the shell's standard output. The capture is a file, not a pipe, so the
    // result is complete when the shell ends, though the sleeper still holds that descriptor.
    zt::Result r = zt::wait(p, 5000);
    ASSERT_TRUE(r.exited) << r;
    pid_t orphan = std::stoi(r.out);
    std::vector<pid_t> kids;
    // Looks up to 200 times, 5 ms apart, so about one second in all, and stops early once the
    // sleeper shows up among the children.
    for (int i = 0; i < 200; ++i) {
        kids = zt::children();
        if (std::find(kids.begin(), kids.end(), orphan) != kids.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(std::find(kids.begin(), kids.end(), orphan), kids.end());
    zt::reap_children();
    EXPECT_TRUE(zt::children().empty());
}

// Ports of the blocks are distinct and stay bindable.
TEST(SupportPorts, BlocksAreDisjointAndFree)
{
    int a = zt::port_block(10);
    int b = zt::port_block(10);
    int c = zt::port_block(1);
    // A block includes both ends: port_block(10) covers 11 ports, base to base+10. With a = 30000
    // the block ends at 30010, so b must be 30011 or higher, or end below 30000. The block of c is
    // c and c+1, which is why its lower checks use c + 1.
    for (int base : {a, b, c}) {
        EXPECT_GE(base, 20000);
        EXPECT_LT(base + 10, 60000);
    }
    EXPECT_TRUE(a + 10 < b || b + 10 < a);
    EXPECT_TRUE(c > a + 10 || c + 1 < a);
    EXPECT_TRUE(c > b + 10 || c + 1 < b);
    // The last port of the block is tried, since an off-by-one in the count would show there
    // first.
    int fd = zt::tcp_listen(a + 10);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(SupportPorts, WaitListenReadsProcNet)
{
    int port = zt::port_block(1);
    EXPECT_FALSE(zt::wait_listen(port, 50));
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        int fd = zt::tcp_listen(port, v6);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(zt::wait_listen(port, 1000, v6));
        // IPv4 and IPv6 sockets are listed in separate tables, so the other family must not see
        // this listener. A timeout of 0 asks for the state now, without waiting.
        EXPECT_FALSE(zt::wait_listen(port, 0, !v6));
        EXPECT_TRUE(zt::wait_listen_pid(getpid(), port, 1000, v6));
        // port + 1 belongs to the same block, so no parallel test process can be listening there
        // and spoil the check.
        EXPECT_FALSE(zt::wait_listen(port + 1, 0, v6));
        close(fd);
    }
    auto t0 = steady_clock::now();
    EXPECT_FALSE(zt::wait_listen(port, 200));
    // A false answer must not come early: callers rely on the whole timeout being used before a
    // listener is given up.
    EXPECT_GE(steady_clock::now() - t0, std::chrono::milliseconds(200));

    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(zt::wait_udp(port, 1000));
    // The UDP socket has the very port number the TCP listeners used, so this shows that a UDP
    // binding does not count as listening.
    EXPECT_FALSE(zt::wait_listen(port, 0));
    close(u);
}

TEST(SupportPeers, LineExchange)
{
    int port = zt::port_block(1);
    int lfd = zt::tcp_listen(port);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(zt::accept_timeout(lfd, 50), -1);
    // The kernel completes the connection through the listen backlog, so connecting before accept
    // in the same thread does not deadlock.
    int c = zt::tcp_connect(port);
    ASSERT_GE(c, 0);
    int s = zt::accept_timeout(lfd, 1000);
    ASSERT_GE(s, 0);
    // One write carries a full line and the start of the next, so read_line must stop at the
    // newline and leave the rest for the following call.
    ASSERT_TRUE(zt::write_all(c, "HELLO 1\nrest"));
    std::string line;
    EXPECT_TRUE(zt::read_line(s, line, 1000));
    EXPECT_EQ(line, "HELLO 1\n");
    EXPECT_FALSE(zt::read_line(s, line, 50));  // no newline yet
    EXPECT_EQ(line, "rest");
    // Ending only the sending side gives the peer its end of stream. The bytes of "rest" were
    // already consumed by the failed read_line, so read_all finds nothing more.
    shutdown(c, SHUT_WR);
    EXPECT_EQ(zt::read_all(s, 1000), "");
    close(c);
    close(s);
    close(lfd);
    EXPECT_EQ(zt::tcp_connect(port), -1);  // nobody listens any more
}

// Makes a listening socket inside a namespace from a helper thread (the
// socket stays in that namespace), bound to addr:port.
int listen_in(const zt::Netns& ns, int family, const std::string& addr, int port)
{
    int fd = -1;
    // setns with CLONE_NEWNET moves only the calling thread, so the test's main thread stays in
    // its own namespace. The join below must come before the return, as the thread writes fd and
    // uses the arguments by reference.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
        close(nsfd);
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
            len = sizeof *a;
        }
        // bind succeeds only for an address that exists in the namespace entered above. An IPv6
        // address still under duplicate address detection would be refused too, so the link's
        // nodad matters here.
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
        }
    });
    t.join();
    return fd;
}

TEST(SupportNetns, CreateLinkAndDelete)
{
    std::string name_a;
    pid_t inside = -1;
    {
        zt::Netns a, b;
        // The name is copied out because the namespace object is gone by the time its removal is
        // checked.
        name_a = a.name;
        struct stat st {};
        EXPECT_EQ(stat(("/run/netns/" + a.name).c_str(), &st), 0);
        EXPECT_NE(a.name, b.name);
        EXPECT_NE(a.run({"ip", "link", "show", "lo"}).out.find("UP"), std::string::npos);

        zt::Link l = zt::connect_netns(a, b);
        EXPECT_EQ(l.ip4_b.rfind("198.1", 0), 0u);
        EXPECT_EQ(l.ip6_b.rfind("fd00:", 0), 0u);
        zt::Result addrs = b.run({"ip", "addr", "show", l.dev_b});
        EXPECT_NE(addrs.out.find(l.ip4_b + "/24"), std::string::npos) << addrs;
        EXPECT_NE(addrs.out.find(l.ip6_b + "/64"), std::string::npos) << addrs;

        // A listener in b is seen in b only, and a can reach it over the
        // link by both families.
        int port = 5000;
        int l4 = listen_in(b, AF_INET, l.ip4_b, port);
        int l6 = listen_in(b, AF_INET6, l.ip6_b, port + 1);
        ASSERT_GE(l4, 0);
        ASSERT_GE(l6, 0);
        EXPECT_TRUE(b.wait_listen(port, 1000));
        EXPECT_TRUE(b.wait_listen(port + 1, 1000, true));
        EXPECT_FALSE(a.wait_listen(port, 0));
        // /dev/tcp is a redirection feature of bash, so plain sh would not do. The && makes status
        // 0 mean that both connections were made; nobody accepts them, the listen backlog is
        // enough.
        zt::Result conn = a.run({"/bin/bash", "-c", "exec 3<>/dev/tcp/" + l.ip4_b + "/5000 && exec 4<>/dev/tcp/" +
                                                        l.ip6_b + "/5001"});
        EXPECT_TRUE(conn.exited && conn.status == 0) << conn;
        close(l4);
        close(l6);

        // The sleeper is declared after the namespaces and so destroyed before them. Setting done
        // makes its own destructor leave the process alone, which leaves it running for the
        // destructor of a to find.
        zt::Proc sleeper = a.exec({"sleep", "30"});
        inside = sleeper.pid;
        // Released on purpose: the namespace's destructor must end it.
        sleeper.done = true;
    }
    struct stat st {};
    EXPECT_NE(stat(("/run/netns/" + name_a).c_str(), &st), 0);
    EXPECT_TRUE(zt::children().empty());
    // waitpid would return 0 for a child that is still running; for a pid already reaped it fails
    // with -1.
    EXPECT_NE(waitpid(inside, nullptr, WNOHANG), 0);  // already reaped
}

// The brief-line reader accepts exactly the printed forms.
TEST(SupportBrief, AcceptsOnlyExactForms)
{
    // In tx and rx, -1 stands for a share the line does not print, which keeps it apart from a
    // printed 0. Drops and loss are separate flags because either can appear without the other.
    struct Case {
        const char* line;
        bool found;
        int tx, rx;
        bool drops, loss;
    };
    const Case cases[] = {
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 12 %TX 34 %RX", true, 12, 34, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 12 %TX", true, 12, -1, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 0 %RX", true, -1, 0, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 1 %TX 2 %RX 3 / 100 drop/pkt 3.00 %loss", true, 1, 2, true,
         true},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 1 %TX 2 %RX 0 / 100 drop/pkt 0.00000 %loss", true, 1, 2,
         true, true},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 1 %TX 2 %RX 3 / 100 drop/pkt", true, 1, 2, true, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 1 %TX 2 %RX 3.00 %loss", true, 1, 2, false, true},
        // Widths, decimals and fixed pieces must be the printed ones.
        {"1.0000 MB /   1.00 sec =    8.3886 Mbps 12 %TX", false, 0, 0, false, false},
        {"    1.000 MB /   1.00 sec =    8.3886 Mbps 12 %TX", false, 0, 0, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 12 %TX ", false, 0, 0, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 12 %XX", false, 0, 0, false, false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps 1 %TX 2 %RX 3 / 100 drop/pkt 3.0 %loss", false, 0, 0, false,
         false},
        {"    1.0000 MB /   1.00 sec =    8.3886 Mbps", false, 0, 0, false, false},
        {"zarvel-t: 1.0000 MB in 1.00 real seconds", false, 0, 0, false, false},
    };
    for (const Case& k : cases) {
        zt::Brief b = zt::parse_brief(k.line);
        EXPECT_EQ(b.found, k.found) << k.line;
        // The figures are compared only for a line that was expected and found; a mismatch has
        // already been reported by the check above.
        if (!k.found || !b.found) continue;
        EXPECT_EQ(b.mb, 1.0) << k.line;
        EXPECT_EQ(b.sec, 1.0) << k.line;
        EXPECT_EQ(b.mbps, 8.3886) << k.line;
        EXPECT_EQ(b.tx, k.tx) << k.line;
        EXPECT_EQ(b.rx, k.rx) << k.line;
        EXPECT_EQ(b.drops, k.drops) << k.line;
        EXPECT_EQ(b.has_loss, k.loss) << k.line;
    }
    // find_brief wants a whole line after the prefix.
    const std::string out = "lab: x\nlab:    2.0000 MB /   1.00 sec =   16.7772 Mbps 1 %TX 2 %RX\n";
    auto any = [](const zt::Brief&) { return true; };
    // The text has four spaces after "lab:". Taking "lab: " as the prefix uses up one and leaves
    // three, too narrow for the printed width, so mb stays 0; with "lab:" all four remain and the
    // line is accepted.
    EXPECT_EQ(zt::find_brief(out, "lab: ", any).mb, 0.0);
    EXPECT_EQ(zt::find_brief(out, "lab:", any).mb, 2.0);
    // The text is a valid brief line but has no newline at its end, so it does not count as a
    // whole line yet.
    EXPECT_FALSE(zt::find_brief("    2.0000 MB /   1.00 sec =   16.7772 Mbps 1 %TX", "", any).found);
}

// The line reader: getline's rule for every line, only newline-ended lines
// for ended_lines, and lines_with by their start.
TEST(SupportLines, SplitsLikeGetlineOrOnlyEndedLines)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V all, ended;
    };
    // The last two rows tell the readers apart: an unfinished "b" or "half" is a line for lines()
    // but not for ended_lines(). Empty lines in the middle are kept by both.
    const Case cases[] = {
        {"", {}, {}},
        {"\n", {""}, {""}},
        {"a\nb\n", {"a", "b"}, {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}, {"a", ""}},
        {"half", {"half"}, {}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(zt::lines(k.text), k.all) << k.text;
        EXPECT_EQ(zt::ended_lines(k.text), k.ended) << k.text;
    }
    // The prefix counts only at the start of a line, so the middle line is left out, while the
    // last one is taken without a newline. The parentheses around V{...} keep the macro from
    // splitting its argument at the comma.
    EXPECT_EQ(zt::lines_with("zarvel-t: a\nx zarvel-t: b\nzarvel-t: c", "zarvel-t: "), (V{"zarvel-t: a", "zarvel-t: c"}));
    // An empty prefix matches every line, and the final newline adds no empty line after "b".
    EXPECT_EQ(zt::lines_with("a\nb\n", ""), (V{"a", "b"}));
}

}  // namespace
