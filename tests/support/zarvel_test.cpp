// End-to-end test support: processes, ports, /proc/net listeners,
// namespaces and fake-peer sockets (see zarvel_test.h).
#include "zarvel_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

// Runs programs under test as child processes and gives tests the tools to watch them: captured
// output, port and socket state from /proc, and network namespaces built with the ip command.
// start_program forks and exec_child prepares the child. The parent then holds a Proc, which
// try_reap turns into a finished Result exactly once. Waiting is done by polling against a
// steady-clock deadline. At load time the process makes itself a child subreaper, so cleanup after
// each test also finds orphaned grandchildren. Port blocks stay reserved until the process ends,
// through record locks on a file shared by all test processes.
extern char** environ;

namespace zt {
namespace {

using Clock = std::chrono::steady_clock;

// A negative timeout counts as zero. The polling loops look once before they compare with the
// deadline, so a zero timeout still means one attempt.
Clock::time_point deadline_after(int timeout_ms)
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Rounds down to whole milliseconds, so 0.7 ms left gives 0. It must not go below zero, because
// poll() takes a negative timeout as "wait for ever".
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Call it before anything else can change errno. Where cleanup has to come first, as after a
// failed fork, the caller saves errno and puts it back.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An unlinked read/write temp file: the capture of one output stream.
int temp_file()
{
    char path[] = "/tmp/zt-capture-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) fail("mkostemp");
    // With the name gone, the file lives only as long as some descriptor refers to it, so nothing
    // stays in /tmp even if the test process is killed.
    unlink(path);
    return fd;
}

// Uses pread with an offset of its own because the child writes through the same open file
// description. A plain read would move the shared position and so change where the child writes
// next. This also lets a capture be read repeatedly while the program still runs. A descriptor of
// -1 gives an empty string.
std::string read_whole(int fd)
{
    std::string data;
    if (fd < 0) return data;
    char chunk[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
        off += n;
    }
    return data;
}

// The environment of the child: ours with `extra` added or replaced.
std::vector<std::string> child_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : extra) {
            auto eq = x.find('=');
            // The comparison includes the '=' sign: "HOME=/x" compares five characters, so it
            // replaces "HOME=/root" but leaves "HOMEDIR=/y" alone. An extra entry without '='
            // replaces nothing, yet is still appended below.
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The child side of start_program: namespace, descriptors, signals, exec.
[[noreturn]] void exec_child(const std::string& program, char* const* argv, char* const* envp, int ns_fd,
                             std::vector<std::pair<int, int>> fds, bool die_with_parent, pid_t parent)
{
    // Done first, while ns_fd is still open; the close_range calls below would close it.
    // Descriptor 2 still belongs to the test process here, so the message goes straight to the
    // stderr capture, which start_program always puts third in fds.
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) < 0) {
        dprintf(fds[2].second, "zt: setns: %s\n", std::strerror(errno));
        _exit(127);
    }
    if (die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, and then the death signal would never
        // arrive. A changed parent pid reveals that case.
        if (getppid() != parent) _exit(127);
    }
    // Move every source out of the way first so a dup2 never clobbers a
    // source that a later entry still needs.
    for (auto& [target, source] : fds) {
        // Takes the lowest free descriptor from 1000 up, so targets are expected to be below 1000.
        // With the entries {5, 7} and {1, 5}, a direct dup2(7, 5) would destroy descriptor 5
        // before the second entry could copy it to 1.
        source = fcntl(source, F_DUPFD_CLOEXEC, 1000);
        if (source < 0) _exit(127);
    }
    std::vector<int> targets;
    for (auto [target, source] : fds) {
        // dup2 leaves close-on-exec off on the new descriptor, so the targets survive exec
        // although their sources have the flag set.
        if (dup2(source, target) < 0) _exit(127);
        targets.push_back(target);
    }
    // Closes every descriptor that is not a target, gap by gap, which needs ascending order. For
    // targets 0, 1, 2, 5 and 9 it closes 3 to 4, then 6 to 8, then 10 and up, including the copies
    // made above. A target listed twice is below next the second time and is skipped.
    std::sort(targets.begin(), targets.end());
    unsigned next = 3;
    for (int t : targets) {
        if (t < static_cast<int>(next)) continue;
        if (static_cast<unsigned>(t) > next) syscall(SYS_close_range, next, static_cast<unsigned>(t) - 1, 0u);
        next = static_cast<unsigned>(t) + 1;
    }
    syscall(SYS_close_range, next, ~0u, 0u);

