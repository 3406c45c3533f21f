// Processes: start a program with its output captured, wait and stop it
// with deadlines, list and reap the children of the test process (a child
// subreaper, so daemonised servers come back to it).
#include "zarvel_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support_internal.h"

// child_env starts from this list when it builds the environment of a new program.
extern char** environ;

namespace zt {

using namespace internal;

namespace internal {

// Reads until read() returns 0 instead of asking for the size, because /proc files report a size
// of 0. After a read error it returns false, and data keeps what came before.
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
            return n == 0;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
}

// Finds direct children by comparing the parent pid of every process in /proc with ours. Zombies
// are listed too, with state 'Z', so callers must sort them out themselves.
std::vector<ChildInfo> list_children()
{
    std::vector<ChildInfo> found;
    pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are numbers to the last character, which drops entries such as
        // "self" and "net".
        if (*end || pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        std::string stat;
        // A process may end between readdir and this read; it is simply skipped.
        if (!read_file(path, stat)) continue;
        // The program name stands in parentheses and may itself hold spaces or ')', so the fields
        // are read after the last one: "12 (a) b) S 7" gives state S and parent 7.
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

}  // namespace internal

std::string read_file(const std::string& path)
{
    std::string data;
    // The outcome is dropped, so a file that can't be opened reads as an empty string.
    internal::read_file(path, data);
    return data;
}

namespace {

// An unlinked read/write temp file: the capture of one output stream.
int temp_file()
{
    char path[] = "/tmp/zt-capture-XXXXXX";
    // mkostemp writes the chosen name into path, which is why path is an array and not a pointer
    // to a literal. After the unlink the file lives as long as a descriptor to it is open.
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) fail("mkostemp");
    unlink(path);
    return fd;
}

std::string read_whole(int fd)
{
    std::string data;
    if (fd < 0) return data;
    char chunk[65536];
    off_t off = 0;
    for (;;) {
        // The child writes through the same open file, so both share one file position. pread
        // leaves it alone; a plain read with a seek would make a running child write in the wrong
        // place.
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
            // Compared up to and including the '=', so "AB=1" replaces "AB=2" but not "ABC=2". An
            // extra entry without '=' replaces nothing and is only appended.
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
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) < 0) {
        // Descriptor 2 is not in place yet, so the message goes to the capture file directly. This
        // relies on entry 2 of fds being the one for stderr, as start_program builds it.
        dprintf(fds[2].second, "zt: setns: %s\n", std::strerror(errno));
        _exit(127);
    }
    if (die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl, its death signal would never come. The parent pid
        // has then changed, and the child ends here.
        if (getppid() != parent) _exit(127);
    }
    // Move every source out of the way first so a dup2 never clobbers a
    // source that a later entry still needs.
    for (auto& [target, source] : fds) {
        // Takes the lowest free descriptor from 1000 up. With {3, 7} and {4, 3}, a direct dup2(7,
        // 3) would overwrite the 3 that target 4 still needs.
        source = fcntl(source, F_DUPFD_CLOEXEC, 1000);
        if (source < 0) _exit(127);
    }
    std::vector<int> targets;
    for (auto [target, source] : fds) {
        // dup2 clears close-on-exec on the target, so the targets stay open in the new program.
        if (dup2(source, target) < 0) _exit(127);
        targets.push_back(target);
    }
    std::sort(targets.begin(), targets.end());
    unsigned next = 3;
    for (int t : targets) {
        if (t < static_cast<int>(next)) continue;
        // Closes the gap below each target. With targets 0, 1, 2 and 5 this closes 3 to 4, and the
        // call after the loop closes everything from 6 up, including ns_fd and the copies at 1000.
        if (static_cast<unsigned>(t) > next) syscall(SYS_close_range, next, static_cast<unsigned>(t) - 1, 0u);
        next = static_cast<unsigned>(t) + 1;
    }
    syscall(SYS_close_range, next, ~0u, 0u);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Blocked and ignored signals survive an exec, so the SIGPIPE ignored by the test process
    // would otherwise be ignored in the program too. The call just fails for signals that can't be
    // changed, such as SIGKILL.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);

    if (program.find('/') != std::string::npos)
        execve(program.c_str(), argv, envp);
    else
        execvpe(program.c_str(), argv, envp);
    // Reached only when exec failed. Descriptor 2 is the capture by now, so the text shows up in
    // Result::err. _exit leaves out the exit handlers and stdio buffers copied from the test
    // process.
    dprintf(2, "zt: exec %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
}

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
    // Also reached when waitpid fails for another reason than EINTR, as with a child reaped
    // elsewhere. The result then has neither exited nor signaled set.
    p.done = true;
    // Read once, when the end is noticed; peek_out and peek_err return these copies from then on.
    p.result.out = read_whole(p.out_fd);
    p.result.err = read_whole(p.err_fd);
    return true;
}

// Waits for p to end, polling; true if it ended before the deadline.
bool poll_reap(Proc& p, Clock::time_point deadline)
{
    // Naps of 1, 2, 4, 8 and then 10 ms, cut to the time left but at least 1 ms: a short program
    // is noticed quickly, a long one costs little.
    int nap = 1;
    for (;;) {
        if (try_reap(p)) return true;
        if (Clock::now() >= deadline) return false;
        sleep_ms(std::min(nap, std::max(ms_left(deadline), 1)));
        nap = std::min(nap * 2, 10);
    }
}

// Kills p if it is still our live child, then reaps it (bounded).
void kill_and_reap(Proc& p)
{
    // Reaping comes before the kill: once a child is reaped its pid may go to another process,
    // while an unreaped child still holds it.
    if (try_reap(p)) return;
    kill(p.pid, SIGKILL);
    poll_reap(p, deadline_after(10000));
}

// Ends every child after each test, so a failing test leaves nothing behind.
struct ReapListener : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reap_children(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { reap_children(); }
};

// The test process is a child subreaper (orphaned grandchildren, such as a
// daemonised server, come back to it), ignores SIGPIPE (fake peers write to
// sockets that close; children get the default back) and reaps after tests.
const bool process_setup = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReapListener);
    return true;
}();

}  // namespace

