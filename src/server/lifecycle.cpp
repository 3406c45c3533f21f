// The life of a server process around each client: the control connection
// as a read stream, standard output (and error) moved onto it, the process
// that serves the client (a detached grandchild, this process, or an inetd
// child) and the end of a client.
// Writes run_config.ctlconn, savestdout, pid, wait_pid, pidstat, oneshot,
// request_state.
#include "server/lifecycle.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/data_buffer.h"
#include "config/messages.h"
#include "config/run_config.h"
#include "report/timers.h"
#include "server/client_log.h"
#include "server/listener.h"
#include "server/test_deadline.h"

namespace {

// The buffer a server starts with (the default buffer length).
constexpr int start_buffer = TCP_DEFAULT_BUFLEN;

// The listening process waits for its intermediate child, which ends at once.
void wait_for_child()
{
    RunConfig& c = run_config;
    for (;;) {
        c.wait_pid = wait(&c.pidstat);
        if (c.wait_pid == c.pid) return;
        if (c.wait_pid < 0) {
            if (errno == ECHILD) return;
            err("wait failed");
        }
    }
}

// Every write to the control connection is bounded: the kernel ends a
// connection whose client has taken nothing (its window stays shut) or
// acknowledged nothing for the handshake deadline, or without one the
// idle-data maximum. A blocked write then fails, a report waiting in the
// alarm handler's backlog is dropped, and the lost-client check or the end
// of the test takes the end-of-client step.
void bound_control_writes(int fd)
{
    const RunConfig& c = run_config;
    double bound = c.handshake_timeout > 0 ? c.handshake_timeout : c.idle_data_max;
    if (!(bound > 0)) return;
    unsigned ms = bound < 2e6 ? static_cast<unsigned>(bound * 1000) : 2000000000u;
    if (ms == 0) ms = 1;
    // A launcher's descriptor that is no TCP socket has nothing to bound.
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// With --logfile, the line of a client the listener let go of itself:
// refused over the limits (state 1), or dropped before its request (0).
void log_listener_client(int state)
{
    RunConfig& c = run_config;
    if (c.logfile == nullptr) return;
    fflush(stdout);
    c.request_state = state;
    log_client_line();
}

// The listening process lets go of a client it could not set up.
ServeStep drop_client(const char* what, int e)
{
    RunConfig& c = run_config;
    close(c.fd[0]);
    c.fd[0] = -1;
    listener_warning(what, e);
    log_listener_client(0);
    reset_per_client();
    if (c.oneshot) exit(1);
    return ServeStep::next_client;
}

// A forking server's listening process hands the client to a detached
// grandchild before anything of the client's is set up in the listener, so
// a shortage of descriptors or processes only drops that client: the
// listener warns on its own standard error and waits for the next one.
// The grandchild returns serve and sets the client up itself.
ServeStep fork_for_client()
{
    RunConfig& c = run_config;
    SlotTake slot = take_client_slot(c.fd[0]);
    if (slot == SlotTake::refused) {
        c.fd[0] = -1;
        log_listener_client(1);
        reset_per_client();
        if (c.oneshot) end_process();
        return ServeStep::next_client;
    }
    if (slot == SlotTake::failed) return drop_client("socketpair", errno);

    // Nothing may sit in a stdio buffer when the process is copied: a
    // buffered line would otherwise be written once per process.
    fflush(stdout);
    fflush(stderr);
    c.pid = fork();
    if (c.pid < 0) {
        int e = errno;
        drop_failed_slot();
        return drop_client("fork", e);
    }
    if (c.pid > 0) {
        release_slot_copy();
        close(c.fd[0]);
        c.fd[0] = -1;
        wait_for_child();
        // The intermediate child's own fork failed: it ends with the errno.
        if (WIFEXITED(c.pidstat) && WEXITSTATUS(c.pidstat) != 0) {
            listener_warning("fork", WEXITSTATUS(c.pidstat));
            log_listener_client(0);
        }
        // From the first client on, the listener writes its errors where
        // its standard output goes.
        fflush(stderr);
        dup2(1, 2);
        reset_per_client();
        if (c.oneshot) end_process();
        return ServeStep::next_client;
    }
    leave_listener();

    // _exit, not exit: the intermediate child must not flush or close
    // anything it shares with the serving grandchild. Its status is read
    // only by the listener, which reports a failed fork from it.
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(errno > 0 && errno < 256 ? errno : EAGAIN);
    if (grandchild > 0) _exit(0);
    c.oneshot = 1;
    return ServeStep::serve;
}

}  // namespace

bool serves_in_listener()
{
    const RunConfig& c = run_config;
    return c.clientserver && !c.client && !c.inetd && !c.oneshot &&
           (c.nofork || c.single_threaded);
}

ServeStep server_control_setup()
{
    RunConfig& c = run_config;

    bool forks = !c.inetd && !c.nofork && !c.single_threaded;
    if (forks && fork_for_client() == ServeStep::next_client) return ServeStep::next_client;
    if (c.inetd)
        c.ctlconn = stdin;
    else
        c.ctlconn = fdopen(c.fd[0], "r");
    if (c.ctlconn == nullptr) err("fdopen: ctlconn for reading");
    bound_control_writes(c.inetd ? 0 : c.fd[0]);
    fflush(stdout);
    if (c.inetd) return ServeStep::serve;

    // Standard output becomes the control connection; the server's own is
    // kept in savestdout until the client is done.
    c.savestdout = dup(1);
    if (c.savestdout < 0) err("dup");
    if (dup2(c.fd[0], 1) < 0) err("dup");
    if (c.nofork) {
        if (serves_in_listener()) arm_client_return();
        return ServeStep::serve;
    }

    fflush(stderr);
    if (dup2(1, 2) < 0) err("dup");
    if (c.single_threaded && serves_in_listener()) arm_client_return();
    return ServeStep::serve;
}

void end_of_client()
{
    RunConfig& c = run_config;
    disarm_client_return();
    disarm_test_deadline();

    fflush(stdout);
    close(1);
    if (!c.inetd) {
        dup2(c.savestdout, 1);
        close(c.savestdout);
        fflush(stderr);
        // From the first client on, a server that moved its standard error
        // writes its errors where its standard output goes.
        if (!c.nofork) dup2(1, 2);
        log_client_line();
    }
    // ctlconn owns fd[0] (or descriptor 0 under inetd): closing the stream
    // closes the control socket, and the client sees the end of the
    // connection once every process holding it has let go.
    if (c.ctlconn != nullptr) fclose(c.ctlconn);
    c.ctlconn = nullptr;

    // A listener that serves its clients itself gives a large buffer back
    // between them (the one it started with is kept).
    if (serves_in_listener() && c.mallocsize > start_buffer) {
        c.buflen = start_buffer;
        fit_data_buffer(-1);
    }
    reset_alarm();
    reset_per_client();
    if (c.oneshot) end_process();
}