    // A blocked signal mask and ignored signals are inherited through exec. Without this reset the
    // program would start with SIGPIPE ignored, as the test process has it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);

    // A name with a slash is used as a path; other names are searched for in PATH. The search uses
    // this process's own PATH, not one passed in envp.
    if (program.find('/') != std::string::npos)
        execve(program.c_str(), argv, envp);
    else
        execvpe(program.c_str(), argv, envp);
    // Reached only when exec failed. The text lands in the captured stderr and the caller sees
    // exit status 127. _exit skips the exit handlers and stdio buffers copied from the test
    // process.
    dprintf(2, "zt: exec %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
}

// Sets at most one of exited and signaled, and only the number that belongs to it.
void fill_status(Result& r, int wstatus)
{
    if (WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signaled = true;
        r.signal = WTERMSIG(wstatus);
    }
}

// Reaps p if it has ended. Returns true when p is done (also when it is no
// longer our child, e.g. reaped by reap_children).
bool try_reap(Proc& p)
{
    if (p.done) return true;
    int ws = 0;
    pid_t r = waitpid(p.pid, &ws, WNOHANG);
    if (r == p.pid) {
        fill_status(p.result, ws);
    } else if (r < 0 && errno == EINTR) {
        return false;
    } else if (r == 0) {
        return false;
    }
    // Any other waitpid error also ends up here, such as ECHILD after someone else reaped the pid.
    // Then the Proc is done, but neither exited nor signaled is set.
    p.done = true;
    // The captures are read once, now that the program has ended, and served from the result
    // afterwards. What a surviving grandchild writes later is not included.
    p.result.out = read_whole(p.out_fd);
    p.result.err = read_whole(p.err_fd);
    return true;
}

// Waits for p to end, polling; true if it ended before the deadline.
bool poll_reap(Proc& p, Clock::time_point deadline)
{
    int nap = 1;
    for (;;) {
        if (try_reap(p)) return true;
        if (Clock::now() >= deadline) return false;
        // Naps grow 1, 2, 4, 8, 10, 10 ms, so short programs are noticed quickly and long ones
        // cost little. A nap is cut to the time left, but is at least 1 ms to avoid spinning.
        sleep_ms(std::min(nap, std::max(ms_left(deadline), 1)));
        nap = std::min(nap * 2, 10);
    }
}

// Kills p if it is still our live child, then reaps it (bounded).
void kill_and_reap(Proc& p)
{
    // Must come before the kill: the pid of an unreaped child cannot be reused, whereas a reaped
    // one could by now belong to a different process.
    if (try_reap(p)) return;
    kill(p.pid, SIGKILL);
    poll_reap(p, deadline_after(10000));
}

// Reads a whole file with plain reads. A /proc file of a process that has
// just ended fails with ESRCH, which iostreams would throw as an exception.
bool read_file(const std::string& path, std::string& data)
{
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // True only when the end of the file was reached. After a failed read, data may hold
            // the part read so far.
            return n == 0;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
}

struct ChildInfo {
    pid_t pid;
    char state;
};

// Goes through /proc and keeps the processes whose parent is this one, including orphans adopted
// as subreaper. Zombies are included with state 'Z', since they still have to be reaped. A process
// that ends during the scan is skipped.
std::vector<ChildInfo> list_children()
{
    std::vector<ChildInfo> found;
    pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not a pure number, such as "self" or "net".
        if (*end || pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        std::string stat;
        if (!read_file(path, stat)) continue;
        // The command name stands in parentheses and may itself contain spaces or ')'. Searching
        // from the end makes "42 (a) b) S 7" parse as state S and parent 7.
        auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == self) found.push_back({static_cast<pid_t>(pid), state});
    }
    closedir(d);
    return found;
}