std::ostream& operator<<(std::ostream& os, const Result& r)
{
    // Printed beside the status, not instead of it: a program killed after its deadline reads
    // "timed out; killed by signal 9".
    if (r.timed_out) os << "timed out; ";
    if (r.exited) os << "exit status " << r.status;
    else if (r.signaled) os << "killed by signal " << r.signal;
    else os << "no status";
    return os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n---";
}

Proc::Proc(Proc&& o) noexcept
    : pid(o.pid), out_fd(o.out_fd), err_fd(o.err_fd), done(o.done), result(std::move(o.result))
{
    // Leaves the source with nothing to kill or close, so its destructor does nothing.
    o.pid = -1;
    o.out_fd = o.err_fd = -1;
    o.done = true;
}

Proc& Proc::operator=(Proc&& o) noexcept
{
    if (this != &o) {
        // Ends a program that this object still runs and closes its descriptors before taking over
        // the other one. Without the self check, the object would destroy what it is about to move
        // from.
        this->~Proc();
        new (this) Proc(std::move(o));
    }
    return *this;
}

Proc::~Proc()
{
    // A Proc that goes out of scope takes its running program with it. The pid test covers an
    // object that was moved from.
    if (pid > 0 && !done) kill_and_reap(*this);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
}

Proc start_program(const std::string& program, std::vector<std::string> args, StartOptions opts)
{
    (void)process_setup;
    Proc p;
    int in_fd;
    bool close_in = true;
    // The first input given wins: stdin_fd, then stdin_path, then stdin_data, else /dev/null. Only
    // the caller's own stdin_fd stays open after the fork.
    if (opts.stdin_fd >= 0) {
        in_fd = opts.stdin_fd;
        close_in = false;
    } else if (!opts.stdin_path.empty()) {
        in_fd = open(opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) fail("open " + opts.stdin_path);
    } else if (!opts.stdin_data.empty()) {
        // A file takes data of any length at once, where a pipe would fill up and need feeding
        // while the program runs.
        in_fd = temp_file();
        if (!write_all(in_fd, opts.stdin_data)) fail("write stdin data");
        // The child shares this file position and would otherwise start at the end and read
        // nothing.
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
    // These pointers lead into the strings of argv_s, so argv_s must not grow or change after
    // this. The same holds for env_s and envp.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_env(opts.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The first three entries keep this order because exec_child writes an early error to entry 2.
    // Each pair is the descriptor in the child, then its source here.
    std::vector<std::pair<int, int>> fds = {{0, in_fd}, {1, out_target}, {2, p.err_fd}};
    fds.insert(fds.end(), opts.fds.begin(), opts.fds.end());
    // A child that would outlive a killed test process dies with it; only
    // for the main thread, since the signal follows the forking thread.
    pid_t parent = getpid();
    bool main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == parent;

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) exec_child(program, argv.data(), envp.data(), ns_fd, fds, main_thread, parent);
    // The closes below may change errno, so it is kept for the report of a failed fork.
    int saved = errno;
    if (close_in) close(in_fd);
    // The capture file stays open, since the output is read back through it later.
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

Result wait(Proc& p, int timeout_ms)
{
    if (!poll_reap(p, deadline_after(timeout_ms))) {
        // After the kill the result still carries the output written up to then.
        kill_and_reap(p);
        p.result.timed_out = true;
    }
    return p.result;
}

Result stop(Proc& p, int sig, int timeout_ms)
{
    // A program that has already ended gets no signal and keeps its own exit status. timed_out is
    // set only when sig did not end it in time and SIGKILL had to.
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
    // waitid succeeds with si_pid 0 when the child has not ended yet.
    return info.si_pid == 0;
}

std::string peek_out(const Proc& p) { return p.done ? p.result.out : read_whole(p.out_fd); }
std::string peek_err(const Proc& p) { return p.done ? p.result.err : read_whole(p.err_fd); }

bool wait_output(Proc& p, std::string_view needle, int timeout_ms, bool from_err)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // Asked before the text is read: a program that writes its last line and exits between the
        // two steps is still found. The other way round, that line could be missed.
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

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    std::string list;
    // The kernel keeps this list per thread, and this is the one of the main thread. A process
    // that is gone gives an empty list.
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
        // Also true when pid itself has ended, since children_of then finds nothing.
        if (children_of(pid).empty()) return true;
        if (ms_left(deadline) <= 0) return false;
        sleep_ms(20);
    }
}

void reap_children()
{
    // Killing a child can hand its own children up to this process, so the list is read afresh
    // each round until it is empty.
    for (int round = 0; round < 50; ++round) {
        auto kids = list_children();
        if (kids.empty()) break;
        for (auto c : kids)
            if (c.state != 'Z') kill(c.pid, SIGKILL);
        auto deadline = deadline_after(5000);
        for (auto c : kids) {
            while (waitpid(c.pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) sleep_ms(1);
        }
    }
    // Collects children that ended since the last round. 0 (some still run) and -1 (none left)
    // both end the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace zt
