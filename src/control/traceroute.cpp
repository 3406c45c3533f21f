// Traceroute mode. Both sides run the route tracer against the other's
// address: the client's output goes straight to its terminal, the server's
// onto the control connection, which the client relays afterwards.
// Writes run_config.intr (cleared after an interrupted trace).
#include "control/traceroute.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config/json_line.h"
#include "config/run_config.h"
#include "config/signals.h"
#include "control/outside_program.h"

namespace {

// Empty lines after a trace: one, and one more (with the SIGINT handler
// installed again) when SIGINT interrupted the trace.
int empty_lines_after_trace()
{
    RunConfig& c = run_config;
    if (!c.intr) return 1;
    c.intr = 0;
    signal(SIGINT, sigint);
    return 2;
}

void put_empty_lines(int n)
{
    for (int i = 0; i < n; ++i) fputs("\n", stdout);
}

// "mtrace" for multicast, "traceroute6" for IPv6, else "traceroute".
const char* trace_program()
{
    const RunConfig& c = run_config;
    if (c.multicast != 0) return "mtrace";
    // An IPv4 client of a dual-stack server is traced over IPv4.
    return c.af == AF_INET6 && !mapped_ipv4_client(nullptr) ? "traceroute6" : "traceroute";
}

}  // namespace

void traceroute_client()
{
    RunConfig& c = run_config;
    char* argv[] = {const_cast<char*>(trace_program()), c.host, nullptr};
    ProgramWait how;
    how.default_sigint = true;
    how.json_lines = json_output();
    run_program(argv, how);
    bool failed = program_failed();
    fflush(stdout);
    put_empty_lines(empty_lines_after_trace());
    relay_lines(false, failed);
}

void traceroute_server()
{
    RunConfig& c = run_config;
    // The plain IPv4 address of a mapped client: an IPv4 tracer cannot
    // trace "::ffff:a.b.c.d".
    char plain[INET_ADDRSTRLEN];
    in_addr v4;
    char* host = c.host;
    if (mapped_ipv4_client(&v4) && inet_ntop(AF_INET, &v4, plain, sizeof plain) != nullptr) host = plain;
    char* argv[] = {const_cast<char*>(trace_program()), host, nullptr};
    fflush(stdout);
    fflush(stderr);
    int empty = empty_lines_after_trace();
    if (c.inetd) {
        // This process becomes the tracer: the pending empty line goes with
        // it, and the client's relay ends at the end of the connection.
        put_empty_lines(empty);
        exec_program(argv);
        return;
    }
    // A client killed during the trace would otherwise leave this process
    // (and a single-threaded or nofork listener) waiting for as long as the
    // tracer runs: the control connection is watched as for a third party run.
    ProgramWait how;
    how.watch_client = true;
    run_program(argv, how);
    // Written after the fork, so a child that could not execute does not
    // flush a copy of it too.
    put_empty_lines(empty);
    end_run(program_failed());
}
