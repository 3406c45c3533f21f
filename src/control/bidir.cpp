// Both directions at once (--bidir): the supervising process forks a
// transmitting and a receiving client before any connection, holds their
// transfers until both have their streams, relays their standard output
// and standard error line by line with a label (one write per line, so the
// two never mix within a line), forwards SIGINT, SIGTERM and SIGHUP to
// them, and ends one when the other fails.
// Writes trans, port and bidir_sync (in each child).
#include "control/bidir.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/json_line.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "config/timestamps.h"
#include "config/write_whole.h"
#include "report/clocks.h"

namespace {

// Once one direction is set up, the other has this long to follow; a child
// asked to end has this long before it is killed.
constexpr double start_wait = 10.0;
constexpr double stop_grace = 5.0;
// A worker of an ended child may hold its pipes a little longer.
constexpr double drain_wait = 2.0;

constexpr char ready_byte = 'R';
constexpr char go_byte = 'G';

// A pipe from a child and the part of a line read from it.
struct Feed {
    int fd = -1;     // read end, -1 once at its end
    int out = 1;     // the supervisor's descriptor its lines go to
    size_t len = 0;
    char text[8192];
};

struct Child {
    bool transmitting = true;
    pid_t pid = -1;
    int sync = -1;             // the supervisor's end of the start barrier
    Feed feeds[2];             // standard output, standard error
    bool ready = false;        // it is ready to start
    bool ended = false;
    int status = 0;            // wait status once ended
    bool began = false;        // it was let start its transfer
    bool asked = false;        // the supervisor asked it to end
};

// Process state of the supervisor alone (the children are past it once
// they return from bidir_split), so it stays out of the record.
Child kids[2];
// The children's pids for the forwarding handler; 0 once reaped.
volatile std::sig_atomic_t kid_pids[2] = {0, 0};

// A signal sent to the supervisor (kill: SI_USER) is passed on; one the
// terminal sent to its foreground process group (SI_KERNEL) has reached
// the children already, and twice would end them without their results.
void forward_signal(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_code == SI_KERNEL) return;
    int saved = errno;
    for (int k = 0; k < 2; ++k)
        if (kid_pids[k] > 0) kill(kid_pids[k], sig);
    errno = saved;
}

// With --timestamps the label follows the stamp, so every line still
// starts with its time.
size_t stamp_length(const char* text, size_t n)
{
    if (!run_config.timestamps || n == 0) return 0;
    bool stamped = (text[0] >= '0' && text[0] <= '9') || (n > 5 && std::memcmp(text, "time=", 5) == 0);
    const void* blank = std::memchr(text, ' ', n);
    if (!stamped || blank == nullptr) return 0;
    return static_cast<size_t>(static_cast<const char*>(blank) - text) + 1;
}

void emit(Feed& f, const char* label)
{
    size_t stamp = stamp_length(f.text, f.len);
    std::string line(f.text, stamp);
    line += bidir_labelled(f.text + stamp, f.len - stamp, label);
    write_whole(f.out, line.data(), line.size(), true);
    f.len = 0;
}

// Reads what the pipe holds; complete lines go out labelled, a line cut by
// the end of the pipe goes out as it is.
void drain(Feed& f, const char* label)
{
    char chunk[4096];
    ssize_t n = read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        if (f.len > 0) emit(f, label);
        close(f.fd);
        f.fd = -1;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        f.text[f.len++] = chunk[i];
        if (chunk[i] == '\n' || f.len == sizeof f.text) emit(f, label);
    }
}

// The child's side of the fork: its output onto the pipes (with -s the
// receiving test keeps standard output for the data), ended with the
// supervisor, one direction. It stays in the supervisor's process group,
// so a terminal's interrupt or stop reaches it as it would a lone client.
void become_child(int k, int out, int errs, int sync, pid_t supervisor)
{
    RunConfig& c = run_config;
    for (int j = 0; j < k; ++j) {
        close(kids[j].feeds[0].fd);
        close(kids[j].feeds[1].fd);
        close(kids[j].sync);
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor) _exit(1);
    if (out >= 0 && out != 1) {
        dup2(out, 1);
        close(out);
    }
    if (errs != 2) {
        dup2(errs, 2);
        close(errs);
    }
    // Lines reach the supervisor as they are written, as on a terminal.
    if (!json_output()) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    c.trans = kids[k].transmitting ? 1 : 0;
    if (!c.trans) c.port = static_cast<uint16_t>(c.port + c.nstream);
    c.bidir_sync = sync;
}

