// Pieces shared by the server, relay and urgent-byte tests: a server started
// in the background, the listening server of each variant, what a test reads
// of a listener (accept queue, descriptors), stand-in programs and the brief
// line. The fake peers are in the support library (fake_peers.h).
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
#include "zarvel_test.h"

namespace peers {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The client's brief line (zt::parse_brief): both CPU parts, and for UDP
// the drop/pkt and loss parts, after "<name>: " when prefix is given.
using Brief = zt::Brief;

inline bool client_form(const Brief& b, bool udp)
{
    return b.tx >= 0 && b.rx >= 0 && (udp ? b.drops && b.has_loss : !b.drops && !b.has_loss);
}

// Finds the brief line in a client's standard output.
inline bool find_brief(const std::string& out, bool udp, Brief& b, const std::string& prefix = "")
{
    b = zt::find_brief(out, prefix, [udp](const Brief& x) { return client_form(x, udp); });
    return b.found;
}

// Megabytes and seconds of the brief line in out; false when there is none.
inline bool brief_figures(const std::string& out, bool udp, double& mb, double& sec)
{
    Brief b;
    if (!find_brief(out, udp, b)) return false;
    mb = b.mb;
    sec = b.sec;
    return true;
}

// A client run that ended well: exit 0 and a TCP brief line with data.
inline void expect_good_test(const zt::Result& c)
{
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    double mb = 0, sec = 0;
    EXPECT_TRUE(brief_figures(c.out, false, mb, sec)) << c;
    EXPECT_GT(mb, 0.0) << c;
}

// A child of the test process (its subreaper) that is not in before, found
// within 2 s: what a server that went to the background left behind; -1
// when none came.
inline pid_t new_child(const std::vector<pid_t>& before)
{
    for (int i = 0; i < 200; ++i) {
        for (pid_t p : zt::children())
            if (std::find(before.begin(), before.end(), p) == before.end()) return p;
        usleep(10000);
    }
    return -1;
}

// Starts a server that goes to the background: the started process must
// exit 0 at once; returns the pid of the listening process it left behind
// (a child of the test process, which is a subreaper), or -1.
inline pid_t start_daemon(std::vector<std::string> args, zt::StartOptions opts = {})
{
    std::vector<pid_t> before = zt::children();
    zt::Result r = zt::run(std::move(args), 5000, std::move(opts));
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    return new_child(before);
}

inline bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

// Waits until pid is gone (or a zombie of ours, which reap_children clears).
inline bool gone_within(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        bool live = false;
        for (pid_t p : zt::children()) live = live || p == pid;
        if (!live) return true;
        usleep(20000);
    }
    return false;
}

enum class Variant { forking, single_threaded, nofork, oneshot };

inline const char* variant_name(Variant v)
{
    switch (v) {
    case Variant::forking: return "forking";
    case Variant::single_threaded: return "single_threaded";
    case Variant::nofork: return "nofork";
    case Variant::oneshot: return "oneshot";
    }
    return "?";
}

inline void PrintTo(Variant v, std::ostream* os) { *os << variant_name(v); }

// A listening server of the given variant on ctlport p, data port p + 1
// (oneshot: -1, which serves one client and ends).
struct Server {
    zt::Proc proc;   // --nofork: the process the user started
    pid_t pid = -1;  // the listening process

    Server(Variant v, int p, std::vector<std::string> extra = {}, zt::StartOptions opts = {})
    {
        std::vector<std::string> args = {v == Variant::oneshot ? "-1" : "-S", "-P", std::to_string(p),
                                         "-p", std::to_string(p + 1)};
        if (v == Variant::single_threaded) args.push_back("--single-threaded");
        if (v == Variant::nofork) args.push_back("--nofork");
        args.insert(args.end(), extra.begin(), extra.end());
        if (v == Variant::nofork) {
            proc = zt::start(args, opts);
            pid = proc.pid;
        } else {
            pid = peers::start_daemon(args, opts);
        }
    }
};

// True once no connection waits in the accept queue of a listener on port
// (or no listener is left): the server has taken the connection just made.
// A listening socket's rx_queue in /proc/net/tcp is its accept-queue length.
inline bool accepted(int port, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        bool queued = false;
        for (const zt::NetSocket& s : zt::net_sockets("tcp"))
            if (s.port == port && s.state == 0x0A && s.rx_queue > 0) queued = true;
        if (!queued) return true;
        usleep(5000);
    }
    return false;
}

// Number of open descriptors of pid (/proc/PID/fd), -1 when it is gone.
inline int fd_count(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Waits until pid holds `count` descriptors (a listener lets go of a
// finished client a moment after the client sees the end).
inline bool fd_count_within(pid_t pid, int count, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (fd_count(pid) == count) return true;
        usleep(20000);
    }
    return false;
}

// The socket inode behind descriptor fd of pid ("socket:[N]"), or "".
inline std::string fd_target(pid_t pid, int fd)
{
    char buf[256];
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = '\0';
    return buf;
}

// True when the peer of fd has closed (or reset) the connection within
// timeout_ms; whatever arrives before is read and dropped.
inline bool closed_within(int fd, int timeout_ms)
{
    auto t0 = Clock::now();
    char chunk[4096];
    while (seconds_since(t0) * 1000 < timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// A folder of stand-in programs (shell scripts), removed at the end of the test.
struct StandIns {
    std::string dir;
    StandIns()
    {
        char tmpl[] = "/tmp/zarvel-standin-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    ~StandIns()
    {
        if (!dir.empty()) zt::run_cmd({"rm", "-rf", dir});
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;
    void add(const std::string& name, const std::string& script) const
    {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(("#!/bin/sh\n" + script).c_str(), f);
        fclose(f);
        chmod(path.c_str(), 0755);
    }
    std::string path() const { return "PATH=" + dir + ":/usr/bin:/bin"; }
};

// The verbose lines of a server receiver, as a client collects them.
inline const char server_results[] =
    "zarvel-r: 100.0000 MB in 1.00 real seconds = 102400.00 KB/sec = 838.8608 Mbps\n"
    "zarvel-r: 100.0000 MB in 0.10 CPU seconds = 1024000.00 KB/cpu sec\n"
    "zarvel-r: 1600 I/O calls, msec/call = 0.64, calls/sec = 1600.00\n"
    "zarvel-r: 0.0user 0.1sys 0:01real 10% 0i+0d 0maxrss 0+0pf 0+0csw\n";

}  // namespace peers
