// Network namespaces: a namespace with lo up per Netns, veth links between
// two, multicast routes, and programs, sockets and /proc/net waits inside.
#include "zarvel_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "support_internal.h"

namespace zt {

using namespace internal;

namespace {

// Reads a /proc/thread-self/net file from inside namespace `name` (a helper
// thread enters the namespace; the rest of the process stays outside).
bool read_in_netns(const std::string& name, const std::string& file, std::string& data)
{
    // Opened here and closed only after the join, so the descriptor stays valid while the thread
    // uses it.
    int ns_fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return false;
    bool ok = false;
    // setns moves only the calling thread, and /proc/thread-self names that same thread, so the
    // table read is the one of the entered namespace. /proc/self would still show the main
    // thread's.
    std::thread reader([&] {
        if (setns(ns_fd, CLONE_NEWNET) == 0) ok = read_file("/proc/thread-self/net/" + file, data);
    });
    // ok and data are captured by reference, so they may be read only after the join.
    reader.join();
    close(ns_fd);
    return ok;
}

// The table is looked at before the clock, so a timeout of 0 still gets one look. A namespace that
// can't be read ends the wait at once.
bool wait_in_netns(const std::string& name, const std::string& file, int port, unsigned state, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        std::string table;
        if (!read_in_netns(name, file, table)) return false;
        if (table_has(table, port, state)) return true;
        if (Clock::now() >= deadline) return false;
        sleep_ms(5);
    }
}

// A namespace has no number of its own in /proc; inode and device together identify it. A process
// that has gone counts as not inside.
bool same_netns(pid_t pid, const struct stat& ns)
{
    struct stat st {};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    return stat(path, &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev;
}

// A command that was killed or timed out has exited false and throws as well.
void check_ok(const Result& r, const std::string& what)
{
    if (!r.exited || r.status != 0) throw std::runtime_error(what + " failed: " + r.err);
}

// Deletes namespaces "zt-<pid>-<n>" left by test processes that no longer
// exist (killed at a ctest timeout before their destructors ran).
void remove_stale_netns()
{
    DIR* d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        int pid = 0, n = 0;
        char tail = 0;
        // Exactly 2 means nothing follows the numbers: "zt-12-3" gives 2, "zt-12-3x" gives 3 and
        // is skipped. A pid of 0 or less must not reach kill(), where it would mean a process
        // group.
        if (std::sscanf(e->d_name, "zt-%d-%d%c", &pid, &n, &tail) != 2 || pid <= 0) continue;
        // Signal 0 only probes. EPERM would mean that the process exists, so only ESRCH marks the
        // name as stale.
        if (kill(pid, 0) < 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : stale) run_cmd({"ip", "netns", "del", name}, 10000);
}

// The pid in the name separates test processes; this counter separates the namespaces within one.
int netns_counter = 0;
int link_counter = 0;

}  // namespace

Netns::Netns()
{
    static bool cleaned = false;
    if (!cleaned) {
        cleaned = true;
        remove_stale_netns();
    }
    std::string candidate = "zt-" + std::to_string(getpid()) + "-" + std::to_string(netns_counter++);
    check_ok(run_cmd({"ip", "netns", "add", candidate}, 10000), "ip netns add " + candidate);
    // Set only once the namespace exists, as the commands below and the destructor go by it.
    name = candidate;
    check_ok(run_cmd({"ip", "-n", name, "link", "set", "lo", "up"}, 10000), "ip link set lo up");
}

Netns::~Netns()
{
    if (name.empty()) return;
    struct stat ns {};
    if (stat(ns_path(name).c_str(), &ns) == 0) {
        // Our processes inside it first; a killed launcher (inetd) hands its
        // children up to us, so repeat a few rounds.
        for (int round = 0; round < 20; ++round) {
            std::vector<pid_t> inside;
            // Zombies are left out, since a kill does nothing to them and they would keep the
            // rounds going.
            for (auto c : list_children())
                if (c.state != 'Z' && same_netns(c.pid, ns)) inside.push_back(c.pid);
            if (inside.empty()) break;
            for (pid_t pid : inside) kill(pid, SIGKILL);
            auto deadline = deadline_after(5000);
            // waitpid gives 0 while the child still runs; its pid or an error ends the wait. The
            // whole round shares one deadline of 5 seconds.
            for (pid_t pid : inside)
                while (waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) sleep_ms(1);
        }
    }
    run_cmd({"ip", "netns", "del", name}, 10000);
}

Proc Netns::exec(std::vector<std::string> argv, StartOptions opts) const
{
    // Replaces whatever namespace the caller put in opts.
    opts.netns = name;
    return start_cmd(std::move(argv), std::move(opts));
}

Result Netns::run(std::vector<std::string> argv, int timeout_ms, StartOptions opts) const
{
    opts.netns = name;
    return run_cmd(std::move(argv), timeout_ms, std::move(opts));
}

bool Netns::wait_listen(int port, int timeout_ms, bool v6) const
{
    return wait_in_netns(name, v6 ? "tcp6" : "tcp", port, tcp_listen_state, timeout_ms);
}

bool Netns::wait_udp(int port, int timeout_ms, bool v6) const
{
    return wait_in_netns(name, v6 ? "udp6" : "udp", port, udp_unconnected_state, timeout_ms);
}

int Netns::socket(int domain, int type) const
{
    // setns in a thread of its own moves only that thread.
    int fd = -1;
    // A socket belongs to the namespace it was made in, so the caller can use fd from outside
    // afterwards. If any step fails, fd stays -1.
    std::thread maker([&] {
        int ns_fd = open(ns_path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) return;
        if (setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        close(ns_fd);
    });
    maker.join();
    return fd;
}

// l must come from connect_netns with a and b in the same order, as dev_a exists only in a and
// dev_b only in b.
void route_multicast(const Netns& a, const Netns& b, const Link& l)
{
    check_ok(a.run({"ip", "route", "add", "224.0.0.0/4", "dev", l.dev_a}), "ip route add 224.0.0.0/4");
    check_ok(b.run({"ip", "route", "add", "224.0.0.0/4", "dev", l.dev_b}), "ip route add 224.0.0.0/4");
}

Link connect_netns(const Netns& a, const Netns& b, int mtu)
{
    int k = link_counter++ % 512;
    Link l;
    l.dev_a = "zta" + std::to_string(k);
    l.dev_b = "ztb" + std::to_string(k);
    char buf[64];
    std::snprintf(buf, sizeof buf, "198.%d.%d.", 18 + k / 256, k % 256);
    l.ip4_a = std::string(buf) + "1";
    l.ip4_b = std::string(buf) + "2";
    // Addresses in the form ip and the kernel print them (fd00::2 for K = 0).
    auto canonical6 = [k](int host) {
        // k is written in hex here: k = 300 gives fd00:0:0:12c::1 for host 1.
        char text[INET6_ADDRSTRLEN], in[64];
        in6_addr a{};
        std::snprintf(in, sizeof in, "fd00:0:0:%x::%d", k, host);
        inet_pton(AF_INET6, in, &a);
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return std::string(text);
    };
    l.ip6_a = canonical6(1);
    l.ip6_b = canonical6(2);

    // One command makes both ends and puts the peer straight into b, so dev_b never appears in a.
    check_ok(a.run({"ip", "link", "add", l.dev_a, "type", "veth", "peer", "name", l.dev_b, "netns", b.name}),
             "ip link add veth");
    for (auto [ns, dev, ip4, ip6] : {std::tuple{&a, l.dev_a, l.ip4_a, l.ip6_a}, std::tuple{&b, l.dev_b, l.ip4_b, l.ip6_b}}) {
        check_ok(ns->run({"ip", "addr", "add", ip4 + "/24", "dev", dev}), "ip addr add " + ip4);
        // nodad skips duplicate address detection, during which the address would be tentative and
        // could not be bound yet.
        check_ok(ns->run({"ip", "addr", "add", ip6 + "/64", "dev", dev, "nodad"}), "ip addr add " + ip6);
        std::vector<std::string> up = {"ip", "link", "set", dev};
        // An mtu of 0 or less keeps the default.
        if (mtu > 0) {
            up.push_back("mtu");
            up.push_back(std::to_string(mtu));
        }
        up.push_back("up");
        check_ok(ns->run(up), "ip link set " + dev + " up");
    }
    return l;
}

}  // namespace zt