// Sockets in state `state` on local `port` in a /proc/net table.
bool table_has(const std::string& table, int port, unsigned state)
{
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        unsigned lport = 0, st = 0;
        // For a row starting "0: 0100007F:1F90 00000000:0000 0A", lport becomes 0x1F90 = 8080 and
        // st becomes 0x0A. Starred conversions are not counted, so a good row yields 2. The
        // address may have any number of hex digits, so the IPv6 tables parse too. The local
        // address itself is not compared.
        if (std::sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X", &lport, &st) != 2)
            continue;
        if (static_cast<int>(lport) == port && st == state) return true;
    }
    return false;
}


// These are the kernel's socket state numbers as printed in the st column. UDP borrows the TCP
// ones: an unconnected UDP socket shows 07, a connected one 01.
constexpr unsigned tcp_established_state = 0x01;
constexpr unsigned tcp_listen_state = 0x0A;
constexpr unsigned udp_unconnected_state = 0x07;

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

// Reads a /proc/thread-self/net file from inside namespace `name` (a helper
// thread enters the namespace; the rest of the process stays outside).
bool read_in_netns(const std::string& name, const std::string& file, std::string& data)
{
    int ns_fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return false;
    bool ok = false;
    std::thread reader([&] {
        // thread-self is needed because /proc/self would show the network of the main thread,
        // which has not entered the namespace.
        if (setns(ns_fd, CLONE_NEWNET) == 0) ok = read_file("/proc/thread-self/net/" + file, data);
    });
    // ok and data are written by the helper thread, so they may be used only after this join.
    reader.join();
    close(ns_fd);
    return ok;
}

// The counterpart of wait_in_table for a named namespace, with a fresh helper thread for each
// look. Returns false at once, without using up the timeout, when the namespace cannot be entered
// or the table cannot be read.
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

// Can this port be bound right now (bind and close, never connect)?
bool bindable(int port)
{
    // The port has to be free for TCP and UDP, on the IPv4 and the IPv6 wildcard address.
    // SO_REUSEADDR is left off on purpose of strictness: a port with old connections in TIME_WAIT
    // counts as taken.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int s4 = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s4 < 0) return false;
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
        // Closed before the IPv6 attempt, because an IPv6 wildcard bind normally covers IPv4 too
        // and would collide with this very socket.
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
    // Picks the larger usable side of the ephemeral range. With 32768 to 60999, below is 12768 and
    // above is -1000, giving [20000, 32768). With 1024 to 30000, below is negative and above is
    // 29999, giving [30001, 60000).
    if (elo > 0 && ehi >= elo) {
        int below = std::min(elo, hi) - lo;
        int above = hi - std::max(ehi + 1, lo);
        if (below >= 2000 && below >= above) return {lo, std::min(elo, hi)};
        if (above >= 2000) return {std::max(ehi + 1, lo), hi};
    }
    // Used when the setting is unreadable or neither side has 2000 ports. Every returned range is
    // thus at least 2000 wide, more than the largest block port_block accepts.
    return {lo, hi};
}

// Needed beside the lock file because record locks conflict only between processes, never within
// one. Entries are not removed, so a block stays reserved for the life of the process.
std::vector<std::pair<int, int>> held_blocks;  // [base, base+count] of this process

// Opened once and kept open: closing any descriptor of this file would drop all record locks the
// process has on it. The umask is cleared for the open so that test processes of other users can
// open the file for writing as well.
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

