// How a server starts: -S puts a child in the background and the parent
// exits 0; --nofork serves in the started process; -Sf leaves nothing on the
// caller's descriptors; a connected TCP socket on descriptor 0 is inetd's
// hand-over (no fork, no listener), an AF_UNIX socket there is not.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

// Inodes of the TCP sockets listening on port (IPv4 and IPv6).
std::vector<std::string> listen_inodes(int port)
{
    std::vector<std::string> inodes;
    for (const char* file : {"tcp", "tcp6"})
        for (const zt::NetSocket& s : zt::net_sockets(file))
            if (s.state == 0x0A && s.port == port) inodes.push_back(std::to_string(s.inode));
    return inodes;
}

// True when pid holds one of the sockets.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        for (const std::string& inode : inodes)
            found = found || std::string(target) == "socket:[" + inode + "]";
    }
    closedir(d);
    return found;
}

// The child of the test process that listens on port, or -1.
pid_t listener_of(int port)
{
    std::vector<std::string> inodes = listen_inodes(port);
    for (pid_t p : zt::children())
        if (holds_socket(p, inodes)) return p;
    return -1;
}

// Reads fd until end of stream; true when it came before the deadline.
bool eof_within(int fd, int timeout_ms, std::string& got)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return false;
}

std::vector<std::string> server_args(const char* opt, int base, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {opt, "-P", std::to_string(base), "-p", std::to_string(base + 1)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(ServerStart, ForkingParentExitsAndAChildListens)
{
    int base = zt::port_block(2);
    zt::Proc p = zt::start(server_args("-S", base));
    zt::Result r = zt::wait(p, 5000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(zt::wait_listen(base, 10000));
    pid_t child = listener_of(base);
    EXPECT_GT(child, 0);
    EXPECT_NE(child, p.pid);
    if (child > 0) kill(child, SIGKILL);
    zt::reap_children();
}

TEST(ServerStart, NoforkListensInTheStartedProcess)
{
    int base = zt::port_block(2);
    zt::Proc p = zt::start(server_args("-S", base, {"--nofork"}));
    ASSERT_TRUE(zt::wait_listen(base, 10000)) << zt::peek_err(p);
    EXPECT_TRUE(zt::running(p));
    EXPECT_EQ(listener_of(base), p.pid);
    EXPECT_EQ(zt::children(), std::vector<pid_t>{p.pid});
    zt::stop(p);
}

// Standard output and error given as pipes: -Sf closes them in the server,
// so the caller sees the end of both once the parent has exited, while the
// server still runs. A plain -S keeps them open.
TEST(ServerStart, ForcedServerLeavesTheCallersPipes)
{
    int base = zt::port_block(2);
    for (bool forced : {true, false}) {
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        zt::StartOptions opts;
        opts.fds = {{1, out[1]}, {2, err[1]}};
        zt::Proc p = zt::start(server_args(forced ? "-Sf" : "-S", base), opts);
        close(out[1]);
        close(err[1]);
        zt::Result r = zt::wait(p, 5000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_TRUE(zt::wait_listen(base, 10000)) << forced;
        pid_t child = listener_of(base);
        EXPECT_GT(child, 0) << forced;

        std::string got_out, got_err;
        if (forced) {
            EXPECT_TRUE(eof_within(out[0], 5000, got_out));
            EXPECT_TRUE(eof_within(err[0], 5000, got_err));
        } else {
            EXPECT_FALSE(eof_within(out[0], 300, got_out));
            EXPECT_FALSE(eof_within(err[0], 300, got_err));
        }
        EXPECT_EQ(got_out, "") << forced;
        EXPECT_EQ(got_err, "") << forced;
        if (child > 0) {
            EXPECT_EQ(kill(child, 0), 0) << "the server still runs";
            kill(child, SIGKILL);
        }
        zt::reap_children();
        close(out[0]);
        close(err[0]);
    }
}

class InetdStart : public ::testing::TestWithParam<bool> {};

// A connected TCP socket on descriptor 0: the process serves that client
// itself (no fork) and opens no listener on the control port. Only
// descriptor 0 is the socket here, so the answers show on standard output.
TEST_P(InetdStart, ConnectedTcpSocketIsServedWithoutFork)
{
    bool v6 = GetParam();
    int base = zt::port_block(3);
    int lfd = zt::tcp_listen(base, v6);
    ASSERT_GE(lfd, 0);
    int client = zt::tcp_connect(base, v6);
    ASSERT_GE(client, 0);
    int handed = zt::accept_timeout(lfd, 5000);
    ASSERT_GE(handed, 0);
    close(lfd);

    zt::StartOptions opts;
    opts.stdin_fd = handed;
    // -4 on purpose for the IPv6 case: the peer's family wins.
    zt::Proc p = zt::start({"-S", "-4", "-P", std::to_string(base + 1), "-p", std::to_string(base + 2)},
                           opts);
    close(handed);

    // The greeting is read from descriptor 0; the answer goes to standard
    // output, which inetd would have made the same socket.
    ASSERT_TRUE(zt::write_all(client, "HELO zarvel v5.5.5\n"));
    EXPECT_TRUE(zt::wait_output(p, "HELO zarvel v5.5.5\n", 10000)) << zt::peek_err(p);

    EXPECT_TRUE(zt::running(p)) << "the started process serves the client";
    EXPECT_EQ(zt::children(), std::vector<pid_t>{p.pid});
    EXPECT_TRUE(listen_inodes(base + 1).empty()) << "no listener on the control port";

    close(client);
    zt::Result r = zt::wait(p, 10000);
    EXPECT_TRUE(r.exited) << r;
}

INSTANTIATE_TEST_SUITE_P(Families, InetdStart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

TEST(ServerStart, UnixSocketOnStdinIsNoInetd)
{
    int base = zt::port_block(2);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    zt::StartOptions opts;
    opts.stdin_fd = sv[1];
    zt::Proc p = zt::start(server_args("-S", base), opts);
    close(sv[1]);
    zt::Result r = zt::wait(p, 5000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    ASSERT_TRUE(zt::wait_listen(base, 10000));
    pid_t child = listener_of(base);
    EXPECT_GT(child, 0);
    EXPECT_NE(child, p.pid);
    if (child > 0) kill(child, SIGKILL);
    zt::reap_children();
    close(sv[0]);
}

}  // namespace

// A control port already taken: every variant that goes to the background
// fails in the process the user started, with the bind error and status 1,
// and leaves nothing running.
TEST(ServerStart, TakenControlPortFailsBeforeTheBackground)
{
    int base = zt::port_block(2);
    zt::Proc holder = zt::start(server_args("-S", base, {"--nofork"}));
    ASSERT_TRUE(zt::wait_listen(base, 10000)) << zt::peek_err(holder);
    const std::vector<std::vector<std::string>> variants = {
        {"-S"}, {"-1"}, {"-S", "--single-threaded"}, {"-Sf"}, {"-S", "--nofork"}};
    for (const auto& v : variants) {
        std::vector<std::string> extra(v.begin() + 1, v.end());
        zt::Result r = zt::run(server_args(v[0].c_str(), base, extra), 5000);
        std::string name = v[0] + (extra.empty() ? "" : " " + extra[0]);
        EXPECT_TRUE(r.exited && r.status == 1) << name << r;
        if (v[0] != "-Sf") {
            EXPECT_NE(r.err.find("zarvel-r: v5.5.5: Error: bind: Address already in use\nerrno=98\n"),
                      std::string::npos)
                << name << r;
        }
        EXPECT_EQ(zt::children(), std::vector<pid_t>{holder.pid}) << name;
    }
    zt::stop(holder);
}
