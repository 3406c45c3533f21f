// A --nofork listener outlives a client whose test fails: err() returns to
// the client loop, and whatever that test held is released on the way
// (under AddressSanitizer, LeakSanitizer finds nothing at the server's
// normal exit). The failure is a third party request whose fork is refused
// by a pids cgroup; the listener then serves an ordinary test, and ends by
// itself when its control port is taken while that test runs (a fatal
// "bind" between clients, exit status 1, where LeakSanitizer reports).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::string text;
    std::getline(f, text);
    return text;
}

// A pids cgroup of this test (cgroup v2 with the pids controller, or the v1
// pids hierarchy); removed by the destructor once its process has ended.
struct PidsCgroup {
    std::string dir;

    PidsCgroup()
    {
        std::string name = "/zt-recovery-" + std::to_string(getpid());
        for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"}) {
            std::string d = base + name;
            if (mkdir(d.c_str(), 0755) != 0) continue;
            if (access((d + "/pids.max").c_str(), W_OK) == 0) {
                dir = d;
                return;
            }
            rmdir(d.c_str());
        }
    }
    ~PidsCgroup()
    {
        if (dir.empty()) return;
        for (int i = 0; i < 100 && rmdir(dir.c_str()) != 0; ++i) usleep(20000);
    }

    // Moves pid in and lets it create no further process.
    bool hold(pid_t pid)
    {
        return write_file(dir + "/cgroup.procs", std::to_string(pid)) &&
               write_file(dir + "/pids.max", read_file(dir + "/pids.current"));
    }
    bool release() { return write_file(dir + "/pids.max", "max"); }
};

// A listening TCP socket on 0.0.0.0:port, made inside the namespace; -1 as
// long as another socket listens there.
int take_port(const zt::Netns& ns, int port)
{
    int fd = ns.socket(AF_INET, SOCK_STREAM);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return fd;
    close(fd);
    return -1;
}

TEST(ListenerRecovery, RefusedForkOfAThirdPartyRunLeaksNothingAndTheNextClientIsServed)
{
    PidsCgroup cg;
    if (cg.dir.empty())
        GTEST_SKIP() << "no pids cgroup can be made here (neither /sys/fs/cgroup with the pids "
                        "controller nor /sys/fs/cgroup/pids): a fork cannot be refused to root";

    zt::Netns ns;
    zt::StartOptions opts;
    const char* asan = getenv("ASAN_OPTIONS");
    opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=1");
    zt::Proc server = ns.start({"-S", "--nofork"}, opts);
    ASSERT_TRUE(ns.wait_listen(5000, 10000)) << zt::stop(server);
    ASSERT_TRUE(cg.hold(server.pid));

    // The run cannot be started: "can't fork" on the server's own standard
    // error, and the client sees the connection end without a "DONE".
    zt::Result failed = ns.zarvel({"-n10", "127.0.0.1", "127.0.0.2"}, 10000);
    EXPECT_TRUE(failed.exited) << failed;
    EXPECT_FALSE(contains(failed.out, "DONE")) << failed;
    EXPECT_TRUE(zt::wait_output(server, "can't fork", 5000, true)) << zt::peek_err(server);
    ASSERT_TRUE(cg.release());
    ASSERT_TRUE(ns.wait_listen(5000, 5000)) << zt::stop(server);

    // An ordinary test is served next. While it runs the listener holds no
    // listening socket; the port taken here makes its next bind fail.
    zt::Proc good = ns.start({"-T1", "127.0.0.1"});
    int taken = -1;
    for (int i = 0; i < 200 && taken < 0; ++i) {
        taken = take_port(ns, 5000);
        if (taken < 0) usleep(20000);
    }
    EXPECT_GE(taken, 0) << "the listener kept its control port during the test";
    zt::Result served = zt::wait(good, 15000);
    EXPECT_TRUE(served.exited && served.status == 0) << served;
    // A whole test's brief line; its seconds run over 1.00 on a busy machine.
    EXPECT_TRUE(contains(served.out, " MB /   1.0") && contains(served.out, " sec = ") &&
                contains(served.out, " Mbps "))
        << served;

    zt::Result end = zt::wait(server, 10000);
    if (taken >= 0) close(taken);
    EXPECT_TRUE(end.exited && end.status == 1) << end;
    EXPECT_TRUE(contains(end.err, "Error: bind")) << end;
    EXPECT_FALSE(contains(end.err, "LeakSanitizer")) << end;
}

}  // namespace
