// Recovery of a listening server from one client's failure. The way back is
// armed only in a single-threaded or --nofork listener once it serves a
// client (server/lifecycle.cpp); never in a forked child (a forking
// server's per-client process, the intermediate child), whose failure ends
// only that process.
// Writes run_config.itimer (cleared); closes the failed test's descriptors.
#include "server/recovery.h"

#include <dirent.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config/run_config.h"
#include "report/timers.h"

namespace {

constexpr int max_tracked = 4096;

// Descriptors open before the client: listener state between clients,
// taken by mark_listener_state before each client and read only after that
// client failed. Process state of the listener, not a setting: no client
// resets it.
bool held[max_tracked];

// Calls f(fd) for every open descriptor of this process.
template <typename F>
void each_descriptor(F f)
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        if (fd != own) f(fd);
    }
    closedir(d);
}

}  // namespace

void mark_listener_state()
{
    for (bool& h : held) h = false;
    // The listening socket opened before the background fork is closed at
    // the first accept, so its number may come back as a test's descriptor.
    int first_listener = run_config.listen_fd;
    each_descriptor([first_listener](int fd) {
        if (fd < max_tracked && fd != first_listener) held[fd] = true;
    });
    keep_listener_alarm();
}

void recover_from_failure()
{
    RunConfig& c = run_config;
    restore_listener_alarm();
    // Descriptors of the data streams, half-made sockets, anything the
    // failed test opened; the control connection and the saved standard
    // output are the end-of-client step's.
    int keep_ctl = c.fd[0];
    int keep_out = c.savestdout;
    each_descriptor([&](int fd) {
        if (fd < 3 || fd == keep_ctl || fd == keep_out) return;
        if (fd < max_tracked && held[fd]) return;
        close(fd);
    });
    clearerr(stdout);
}
