// Message shapes shared by every step: the prefix, Warning and Info lines in
// plain and parse form, the versioned reason line and the fatal path.
#pragma once

#include <cstdio>
#include <string>

#define ZARVEL_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// "-t" when this side transmits, "-r" when it receives.
const char* role_tag();

// Writes the prefix "zarvel-t<ident>:" or "zarvel-r<ident>:" (no trailing blank).
void print_prefix(FILE* out);

// Whether -f asked for the parse form of the report lines.
bool parse_form();

// "<name>: " when an identifier is set (-I), else "": the label of the brief
// line and of the server lines a client relays.
const char* ident_label();

// Writes ident_label().
void print_ident_label(FILE* out);

// Puts the identifier (-I) in behind the role letter of a line of another
// zarvel ("zarvel-r: x" becomes "zarvel-r-lab1: x"), in place, when the
// line of len characters begins with prefix and a role letter follows
// "zarvel-". The buffer holds room bytes: a longer line is cut to fit with
// cut_to_fit, else it is left as it was and the answer is false.
bool insert_ident(char* line, size_t& len, size_t room, const char* prefix, bool cut_to_fit);

// A Warning or Info line ("Warning"/"Info" in `word`): plain
// "<prefix> Warning: text" or, with the parse bit, "<prefix> Warning=\"text\""
// with blanks turned into underscores and double quotes dropped. Flushes out.
void notice(FILE* out, const char* word, const char* text_fmt, ...) ZARVEL_PRINTF(3, 4);

// The same line in plain form whatever the format bits say.
void notice_plain(FILE* out, const char* word, const char* text_fmt, ...) ZARVEL_PRINTF(3, 4);

// "<prefix> vX.Y.Z: <text>" and a newline on standard output.
void reason_line(const char* text);

// A server's refusal block as text: "KO", the reason line (none when reason
// is null), the detail lines from detail_fmt (which carries its own
// newlines), "KO". The parameter-line check returns it; its caller writes it.
std::string refusal_text(const char* reason, const char* detail_fmt, ...) ZARVEL_PRINTF(2, 3);

// The fatal report without ending the process:
// "<prefix> vX.Y.Z: Error: ", perror(what), "errno=%d\n", flush.
void report_error(const char* what);

// Sends the urgent byte "A" on the control connection, the descriptor made
// non-blocking for the send (skipped when its flags cannot be read).
// Async-signal-safe.
void send_urgent_abort();

// What err() throws in an armed listener; main catches it, ends the failed
// client and serves the next one.
struct ClientFailure {};

// The way back from a failed client: while armed, err() in the listening
// process whose pid is recorded here throws ClientFailure instead of
// exiting. The server arms it once a single-threaded or --nofork listener
// serves a client, and disarms it when the client is done. A process forked
// from the listener (an outside program, a route trace) has another pid, so
// its err() still exits.
void arm_client_return();
void disarm_client_return();

// The fatal error report; sends the urgent abort byte when a receiving server
// dies during a test whose client takes it; then exits with status 1.
// In the client loop of a single-threaded or --nofork listener it instead
// returns there, by throwing ClientFailure (see arm_client_return).
[[noreturn]] void err(const char* what);

// The same fatal path for a failure that has no errno: the text instead of
// perror's line.
[[noreturn]] void err_text(const char* text);

// A command-line notice: the bare message on standard error, flush; the
// run goes on.
void cmdline_notice(const char* fmt, ...) ZARVEL_PRINTF(1, 2);

// A command-line error: the bare message on standard error, flush, exit 1.
[[noreturn]] void cmdline_error(const char* fmt, ...) ZARVEL_PRINTF(1, 2);