void reap(Child& ch, int k)
{
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    sigaddset(&hold, SIGHUP);
    sigprocmask(SIG_BLOCK, &hold, &old);
    int status = 0;
    if (waitpid(ch.pid, &status, WNOHANG) == ch.pid) {
        ch.ended = true;
        ch.status = status;
        kid_pids[k] = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool failed(const Child& ch)
{
    return !(WIFEXITED(ch.status) && WEXITSTATUS(ch.status) == 0);
}

// A child that began its transfer is interrupted, so it prints what it
// moved; one still setting up is terminated.
void ask_to_end(Child& ch, int k, double& deadline)
{
    if (ch.ended || ch.asked) return;
    ch.asked = true;
    if (kid_pids[k] > 0) kill(ch.pid, ch.began ? SIGINT : SIGTERM);
    deadline = monotonic_seconds() + stop_grace;
}

void install_forwarding()
{
    struct sigaction sa = {};
    sa.sa_sigaction = forward_signal;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void status_text(const Child& ch, char* out, size_t size)
{
    if (WIFSIGNALED(ch.status))
        snprintf(out, size, "signal %d", WTERMSIG(ch.status));
    else
        snprintf(out, size, "exit status %d", WEXITSTATUS(ch.status));
}

[[noreturn]] void supervise()
{
    install_forwarding();
    // The supervisor's own lines are stamped like the children's.
    if (run_config.timestamps) start_timestamps();
    bool started = false;
    bool late_start = false;    // the second direction did not come in time
    int first_failed = -1;
    double first_ready = 0;
    double stop_deadline = 0;
    double ended_at = 0;
    for (;;) {
        pollfd p[6];
        Feed* feed_of[6] = {};
        int kid_of[6] = {};
        int np = 0;
        for (int k = 0; k < 2; ++k) {
            for (Feed& f : kids[k].feeds) {
                if (f.fd < 0) continue;
                feed_of[np] = &f;
                kid_of[np] = k;
                p[np++] = {f.fd, POLLIN, 0};
            }
            if (kids[k].sync >= 0 && !started) {
                kid_of[np] = k;
                p[np++] = {kids[k].sync, POLLIN, 0};
            }
        }
        int n = np > 0 ? poll(p, static_cast<nfds_t>(np), 100) : 0;
        if (np == 0) usleep(20000);
        for (int i = 0; n > 0 && i < np; ++i) {
            if (p[i].revents == 0) continue;
            Child& ch = kids[kid_of[i]];
            if (feed_of[i] != nullptr) {
                drain(*feed_of[i], bidir_label(ch.transmitting));
                continue;
            }
            char b = 0;
            ssize_t r = read(ch.sync, &b, 1);
            if (r == 1 && b == ready_byte) {
                ch.ready = true;
                if (first_ready == 0) first_ready = monotonic_seconds();
            } else if (r == 0 || (r < 0 && errno != EINTR)) {
                close(ch.sync);
                ch.sync = -1;
            }
        }
        if (!started && kids[0].ready && kids[1].ready) {
            started = true;
            for (Child& ch : kids) {
                ch.began = true;
                write_whole(ch.sync, &go_byte, 1, false);
                close(ch.sync);
                ch.sync = -1;
            }
        }
        for (int k = 0; k < 2; ++k) {
            Child& ch = kids[k];
            if (ch.ended) continue;
            reap(ch, k);
            if (!ch.ended) continue;
            if (failed(ch) && first_failed < 0 && !ch.asked) {
                first_failed = k;
                ask_to_end(kids[1 - k], 1 - k, stop_deadline);
            }
        }
        double t = monotonic_seconds();
        if (!started && first_ready > 0 && t - first_ready > start_wait && !late_start) {
            late_start = true;
            for (int k = 0; k < 2; ++k) ask_to_end(kids[k], k, stop_deadline);
        }
        if (stop_deadline > 0 && t > stop_deadline)
            for (int k = 0; k < 2; ++k)
                if (!kids[k].ended && kid_pids[k] > 0) kill(kids[k].pid, SIGKILL);
        if (kids[0].ended && kids[1].ended) {
            if (ended_at == 0) ended_at = t;
            bool open = false;
            for (const Child& ch : kids)
                for (const Feed& f : ch.feeds) open = open || f.fd >= 0;
            if (!open || t - ended_at > drain_wait) break;
        }
    }
    char text[512];
    if (late_start) {
        int k = kids[0].ready ? 1 : 0;
        snprintf(text, sizeof text,
                 "--bidir: the %s test was not set up within %.0f seconds of the %s test; both "
                 "were ended",
                 bidir_label(kids[k].transmitting), start_wait,
                 bidir_label(kids[1 - k].transmitting));
        err_text(text);
    }
    if (first_failed >= 0) {
        const Child& ch = kids[first_failed];
        char status[64];
        status_text(ch, status, sizeof status);
        const char* other = bidir_label(!ch.transmitting);
        // The hint fits only where the server took the other direction.
        if (!ch.began && kids[1 - first_failed].ready)
            snprintf(text, sizeof text,
                     "--bidir: the %s test failed before it began (%s), the %s test was ended "
                     "(--bidir needs a forking server: one started with --nofork or "
                     "--single-threaded refuses a second connection)",
                     bidir_label(ch.transmitting), status, other);
        else if (!ch.began)
            snprintf(text, sizeof text, "--bidir: the %s test failed before it began (%s), the %s test was ended",
                     bidir_label(ch.transmitting), status, other);
        else
            snprintf(text, sizeof text, "--bidir: the %s test failed (%s), the %s test was ended",
                     bidir_label(ch.transmitting), status, other);
        err_text(text);
    }
    for (const Child& ch : kids)
        if (failed(ch)) exit(1);
    exit(0);
}

}  // namespace

const char* bidir_label(bool transmitting)
{
    return transmitting ? "tx" : "rx";
}

std::string bidir_labelled(const char* line, size_t n, const char* label)
{
    size_t body = n;
    if (body > 0 && line[body - 1] == '\n') --body;
    if (body == 0) return std::string(line, n);
    std::string out;
    if (line[0] == '{' && body >= 2 && line[body - 1] == '}') {
        out.assign(line, body - 1);
        out += ",\"direction\":\"";
        out += label;
        out += "\"}";
    } else {
        out = label;
        out += ": ";
        out.append(line, body);
    }
    out.append(line + body, n - body);
    return out;
}

void bidir_split()
{
    fflush(stdout);
    fflush(stderr);
    pid_t self = getpid();
    for (int k = 0; k < 2; ++k) {
        Child& ch = kids[k];
        ch.transmitting = k == 0;
        int out[2] = {-1, -1};
        int errs[2];
        int sync[2];
        // -s: received data go to standard output as they are.
        bool data_out = !run_config.sinkmode && !ch.transmitting;
        if ((!data_out && pipe(out) < 0) || pipe(errs) < 0) err("pipe");
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sync) < 0) err("socketpair");
        pid_t pid = fork();
        if (pid < 0) err("can't fork");
        if (pid == 0) {
            if (out[0] >= 0) close(out[0]);
            close(errs[0]);
            close(sync[0]);
            become_child(k, out[1], errs[1], sync[1], self);
            return;
        }
        if (out[1] >= 0) close(out[1]);
        close(errs[1]);
        close(sync[1]);
        ch.pid = pid;
        kid_pids[k] = pid;
        ch.feeds[0].fd = out[0];
        // With -s standard output carries the data: every line goes to
        // standard error, as a -s receiver's do.
        ch.feeds[0].out = run_config.sinkmode ? 1 : 2;
        ch.feeds[1].fd = errs[0];
        ch.feeds[1].out = 2;
        ch.sync = sync[0];
    }
    supervise();
}

void bidir_wait_for_start()
{
    RunConfig& c = run_config;
    char b = ready_byte;
    ssize_t w;
    do {
        w = write(c.bidir_sync, &b, 1);
    } while (w < 0 && errno == EINTR);
    if (w != 1) exit(1);
    ssize_t r;
    do {
        r = read(c.bidir_sync, &b, 1);
    } while (r < 0 && errno == EINTR);
    // Anything but the go ahead: the supervisor gave the start up.
    if (r != 1 || b != go_byte) exit(1);
    close(c.bidir_sync);
    c.bidir_sync = -1;
}