// Byte n of the file stands for port n; the bytes need not exist. Base 30000 with count 3 locks
// bytes 30000 to 30003, which is count + 1 ports. It does not wait: false means another process
// holds part of the range. The kernel releases the locks when the process ends.
bool lock_range(int fd, int base, int count, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = base;
    fl.l_len = count + 1;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

std::string ns_path(const std::string& name) { return "/run/netns/" + name; }

// A namespace is identified by the device and inode of its file, which are the same through /proc
// and through /run/netns. False if the process has gone.
bool same_netns(pid_t pid, const struct stat& ns)
{
    struct stat st {};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    return stat(path, &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev;
}

// A command that was killed, for instance after its timeout, has exited unset and so throws as
// well.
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
        // The trailing %c rejects longer names: "zt-12-3" converts two items, "zt-12-3x" three.
        if (std::sscanf(e->d_name, "zt-%d-%d%c", &pid, &n, &tail) != 2 || pid <= 0) continue;
        // Signal 0 only tests whether the process exists. EPERM means it is alive under another
        // user, so only ESRCH marks the namespace as stale.
        if (kill(pid, 0) < 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : stale) run_cmd({"ip", "netns", "del", name}, 10000);
}

int netns_counter = 0;
int link_counter = 0;

// Makes a TCP socket on the loopback address, either listening or connected. The caller owns the
// descriptor. On failure it returns -1 with errno from the call that failed.
int socket_at(int family, int port, bool do_listen)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    int rc;
    if (do_listen) {
        int one = 1;
        // Allows listening on a port that still has connections in TIME_WAIT from an earlier test.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
        if (rc == 0) rc = listen(fd, 16);
    } else {
        do rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        while (rc < 0 && errno == EINTR);
    }
    if (rc < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Ends every child after each test, so a failing test leaves nothing behind.
struct ReapListener : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reap_children(); }
    // Catches children started outside a single test, such as in suite setup.
    void OnTestProgramEnd(const ::testing::UnitTest&) override { reap_children(); }
};

// The test process is a child subreaper (orphaned grandchildren, such as a
// daemonised server, come back to it), ignores SIGPIPE (fake peers write to
// sockets that close; children get the default back) and reaps after tests.
const bool process_setup = [] {
    // Runs during static initialisation, before main. The listener list takes ownership of the
    // ReapListener.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReapListener);
    return true;
}();

}  // namespace

// Lets a failed assertion show the whole outcome. A program that overran its time typically prints
// "timed out; killed by signal 9".
std::ostream& operator<<(std::ostream& os, const Result& r)
{
    if (r.timed_out) os << "timed out; ";
    if (r.exited) os << "exit status " << r.status;
    else if (r.signaled) os << "killed by signal " << r.signal;
    else os << "no status";
    return os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n---";
}

// The source is left with no pid, no descriptors and done set, so its destructor neither kills nor
// closes what now belongs to the new object.
Proc::Proc(Proc&& o) noexcept
    : pid(o.pid), out_fd(o.out_fd), err_fd(o.err_fd), done(o.done), result(std::move(o.result))
{
    o.pid = -1;
    o.out_fd = o.err_fd = -1;
    o.done = true;
}

Proc& Proc::operator=(Proc&& o) noexcept
{
    if (this != &o) {
        // Destroying first kills and reaps the process this object held and closes its captures.
        // Rebuilding in place relies on the move constructor not throwing.
        this->~Proc();
        new (this) Proc(std::move(o));
    }
    return *this;
}

Proc::~Proc()
{
    // A Proc that goes out of scope takes its program with it. This comes before the closes
    // because reaping reads the captures through these descriptors.
    if (pid > 0 && !done) kill_and_reap(*this);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
}

