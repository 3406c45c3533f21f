// Outside programs run instead of a transfer (third party runs, route
// traces): the executable search, the forked child and its wait, and the
// client's relay of the lines that come back over the control connection.
#pragma once

// How a forked program is waited for.
struct ProgramWait {
    bool watch_client = false;    // 10-second alarms poll the control connection; the
                                  // program gets SIGINT twice once the client has gone
    bool default_sigint = false;  // the child takes SIGINT's default action
    bool end_client_on_failure = false;  // a child that could not execute ends as an
                                         // inetd server's end of client does: exit(1),
                                         // streams flushed, instead of _exit(1)
    bool json_lines = false;  // -fjson: the program's output comes through a pipe and
                              // is written line by line as text objects
};

// Runs argv (program name first, null-terminated) in this process with
// standard error a duplicate of standard output and no descriptor above 2
// left open across the exec. Searches the path of the environment, then
// the usual system folders. Returns only when nothing could be executed,
// after "execvp failed" and "failed to execute <name>" on standard error.
void exec_program(char* const* argv);

// Flushes, forks and runs argv in the child (which exits with status 1 when
// nothing could be executed), then waits for it as `how` says.
void run_program(char* const* argv, const ProgramWait& how);

// After run_program: the program could not be executed or ended with a
// status other than 0 (or by a signal other than SIGINT).
bool program_failed();

// A server's end of a run: "DONE", or "DONE failed" when the run failed;
// flushed.
void end_run(bool failed);

// The client's relay of the server's lines: forks; the parent ignores
// SIGINT, waits for the child and exits 1 when `failed` (the client's own
// part failed) or the relay saw "DONE failed", else 0; the child copies lines
// from the control connection to standard output (with the identifier's
// label when with_ident) until "DONE", end of file or SIGINT.
[[noreturn]] void relay_lines(bool with_ident, bool failed);
