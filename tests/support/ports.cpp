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
#include <random>
#include <sstream>
#include <stdexcept>

#include "support_internal.h"

namespace zt {

using namespace internal;

namespace internal {

bool table_has(const std::string& table, int port, unsigned state)
{
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        unsigned lport = 0, st = 0;
        if (std::sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X", &lport, &st) != 2)
            continue;
        if (static_cast<int>(lport) == port && st == state) return true;
    }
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
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo - count));
        bool overlaps = false;
        for (auto [b, e] : held_blocks)
            if (base <= e && base + count >= b) overlaps = true;
        if (overlaps || !lock_range(fd, base, count, F_WRLCK)) continue;
        bool free = true;
        for (int port = base; free && port <= base + count; ++port) free = bindable(port);
        if (free) {
            held_blocks.emplace_back(base, base + count);
            return base;
        }
        lock_range(fd, base, count, F_UNLCK);
    }
    throw std::runtime_error("port_block: no free block of ports");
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