// Sets up stdin, the capture files and the namespace, then forks. Standard input comes from the
// first one given of stdin_fd, stdin_path and stdin_data, or else from /dev/null. Setup errors
// throw here, while a program that cannot be executed shows up later as exit status 127 with a
// message in err.
Proc start_program(const std::string& program, std::vector<std::string> args, StartOptions opts)
{
    (void)process_setup;
    Proc p;
    int in_fd;
    bool close_in = true;
    if (opts.stdin_fd >= 0) {
        in_fd = opts.stdin_fd;
        // The caller's descriptor stays the caller's; only those opened here are closed after the
        // fork.
        close_in = false;
    } else if (!opts.stdin_path.empty()) {
        in_fd = open(opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) fail("open " + opts.stdin_path);
    } else if (!opts.stdin_data.empty()) {
        in_fd = temp_file();
        if (!write_all(in_fd, opts.stdin_data)) fail("write stdin data");
        // The child inherits the file position, which the write left at the end. Without the
        // rewind it would read nothing. Using a file rather than a pipe means that large input
        // needs no one to feed it.
        lseek(in_fd, 0, SEEK_SET);
    } else {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) fail("open /dev/null");
    }
    int out_target;
    if (!opts.stdout_path.empty()) {
        out_target = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_target < 0) fail("open " + opts.stdout_path);
    } else {
        p.out_fd = temp_file();
        out_target = p.out_fd;
    }
    p.err_fd = temp_file();
    int ns_fd = -1;
    if (!opts.netns.empty()) {
        ns_fd = open(ns_path(opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) fail("open " + ns_path(opts.netns));
    }

    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside argv_s, so that vector must be complete by now and
    // outlive the fork. The same goes for env_s.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_env(opts.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The order matters: exec_child expects the stderr entry at index 2. Caller entries follow and
    // are applied in turn, so one that names target 0, 1 or 2 overrides the default.
    std::vector<std::pair<int, int>> fds = {{0, in_fd}, {1, out_target}, {2, p.err_fd}};
    fds.insert(fds.end(), opts.fds.begin(), opts.fds.end());
    // A child that would outlive a killed test process dies with it; only
    // for the main thread, since the signal follows the forking thread.
    pid_t parent = getpid();
    bool main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == parent;

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) exec_child(program, argv.data(), envp.data(), ns_fd, fds, main_thread, parent);
    int saved = errno;
    if (close_in) close(in_fd);
    if (out_target != p.out_fd) close(out_target);
    if (ns_fd >= 0) close(ns_fd);
    if (pid < 0) {
        errno = saved;
        fail("fork");
    }
    p.pid = pid;
    return p;
}

Proc start_cmd(std::vector<std::string> argv, StartOptions opts)
{
    if (argv.empty()) throw std::runtime_error("start_cmd: empty argv");
    std::string program = argv.front();
    argv.erase(argv.begin());
    return start_program(program, std::move(argv), std::move(opts));
}

// Kills the program if the time runs out. timed_out can still appear with a normal exit status,
// when the program ended just before the kill. The result stays in p, so a second call returns it
// immediately.
Result wait(Proc& p, int timeout_ms)
{
    if (!poll_reap(p, deadline_after(timeout_ms))) {
        kill_and_reap(p);
        p.result.timed_out = true;
    }
    return p.result;
}

// Sends sig only if the program is still running, and falls back to SIGKILL when it does not end
// in time; timed_out then records that.
Result stop(Proc& p, int sig, int timeout_ms)
{
    if (!try_reap(p)) {
        kill(p.pid, sig);
        if (!poll_reap(p, deadline_after(timeout_ms))) {
            kill_and_reap(p);
            p.result.timed_out = true;
        }
    }
    return p.result;
}

bool running(Proc& p)
{
    if (p.done) return false;
    // Peek without reaping: the status stays for wait().
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return false;
    // With WNOHANG and nothing to report, si_pid stays 0, meaning still running. A pid that is no
    // longer our child made waitid fail above and counts as not running.
    return info.si_pid == 0;
}

std::string peek_out(const Proc& p) { return p.done ? p.result.out : read_whole(p.out_fd); }
std::string peek_err(const Proc& p) { return p.done ? p.result.err : read_whole(p.err_fd); }

bool wait_output(Proc& p, std::string_view needle, int timeout_ms, bool from_err)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // Checked before the output is read. The other way round, text written between the read
        // and the program's end would be missed.
        bool ended = !running(p);
        std::string text = from_err ? peek_err(p) : peek_out(p);
        if (text.find(needle) != std::string::npos) return true;
        if (ended || Clock::now() >= deadline) return false;
        sleep_ms(5);
    }
}

