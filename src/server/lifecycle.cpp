// The life of a server process around each client: the control connection
// as a read stream, standard output (and error) moved onto it, the process
// that serves the client (a detached grandchild, this process, or an inetd
// child) and the end of a client.
// Writes run_config.ctlconn, savestdout, pid, wait_pid, pidstat, oneshot.
#include "server/lifecycle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/messages.h"
#include "config/run_config.h"
#include "report/timers.h"
#include "server/listener.h"

namespace {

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

    if (c.inetd)
        c.ctlconn = stdin;
    else
        c.ctlconn = fdopen(c.fd[0], "r");
    if (c.ctlconn == nullptr) err("fdopen: ctlconn for reading");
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
    if (c.single_threaded) {
        if (serves_in_listener()) arm_client_return();
        return ServeStep::serve;
    }

    // Nothing may sit in a stdio buffer when the process is copied: a
    // buffered line would otherwise be written once per process.
    fflush(stdout);
    fflush(stderr);
    int slot = take_client_slot();
    c.pid = fork();
    if (c.pid < 0) err("can't fork");
    if (c.pid > 0) {
        release_slot_copy(slot);
        wait_for_child();
        end_of_client();
        return ServeStep::next_client;
    }
    leave_listener();

    pid_t grandchild = fork();
    if (grandchild < 0) err("can't fork");
    // _exit, not exit: the intermediate child must not flush or close
    // anything it shares with the serving grandchild.
    if (grandchild > 0) _exit(0);
    c.oneshot = 1;
    return ServeStep::serve;
}

void end_of_client()
{
    RunConfig& c = run_config;
    disarm_client_return();

    fflush(stdout);
    close(1);
    if (!c.inetd) {
        dup2(c.savestdout, 1);
        close(c.savestdout);
        fflush(stderr);
        // From the first client on, a server that moved its standard error
        // writes its errors where its standard output goes.
        if (!c.nofork) dup2(1, 2);
    }
    // ctlconn owns fd[0] (or descriptor 0 under inetd): closing the stream
    // closes the control socket, and the client sees the end of the
    // connection once every process holding it has let go.
    if (c.ctlconn != nullptr) fclose(c.ctlconn);
    c.ctlconn = nullptr;

    reset_alarm();
    reset_per_client();
    if (c.oneshot) end_process();
}
