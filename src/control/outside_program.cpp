// Outside programs run instead of a transfer: the executable search, the
// forked child and the waits around it, and the client's relay of what the
// server's program writes onto the control connection.
// Writes run_config.pid, wait_pid, pidstat, linebuf, intr (through sigint).
#include "control/outside_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "control/line_reader.h"
#include "report/timers.h"

namespace {

// Folders tried, in this order, when the search path has no such program.
// There is deliberately no "./": a server must not run whatever program of
// that name sits in its working directory.
constexpr const char* search_folders[] = {"/usr/local/sbin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/",
                                          "/usr/etc/"};

// The end marker of a run that failed on the server. A client reading only
// the first four characters ends its relay at it as at the plain "DONE".
constexpr char done_failed[] = "DONE failed\n";
constexpr size_t done_failed_len = sizeof done_failed - 1;

// The program gets no listening socket and no other connection: every
// descriptor above 2 closes on exec.
void close_others_on_exec()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// True when the client sent something or closed its end.
bool client_gone()
{
    pollfd p = {};
    p.fd = run_config.fd[0];
    p.events = POLLIN | POLLPRI;
    return poll(&p, 1, 0) > 0;
}

// Waits until the child has ended (or there is no child left).
void wait_child(const ProgramWait& how)
{
    RunConfig& c = run_config;
    bool interrupted = false;
    if (how.watch_client) watch_outside_program();
    for (;;) {
        c.wait_pid = wait(&c.pidstat);
        if (c.wait_pid == c.pid) break;
        if (c.wait_pid >= 0) continue;
        if (errno == ECHILD) break;
        if (errno != EINTR) err("wait failed");
        if (!how.watch_client || interrupted) continue;
        if (client_gone()) {
            // The first SIGINT ends the run's transfer, the second the run.
            kill(c.pid, SIGINT);
            sleep(1);
            kill(c.pid, SIGINT);
            interrupted = true;
        } else {
            watch_outside_program();
        }
    }
    // A pending alarm would reach the next client of this process.
    if (how.watch_client) stop_alarm_timer();
}

// Writes what the program sends through the pipe to standard output, line
// by line (a line longer than linebuf comes in pieces), until end of file.
void copy_program_lines(int from)
{
    RunConfig& c = run_config;
    size_t len = 0;
    for (;;) {
        ssize_t n = read(from, c.linebuf + len, sizeof c.linebuf - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = 0; i < len; ++i) {
            if (c.linebuf[i] != '\n') continue;
            fwrite(c.linebuf + start, 1, i + 1 - start, stdout);
            start = i + 1;
        }
        if (start == 0 && len == sizeof c.linebuf - 1) {
            c.linebuf[len++] = '\n';
            fwrite(c.linebuf, 1, len, stdout);
            start = len;
        }
        memmove(c.linebuf, c.linebuf + start, len - start);
        len -= start;
    }
    if (len > 0) {
        c.linebuf[len++] = '\n';
        fwrite(c.linebuf, 1, len, stdout);
    }
    fflush(stdout);
}

}  // namespace

void exec_program(char* const* argv)
{
    const char* name = argv[0];
    fflush(stderr);
    dup2(1, 2);
    close_others_on_exec();
    execvp(name, argv);
    for (const char* folder : search_folders) {
        if (errno != ENOENT) break;
        std::string path = std::string(folder) + name;
        execv(path.c_str(), argv);
    }
    perror("execvp failed");
    fprintf(stderr, "failed to execute %s\n", name);
    fflush(stdout);
    fflush(stderr);
}

void run_program(char* const* argv, const ProgramWait& how)
{
    RunConfig& c = run_config;
    fflush(stdout);
    fflush(stderr);
    int out[2] = {-1, -1};
    if (how.json_lines && pipe(out) < 0) err("pipe");
    c.pid = fork();
    if (c.pid < 0) err("can't fork");
    if (c.pid == 0) {
        if (how.default_sigint) signal(SIGINT, SIG_DFL);
        if (how.json_lines) {
            // The program (and this child's own failure text) writes plain
            // lines into the pipe; the parent turns them into objects.
            c.format &= ~FMT_JSON;
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
        }
        exec_program(argv);
        if (how.end_client_on_failure) exit(1);
        _exit(1);
    }
    if (how.json_lines) {
        close(out[1]);
        copy_program_lines(out[0]);
        close(out[0]);
    }
    wait_child(how);
}

bool program_failed()
{
    const RunConfig& c = run_config;
    if (c.wait_pid != c.pid) return false;
    // A program ended by SIGINT was interrupted (by the user, or by a
    // server whose client left), not failed.
    if (WIFSIGNALED(c.pidstat)) return WTERMSIG(c.pidstat) != SIGINT;
    return !WIFEXITED(c.pidstat) || WEXITSTATUS(c.pidstat) != 0;
}

void end_run(bool failed)
{
    fputs(failed ? done_failed : "DONE\n", stdout);
    fflush(stdout);
}

void relay_lines(bool with_ident, bool failed)
{
    RunConfig& c = run_config;
    fflush(stdout);
    fflush(stderr);
    c.pid = fork();
    if (c.pid < 0) err("can't fork");
    if (c.pid > 0) {
        signal(SIGINT, SIG_IGN);
        wait_child(ProgramWait{});
        bool relay_failed = c.wait_pid == c.pid && WIFEXITED(c.pidstat) && WEXITSTATUS(c.pidstat) != 0;
        exit(failed || relay_failed ? 1 : 0);
    }
    json_server_lines(true);
    while (!c.intr) {
        int n = ctl_read_line(c.linebuf, sizeof c.linebuf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (std::strncmp(c.linebuf, "DONE", 4) == 0) {
            if (std::strncmp(c.linebuf, done_failed, done_failed_len) == 0) exit(1);
            break;
        }
        if (with_ident && std::strcmp(c.linebuf, "\n") != 0) print_ident_label(stdout);
        fwrite(c.linebuf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
    }
    exit(0);
}
