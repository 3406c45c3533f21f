// Worker processes (--workers N): the data streams, set up by the main
// process, are run by N processes forked for the transfer, stream i by
// worker (i-1) mod N, each with the one-process transmit or receive loop
// over its own streams. The main process keeps the control connection, the
// timers, the reports and the results: it waits for the workers, passes
// every stop on to them, and sums their counters and resource usage.
// Writes run_config.worker_slots, worker_slot, worker_pids, worker_ru,
// nbytes, numCalls and server_silent (main process); in a worker also fd,
// nstream, nbuf, rate, timepk, stream_idx, clientserver, do_poll, intr.
#include "data/workers.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/messages.h"
#include "config/run_config.h"
#include "control/relay.h"
#include "data/paced_write.h"
#include "data/receive.h"
#include "data/transmit.h"
#include "report/clocks.h"
#include "report/omit.h"
#include "report/tcp_info.h"

namespace {

// Longest pause of the main process between two looks at its workers, the
// control connection and intr: a stop reaches every worker well within
// 10 ms (a signal also ends the pause at once).
constexpr long watch_period_ns = 2000000;

void worker_stop(int)
{
    run_config.intr = 1;
}

bool owns_stream(int worker, int stream)
{
    return (stream - 1) % run_config.workers == worker;
}

// The buffers worker k sends of nbuf: each stream's share as one process
// would send it round robin (the first nbuf % nstream streams one more).
uint64_t buffer_share(int k, uint64_t nbuf)
{
    const RunConfig& c = run_config;
    if (nbuf == NBUF_UNLIMITED) return nbuf;
    uint64_t n = static_cast<uint64_t>(c.nstream);
    uint64_t share = 0;
    for (int i = 1; i <= c.nstream; ++i)
        if (owns_stream(k, i)) share += nbuf / n + (static_cast<uint64_t>(i - 1) < nbuf % n ? 1 : 0);
    return share;
}

// The rate limit of worker k with `own` of the streams: its part of the
// whole; under -Ri its schedule starts k packet times after the others', so
// the merged streams keep one packet time between buffers.
void share_rate(int k, int own)
{
    RunConfig& c = run_config;
    if (c.rate == RATE_UNLIMITED) return;
    double whole_pkt_time = c.pkt_time;
    double part = static_cast<double>(c.rate) * own / c.nstream;
    c.rate = part >= 1 ? static_cast<uint32_t>(part) : 1;
    if (!c.irate) return;
    prep_pkt_time();
    long usec = static_cast<long>(k * whole_pkt_time * 1000000);
    c.timepk.tv_sec += usec / 1000000;
    c.timepk.tv_usec += usec % 1000000;
    if (c.timepk.tv_usec > 999999) {
        c.timepk.tv_usec -= 1000000;
        c.timepk.tv_sec += 1;
    }
}

// The worker: its own streams in fd[1..], the bare loop, the counts in its
// slot. It prints nothing and watches nothing but its streams and SIGUSR1;
// it ends with its main process (PR_SET_PDEATHSIG, and the parent check
// for a main process that died before the call).
[[noreturn]] void worker_main(int k, pid_t parent)
{
    RunConfig& c = run_config;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    struct sigaction stop = {};
    stop.sa_handler = worker_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGUSR1, &stop, nullptr);  // no SA_RESTART: a blocked call returns
    signal(SIGINT, SIG_IGN);             // a terminal's SIGINT: the main process passes it on
    signal(SIGALRM, SIG_IGN);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    if (c.naffinity > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(c.affinity[k % c.naffinity], &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    c.worker_slot = &c.worker_slots[k];
    c.worker_slots = nullptr;
    int own = 0;
    int fds[MAXSTREAM + 1];
    for (int i = 1; i <= c.nstream; ++i)
        if (owns_stream(k, i)) fds[++own] = c.fd[i];
    c.nbuf = buffer_share(k, c.nbuf);
    share_rate(k, own);
    for (int i = 1; i <= own; ++i) c.fd[i] = fds[i];
    c.nstream = own;
    c.stream_idx = 0;
    c.clientserver = 0;  // the main process watches the control connection
    c.do_poll = 0;
    c.nbytes = 0;
    c.numCalls = 0;

    errno = 0;
    if (c.trans)
        transmit();
    else
        receive();
    int e = errno;
    __atomic_store_n(&c.worker_slot->nbytes, c.nbytes, __ATOMIC_RELAXED);
    __atomic_store_n(&c.worker_slot->numcalls, static_cast<uint64_t>(c.numCalls), __ATOMIC_RELAXED);
    __atomic_store_n(&c.worker_slot->error, static_cast<uint64_t>(e), __ATOMIC_RELEASE);
    _exit(0);
}

// Reaps worker k if it has ended (blocking when wait is set). Returns
// false while it runs; a worker that did not end normally is described in
// failure.
bool reap(int k, bool wait, char* failure, size_t size)
{
    RunConfig& c = run_config;
    int status = 0;
    rusage r = {};
    pid_t got;
    do {
        got = wait4(c.worker_pids[k], &status, wait ? 0 : WNOHANG, &r);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    pid_t pid = c.worker_pids[k];
    c.worker_pids[k] = 0;
    if (got < 0) return true;
    add_rusage(c.worker_ru, r);
    if (failure[0] != '\0') return true;
    if (WIFSIGNALED(status))
        snprintf(failure, size, "worker %d (pid %d) ended by signal %d (%s)", k + 1,
                 static_cast<int>(pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
    else if (WEXITSTATUS(status) != 0)
        snprintf(failure, size, "worker %d (pid %d) failed with exit status %d", k + 1,
                 static_cast<int>(pid), WEXITSTATUS(status));
    return true;
}

// One look at the control connection, as the transmit loop takes it (a
// client relays the server's lines and takes its urgent abort; a server
// stops when its client writes or leaves), then a pause of at most
// watch_period_ns.
void watch_control()
{
    RunConfig& c = run_config;
    if (c.do_poll) {
        int n = poll(c.pollfds, 1, static_cast<int>(watch_period_ns / 1000000));
        if (n > 0 && (c.pollfds[0].revents & (POLLIN | POLLPRI)) && !c.intr) relay_server_lines();
        return;
    }
    if (c.clientserver && c.trans) check_control_connection();
    timespec pause = {0, watch_period_ns};
    nanosleep(&pause, nullptr);
}

// Ends the remaining workers after a failure and leaves the test: the data
// streams shut down, so the peer sees the end at once.
[[noreturn]] void fail(const char* failure)
{
    RunConfig& c = run_config;
    char text[256];
    for (int k = 0; k < c.workers; ++k)
        if (c.worker_pids[k] > 0) kill(c.worker_pids[k], SIGKILL);
    for (int k = 0; k < c.workers; ++k)
        if (c.worker_pids[k] > 0) reap(k, true, text, sizeof text);
    for (int i = 1; i <= c.nstream; ++i)
        if (c.fd[i] >= 0) shutdown(c.fd[i], SHUT_RDWR);
    snprintf(text, sizeof text, "%s", failure);
    WorkerSlot* slots = c.worker_slots;
    c.worker_slots = nullptr;
    munmap(slots, sizeof(WorkerSlot) * static_cast<size_t>(c.workers));
    err_text(text);
}

}  // namespace

void run_workers()
{
    RunConfig& c = run_config;
    c.worker_ru = rusage{};
    if (c.trans) prepare_relay();
    void* map = mmap(nullptr, sizeof(WorkerSlot) * static_cast<size_t>(c.workers),
                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) err("mmap");
    std::memset(map, 0, sizeof(WorkerSlot) * static_cast<size_t>(c.workers));
    // Nothing of stdio may be pending in a copy that a worker's exit could
    // flush (a worker ends with _exit, but an early death would not care).
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    for (int k = 0; k < c.workers; ++k) c.worker_pids[k] = 0;
    for (int k = 0; k < c.workers; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            c.worker_slots = static_cast<WorkerSlot*>(map);
            worker_main(k, parent);
        }
        if (pid < 0) {
            c.worker_slots = static_cast<WorkerSlot*>(map);
            fail("fork of a worker failed");
        }
        c.worker_pids[k] = pid;
    }
    c.worker_slots = static_cast<WorkerSlot*>(map);

    char failure[256] = "";
    int first_error = 0;
    int error_worker = 0;
    bool signalled = false;
    bool timed_out = false;
    int running = c.workers;
    while (running > 0) {
        if (c.intr && !signalled) {
            signal_workers();
            signalled = true;
        }
        for (int k = 0; k < c.workers; ++k) {
            if (c.worker_pids[k] <= 0 || !reap(k, false, failure, sizeof failure)) continue;
            --running;
            int e = static_cast<int>(__atomic_load_n(&c.worker_slots[k].error, __ATOMIC_ACQUIRE));
            timed_out = timed_out || e == EAGAIN || e == EWOULDBLOCK;
            // One stream's failure ends the whole transfer, as in one process.
            if (e != 0 && e != EINTR && e != EAGAIN && first_error == 0) {
                first_error = e;
                error_worker = k + 1;
                signal_workers();
                signalled = true;
            }
        }
        if (failure[0] != '\0') fail(failure);
        // The main process's own edge: its CPU time and the TCP baseline
        // (the workers take their counts at theirs).
        if (omit_due()) omit_edge(worker_bytes_sum());
        // -ftcpinfo -i: one interval line over every worker's streams.
        if (tcp_info_ticks()) tcp_info_tick();
        if (running > 0) watch_control();
    }

    c.nbytes = worker_bytes_sum();
    uint64_t calls = 0;
    for (int k = 0; k < c.workers; ++k)
        calls += __atomic_load_n(&c.worker_slots[k].numcalls, __ATOMIC_RELAXED);
    c.numCalls = static_cast<int>(calls);
    omit_take_workers(c.worker_slots, c.workers);
    WorkerSlot* slots = c.worker_slots;
    c.worker_slots = nullptr;
    munmap(slots, sizeof(WorkerSlot) * static_cast<size_t>(c.workers));

    // A receiving client's worker whose read timed out: the server sent
    // nothing for the bound, as in one process.
    if (timed_out && c.clientserver && c.client && !c.trans) c.server_silent = 1;
    errno = first_error;
    // A server transmitter's failed write is its client leaving, as in one
    // process; every other side names the worker.
    if (first_error != 0 && !(c.clientserver && !c.client)) {
        char what[64];
        snprintf(what, sizeof what, "worker %d: IO", error_worker);
        err(what);
    }
}
