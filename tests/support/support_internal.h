// What the support library's files share and the tests do not see: the
// deadline arithmetic, /proc readers, the TCP and UDP states of /proc/net
// tables, and the path of a named network namespace.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zarvel_test.h"

namespace zt::internal {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadline_after(int timeout_ms)
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

inline int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Throws std::runtime_error with what and errno's text.
[[noreturn]] inline void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads a whole file with plain reads. A /proc file of a process that has
// just ended fails with ESRCH, which iostreams would throw as an exception.
bool read_file(const std::string& path, std::string& data);

// The test process's children with their /proc state letter.
struct ChildInfo {
    pid_t pid;
    char state;
};
std::vector<ChildInfo> list_children();

// The rows of a /proc/net table's text.
std::vector<NetSocket> parse_net_table(const std::string& table);
// Sockets in state `state` on local `port` in a /proc/net table.
bool table_has(const std::string& table, int port, unsigned state);

constexpr unsigned tcp_established_state = 0x01;
constexpr unsigned tcp_listen_state = 0x0A;
constexpr unsigned udp_unconnected_state = 0x07;

inline std::string ns_path(const std::string& name) { return "/run/netns/" + name; }

}  // namespace zt::internal
