// End-to-end test support: start the real zarvel (or any program) with its
// output captured, wait with deadlines, end leftovers by pid, hand out ports
// unique across parallel test processes, wait for listeners through
// /proc/net, network namespaces with veth links, and small fake-peer sockets.
//
// The test binary is a child subreaper, so daemonised servers and their
// per-client grandchildren stay its children; after every test all of them
// are killed and reaped by pid.
//
// One file per job: processes.cpp, ports.cpp (ports and readiness),
// netns.cpp and sockets.cpp; fake_peers.h builds the fake peers on them;
// lines.h splits captured output into lines.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lines.h"

namespace zt {

// Tests fill it with designated initializers ({.netns = ns.name}); every
// member has a default initializer, so g++ does not flag the ones left out.
struct StartOptions {
    std::string netns{};            // run inside /run/netns/NAME (setns before exec)
    std::string stdin_path{};       // standard input from this file
    std::string stdin_data{};       // or these bytes (through an unlinked temp file)
    int stdin_fd = -1;              // or this descriptor (a socket, a pipe end)
    std::string stdout_path{};      // standard output to this file instead of the capture
    std::vector<std::string> env{}; // extra or replaced "NAME=value" entries
    // Extra descriptors: {child_fd, parent_fd}; applied last, so {1, pipe}
    // or {2, pipe} replace the captures. Every other descriptor is closed.
    std::vector<std::pair<int, int>> fds{};
};

struct Result {
    bool exited = false;     // ended through exit; status holds the code
    int status = -1;
    bool signaled = false;   // ended by a signal; signal holds its number
    int signal = 0;
    bool timed_out = false;  // killed by wait() at its deadline
    std::string out;         // captured standard output
    std::string err;         // captured standard error
};

// Shows status and both outputs, so a failed EXPECT tells the whole story.
std::ostream& operator<<(std::ostream& os, const Result& r);

// A started process. Moving is allowed; when a Proc that was never waited
// for is destroyed, its process is killed and reaped.
struct Proc {
    pid_t pid = -1;
    int out_fd = -1;   // capture files (unlinked), read after the end
    int err_fd = -1;
    bool done = false;
    Result result;     // valid once done

    Proc() = default;
    Proc(Proc&& o) noexcept;
    Proc& operator=(Proc&& o) noexcept;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc();
};

// Starts `program` (searched in PATH when it has no '/') with argv[0] =
// program and then args. Throws std::runtime_error when the fork fails; an
// exec failure shows as exit status 127 with a message on err.
Proc start_program(const std::string& program, std::vector<std::string> args,
                   StartOptions opts = {});

// Starts any program: argv[0] is the program, searched in PATH.
Proc start_cmd(std::vector<std::string> argv, StartOptions opts = {});

// Waits until the process ends or timeout_ms passes; on the deadline it is
// killed with SIGKILL and timed_out is set. Returns (and keeps) the result;
// a second call returns the same result.
Result wait(Proc& p, int timeout_ms);

// Sends `sig`, waits up to timeout_ms, then SIGKILL.
Result stop(Proc& p, int sig = SIGKILL, int timeout_ms = 5000);

// True while the process has not ended (does not reap it).
bool running(Proc& p);

// What the process has written so far (the capture files can be read at
// any time).
std::string peek_out(const Proc& p);
std::string peek_err(const Proc& p);

// Waits until standard output (or standard error with from_err) contains
// `needle`; false at the deadline or when the process ended without it.
bool wait_output(Proc& p, std::string_view needle, int timeout_ms, bool from_err = false);

Result run_cmd(std::vector<std::string> argv, int timeout_ms = 10000, StartOptions opts = {});

#ifdef ZARVEL_BIN
inline const char* zarvel_bin() { return ZARVEL_BIN; }

// The folder of the zarvel under test, for a PATH on which a third party
// run finds it first.
inline std::string zarvel_bin_dir()
{
    std::string bin = ZARVEL_BIN;
    return bin.substr(0, bin.rfind('/'));
}

// Starts the zarvel under test with these arguments.
inline Proc start(std::vector<std::string> args, StartOptions opts = {})
{
    return start_program(ZARVEL_BIN, std::move(args), std::move(opts));
}

// start + wait.
inline Result run(std::vector<std::string> args, int timeout_ms = 20000, StartOptions opts = {})
{
    Proc p = start(std::move(args), std::move(opts));
    return wait(p, timeout_ms);
}
#endif

// Live (non-zombie) children of the test process.
std::vector<pid_t> children();

// Children of any process (/proc/PID/task/PID/children), such as the
// servers a launcher started.
std::vector<pid_t> children_of(pid_t pid);
// True once `pid` has no children, polled for up to timeout_ms.
bool no_children_within(pid_t pid, int timeout_ms);

// Kills every child by pid and reaps it, and reaps zombies, repeating while
// orphaned grandchildren come up to the test process (bounded rounds).
void reap_children();

// A base port such that base .. base+count are free for TCP and UDP on
// 0.0.0.0 and [::]. Blocks are held with a lock file for the life of the
// test process, so parallel test processes never share ports. Use base as
// -P and base+1 as -p. Throws std::runtime_error when none is found.
int port_block(int count = 1);

// True once a TCP socket listens on `port` (any local address) in the test
// process's namespace: /proc/net/tcp, or tcp6 with v6.
bool wait_listen(int port, int timeout_ms, bool v6 = false);
// The same in the namespace of process `pid` (/proc/PID/net/tcp[6]).
bool wait_listen_pid(pid_t pid, int port, int timeout_ms, bool v6 = false);
// True once a connection to a listener on `port` is established (the
// listening side's end, local port `port`, in /proc/net/tcp[6]).
bool wait_established(int port, int timeout_ms, bool v6 = false);
// A UDP socket bound to `port` (/proc/net/udp[6]).
bool wait_udp(int port, int timeout_ms, bool v6 = false);
bool wait_udp_pid(pid_t pid, int port, int timeout_ms, bool v6 = false);

// The number in /proc/sys/NAME ("net/core/rmem_max"), read, never
// changed; 0 when it cannot be read.
long sysctl_number(const std::string& name);

// One socket of a /proc/net table: its local port, its state (TCP 0x0A
// listening, 0x01 established, 0x08 closing by the peer; UDP 0x07), its
// receive queue (a listener's: the connections waiting to be accepted) and
// its inode (the "socket:[INODE]" of /proc/PID/fd).
struct NetSocket {
    int port = 0;
    unsigned state = 0;
    unsigned rx_queue = 0;
    unsigned long inode = 0;
};
// The sockets of /proc/net/FILE ("tcp", "tcp6", "udp", "udp6") in the test
// process's namespace now; none when the table cannot be read.
std::vector<NetSocket> net_sockets(const std::string& file);

// Two ends of a veth link made by connect_netns.
struct Link {
    std::string dev_a, dev_b;   // interface names in a and in b
    std::string ip4_a, ip4_b;   // 198.18.K.1 / 198.18.K.2 (prefix 24)
    std::string ip6_a, ip6_b;   // fd00:0:0:K::1 / ::2 (prefix 64, nodad)
};

// A network namespace "zt-<pid>-<n>" with lo up; deleted (after killing the
// test's children inside it) by the destructor. Throws std::runtime_error
// when it cannot be created.
struct Netns {
    std::string name;

