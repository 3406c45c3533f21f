// Ports and readiness: blocks of free ports unique across parallel test
// processes, and waits for a listening or bound socket through /proc/net.
#include "zarvel_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "support_internal.h"

namespace zt {

using namespace internal;

namespace internal {

std::vector<NetSocket> parse_net_table(const std::string& table)
{
    std::vector<NetSocket> rows;
    for (const std::string& line : lines(table)) {  // the heading does not scan
        unsigned port = 0, state = 0, rxq = 0;
        unsigned long inode = 0;
        int got = std::sscanf(line.c_str(),
                              " %*d: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*X:%X %*X:%*X %*X %*d %*d %lu", &port,
                              &state, &rxq, &inode);
        if (got < 2) continue;
        rows.push_back({static_cast<int>(port), state, rxq, inode});
    }
    return rows;
}

bool table_has(const std::string& table, int port, unsigned state)
{
    for (const NetSocket& s : parse_net_table(table))
        if (s.port == port && s.state == state) return true;
    return false;
}

}  // namespace internal

namespace {

// Polls `path` (re-read each round) for the socket until the deadline.
bool wait_in_table(const std::string& path, int port, unsigned state, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        std::string table;
        if (!read_file(path, table)) return false;  // process gone
        if (table_has(table, port, state)) return true;
        if (Clock::now() >= deadline) return false;
        sleep_ms(5);
    }
}

// Can this port be bound right now (bind and close, never connect)?
bool bindable(int port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int s4 = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s4 < 0) return false;
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
        close(s4);
        if (!ok) return false;

        int s6 = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (s6 < 0) continue;  // no IPv6 on this machine
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        a6.sin6_addr = in6addr_any;
        ok = bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        close(s6);
        if (!ok) return false;
    }
    return true;
}

// The range ports are drawn from: [20000, 60000) without the kernel's
// ephemeral range, so an outgoing connection never takes a port a test is
// about to bind.
std::pair<int, int> port_range()
{
    int lo = 20000, hi = 60000;
    int elo = 0, ehi = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &elo, &ehi) != 2) elo = ehi = 0;
        std::fclose(f);
    }
    if (elo > 0 && ehi >= elo) {
        int below = std::min(elo, hi) - lo;
        int above = hi - std::max(ehi + 1, lo);
        if (below >= 2000 && below >= above) return {lo, std::min(elo, hi)};
        if (above >= 2000) return {std::max(ehi + 1, lo), hi};
    }
    return {lo, hi};
}

std::vector<std::pair<int, int>> held_blocks;  // [base, base+count] of this process

int ports_lock_fd()
{
    static int fd = -1;
    if (fd >= 0) return fd;
    mode_t old = umask(0);
    fd = open("/tmp/zarvel-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    umask(old);
    if (fd < 0) fail("open /tmp/zarvel-test-ports.lock");
    return fd;
}

bool lock_range(int fd, int base, int count, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = base;
    fl.l_len = count + 1;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace

int port_block(int count)
{
    if (count < 0 || count > 1000) throw std::invalid_argument("port_block: bad count");
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    auto [lo, hi] = port_range();
    int fd = ports_lock_fd();
    // Takes [base, base+count] when no block of this process overlaps it,
    // no other test process holds it and every port binds; else the first
    // port found bound (base when the block is locked or held here).
    auto take = [&](int base, int& busy) {
        busy = base;
        for (auto [b, e] : held_blocks)
            if (base <= e && base + count >= b) return false;
        if (!lock_range(fd, base, count, F_WRLCK)) return false;
        for (int port = base; port <= base + count; ++port) {
            if (!bindable(port)) {
                busy = port;
                lock_range(fd, base, count, F_UNLCK);
                return false;
            }
        }
        held_blocks.emplace_back(base, base + count);
        return true;
    };
    int span = hi - lo - count;
    int busy = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = lo + static_cast<int>(rng() % static_cast<unsigned>(span));
        if (take(base, busy)) return base;
    }
    // A busy machine (many ports in TIME_WAIT) leaves few wide gaps, which
    // random draws miss: sweep the whole range once from a random start,
    // stepping past each bound port.
    int start = static_cast<int>(rng() % static_cast<unsigned>(span));
    for (int done = 0; done < span;) {
        int base = lo + (start + done) % span;
        if (take(base, busy)) return base;
        done += busy > base ? busy - base + 1 : 1;
    }
    throw std::runtime_error("port_block: no free block of ports");
}

long sysctl_number(const std::string& name)
{
    std::string text;
    if (!read_file("/proc/sys/" + name, text)) return 0;
    return std::strtol(text.c_str(), nullptr, 10);
}

std::vector<NetSocket> net_sockets(const std::string& file)
{
    std::string table;
    if (!read_file("/proc/net/" + file, table)) return {};
    return parse_net_table(table);
}

bool wait_listen(int port, int timeout_ms, bool v6)
{
    return wait_in_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", port, tcp_listen_state, timeout_ms);
}

bool wait_established(int port, int timeout_ms, bool v6)
{
    return wait_in_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", port, tcp_established_state, timeout_ms);
}

bool wait_listen_pid(pid_t pid, int port, int timeout_ms, bool v6)
{
    std::string path = "/proc/" + std::to_string(pid) + (v6 ? "/net/tcp6" : "/net/tcp");
    return wait_in_table(path, port, tcp_listen_state, timeout_ms);
}

bool wait_udp(int port, int timeout_ms, bool v6)
{
    return wait_in_table(v6 ? "/proc/net/udp6" : "/proc/net/udp", port, udp_unconnected_state, timeout_ms);
}

bool wait_udp_pid(pid_t pid, int port, int timeout_ms, bool v6)
{
    std::string path = "/proc/" + std::to_string(pid) + (v6 ? "/net/udp6" : "/net/udp");
    return wait_in_table(path, port, udp_unconnected_state, timeout_ms);
}

}  // namespace zt