Result run_cmd(std::vector<std::string> argv, int timeout_ms, StartOptions opts)
{
    Proc p = start_cmd(std::move(argv), std::move(opts));
    return wait(p, timeout_ms);
}

std::vector<pid_t> children()
{
    std::vector<pid_t> live;
    for (auto c : list_children())
        if (c.state != 'Z') live.push_back(c.pid);
    return live;
}

// Lists children created by the main thread of pid. An unreadable file, as when pid has gone,
// gives an empty list, so no_children_within then reports true.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    std::string list;
    if (!read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children", list)) return kids;
    std::istringstream in(list);
    pid_t k;
    while (in >> k) kids.push_back(k);
    return kids;
}

bool no_children_within(pid_t pid, int timeout_ms)
{
    Clock::time_point deadline = deadline_after(timeout_ms);
    for (;;) {
        if (children_of(pid).empty()) return true;
        if (ms_left(deadline) <= 0) return false;
        sleep_ms(20);
    }
}

// Repeats because killing a child hands its own children up to this process, where the next round
// finds them. A Proc whose process is reaped here later becomes done without any status.
void reap_children()
{
    for (int round = 0; round < 50; ++round) {
        auto kids = list_children();
        if (kids.empty()) break;
        for (auto c : kids)
            if (c.state != 'Z') kill(c.pid, SIGKILL);
        // One deadline covers the whole round, so a child that cannot be ended delays it by about
        // 5 seconds in total, not 5 seconds each.
        auto deadline = deadline_after(5000);
        for (auto c : kids) {
            while (waitpid(c.pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) sleep_ms(1);
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Returns base with the ports base to base + count reserved, so count 0 reserves one port. Throws
// if no free block turns up in 500 random tries.
int port_block(int count)
{
    if (count < 0 || count > 1000) throw std::invalid_argument("port_block: bad count");
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    auto [lo, hi] = port_range();
    int fd = ports_lock_fd();
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Keeps the block's last port below hi. For [20000, 32768) and count 10 the largest base
        // is 32757, whose last port is 32767.
        int base = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo - count));
        bool overlaps = false;
        for (auto [b, e] : held_blocks)
            if (base <= e && base + count >= b) overlaps = true;
        // The overlap test must come first. Locking over a block of our own would succeed, and the
        // unlock below would then give that block away to other processes.
        if (overlaps || !lock_range(fd, base, count, F_WRLCK)) continue;
        bool free = true;
        // The lock keeps out other test processes; binding detects ports in use by unrelated
        // programs.
        for (int port = base; free && port <= base + count; ++port) free = bindable(port);
        if (free) {
            held_blocks.emplace_back(base, base + count);
            return base;
        }
        lock_range(fd, base, count, F_UNLCK);
    }
    throw std::runtime_error("port_block: no free block of ports");
}

// An IPv6 socket is listed only in the tcp6 table, even if it accepts IPv4 connections as well, so
// v6 must match the socket's family.
bool wait_listen(int port, int timeout_ms, bool v6)
{
    return wait_in_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", port, tcp_listen_state, timeout_ms);
}

// Matches the local port only, so it sees the end of the connection that owns this port, not the
// peer connected to it.
bool wait_established(int port, int timeout_ms, bool v6)
{
    return wait_in_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", port, tcp_established_state, timeout_ms);
}

// /proc/<pid>/net shows the tables of that process's namespace, so this also works for programs in
// a Netns. It returns false at once if the process has gone.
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

Netns::Netns()
{
    static bool cleaned = false;
    if (!cleaned) {
        // Old namespaces are cleared once per process, when the first Netns is made.
        cleaned = true;
        remove_stale_netns();
    }
    std::string candidate = "zt-" + std::to_string(getpid()) + "-" + std::to_string(netns_counter++);
    check_ok(run_cmd({"ip", "netns", "add", candidate}, 10000), "ip netns add " + candidate);
    name = candidate;
    check_ok(run_cmd({"ip", "-n", name, "link", "set", "lo", "up"}, 10000), "ip link set lo up");
}

Netns::~Netns()
{
    if (name.empty()) return;
    struct stat ns {};
    // The stat result identifies the namespace for same_netns. Processes inside would keep it
    // alive after its name is deleted, so they are ended first.
    if (stat(ns_path(name).c_str(), &ns) == 0) {
        // Our processes inside it first; a killed launcher (inetd) hands its
        // children up to us, so repeat a few rounds.
        for (int round = 0; round < 20; ++round) {
            std::vector<pid_t> inside;
            for (auto c : list_children())
                if (c.state != 'Z' && same_netns(c.pid, ns)) inside.push_back(c.pid);
            if (inside.empty()) break;
            for (pid_t pid : inside) kill(pid, SIGKILL);
            auto deadline = deadline_after(5000);
            for (pid_t pid : inside)
                while (waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) sleep_ms(1);
        }
    }
    run_cmd({"ip", "netns", "del", name}, 10000);
}

Proc Netns::exec(std::vector<std::string> argv, StartOptions opts) const
{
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
    std::thread maker([&] {
        int ns_fd = open(ns_path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) return;
        // A socket belongs for good to the namespace it was created in, so the caller can use it
        // from any thread. The caller owns it, or gets -1 on failure.
        if (setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        close(ns_fd);
    });
    maker.join();
    return fd;
}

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
        char text[INET6_ADDRSTRLEN], in[64];
        in6_addr a{};
        std::snprintf(in, sizeof in, "fd00:0:0:%x::%d", k, host);
        inet_pton(AF_INET6, in, &a);
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return std::string(text);
    };
    l.ip6_a = canonical6(1);
    l.ip6_b = canonical6(2);

    check_ok(a.run({"ip", "link", "add", l.dev_a, "type", "veth", "peer", "name", l.dev_b, "netns", b.name}),
             "ip link add veth");
    for (auto [ns, dev, ip4, ip6] : {std::tuple{&a, l.dev_a, l.ip4_a, l.ip6_a}, std::tuple{&b, l.dev_b, l.ip4_b, l.ip6_b}}) {
        check_ok(ns->run({"ip", "addr", "add", ip4 + "/24", "dev", dev}), "ip addr add " + ip4);
        // nodad skips duplicate address detection, so the address is usable at once instead of
        // staying tentative for a while.
        check_ok(ns->run({"ip", "addr", "add", ip6 + "/64", "dev", dev, "nodad"}), "ip addr add " + ip6);
        std::vector<std::string> up = {"ip", "link", "set", dev};
        // A value of 0 or less keeps the device's default MTU.
        if (mtu > 0) {
            up.push_back("mtu");
            up.push_back(std::to_string(mtu));
        }
        up.push_back("up");
        check_ok(ns->run(up), "ip link set " + dev + " up");
    }
    return l;
}