    Netns();
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // Any program inside the namespace.
    Proc exec(std::vector<std::string> argv, StartOptions opts = {}) const;
    Result run(std::vector<std::string> argv, int timeout_ms = 10000, StartOptions opts = {}) const;
#ifdef ZARVEL_BIN
    // The zarvel under test inside the namespace.
    Proc start(std::vector<std::string> args, StartOptions opts = {}) const
    {
        opts.netns = name;
        return zt::start(std::move(args), std::move(opts));
    }
    Result zarvel(std::vector<std::string> args, int timeout_ms = 20000, StartOptions opts = {}) const
    {
        opts.netns = name;
        return zt::run(std::move(args), timeout_ms, std::move(opts));
    }
#endif
    bool wait_listen(int port, int timeout_ms, bool v6 = false) const;
    bool wait_udp(int port, int timeout_ms, bool v6 = false) const;

    // A socket (close-on-exec) made inside the namespace, for fake peers
    // there: a socket keeps the namespace it was made in. -1 on failure.
    int socket(int domain, int type) const;
};

// A veth pair between a and b, both ends up, with the addresses of Link.
// Each call in a test process uses the next K. mtu 0 keeps the default.
Link connect_netns(const Netns& a, const Netns& b, int mtu = 0);

// Routes 224.0.0.0/4 over the link on both sides, so that a join and a send
// to a group use the veth (without the route they fail with ENODEV and
// ENETUNREACH). Multicast runs only between test namespaces.
void route_multicast(const Netns& a, const Netns& b, const Link& l);

// The whole file at path (plain reads); empty when it cannot be read.
std::string read_file(const std::string& path);

// Fake peers. All sockets are plain descriptors the caller closes.
int tcp_listen(int port, bool v6 = false);          // 127.0.0.1 / ::1, listening; -1 on failure
int tcp_connect(int port, bool v6 = false);         // to 127.0.0.1 / ::1; -1 on failure
int accept_timeout(int listen_fd, int timeout_ms);  // -1 on timeout or error
// Reads up to and including '\n'; false on timeout or end of stream
// (whatever arrived is still in `line`).
bool read_line(int fd, std::string& line, int timeout_ms);
// Reads until end of stream or timeout; returns what arrived.
std::string read_all(int fd, int timeout_ms);
bool write_all(int fd, std::string_view data);

}  // namespace zt