int tcp_listen(int port, bool v6) { return socket_at(v6 ? AF_INET6 : AF_INET, port, true); }

int tcp_connect(int port, bool v6) { return socket_at(v6 ? AF_INET6 : AF_INET, port, false); }

int accept_timeout(int listen_fd, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        pollfd pfd{listen_fd, POLLIN, 0};
        // The time left is worked out anew each round, so interruptions do not extend the timeout.
        // Even at zero, poll still reports a connection that is already waiting.
        int n = poll(&pfd, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Reads byte by byte so that nothing after the newline is taken from the descriptor; the next read
// gets it. The newline is kept in line. On false, line holds whatever arrived before the timeout,
// end or error.
bool read_line(int fd, std::string& line, int timeout_ms)
{
    line.clear();
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        line.push_back(c);
        if (c == '\n') return true;
    }
}

// Returns what arrived until end of stream, error or timeout, without telling which of them it
// was.
std::string read_all(int fd, int timeout_ms)
{
    std::string data;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return data;
        char chunk[4096];
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return data;
        data.append(chunk, static_cast<size_t>(r));
    }
}

// Goes on after partial writes; empty data succeeds at once. As the test process ignores SIGPIPE,
// a closed peer gives false instead of ending it. Part of the data may have been written by then.
bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace zt
