// Message shapes: prefix, Warning/Info (plain and parse), reason line,
// refusal block, err and its way back to a listener's client loop.
#include "config/messages.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "config/json_line.h"
#include "config/run_config.h"

namespace {

// Length of "zarvel-t" or "zarvel-r", up to the role letter: the identifier
// (-I) goes in behind it.
constexpr size_t prefix_role_len = sizeof "zarvel-r" - 1;

// The listening process while err() returns to its client loop; 0 while
// err() exits. Process state rather than a setting: no client resets it.
pid_t armed_listener = 0;

// Turns a plain text into its parse form in place (blank -> '_', '"' dropped).
void to_parse_form(char* text)
{
    char* w = text;
    for (const char* r = text; *r; ++r) {
        if (*r == '"') continue;
        *w++ = (*r == ' ') ? '_' : *r;
    }
    *w = '\0';
}

ZARVEL_PRINTF(4, 0)
void vnotice(FILE* out, const char* word, bool parse, const char* text_fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, text_fmt, ap);
    print_prefix(out);
    if (parse) {
        to_parse_form(text);
        fprintf(out, " %s=\"%s\"\n", word, text);
    } else {
        fprintf(out, " %s: %s\n", word, text);
    }
    fflush(out);
}

void write_reason_line(FILE* out, const char* text)
{
    print_prefix(out);
    fprintf(out, " v%d.%d.%d: %s\n", run_config.vers_major, run_config.vers_minor,
            run_config.vers_delta, text);
}

ZARVEL_PRINTF(3, 0)
void write_refusal(FILE* out, const char* reason, const char* detail_fmt, va_list ap)
{
    fputs("KO\n", out);
    if (reason != nullptr) write_reason_line(out, reason);
    vfprintf(out, detail_fmt, ap);
    fputs("KO\n", out);
}

// The fatal report as one object: the failed call, errno and its text.
void write_error_object(const char* what, int errnum)
{
    fflush(stdout);
    fflush(stderr);
    const char* text = strerror(errnum);
    char message[512];
    snprintf(message, sizeof message, "%s: %s", what, text);
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", run_config.vers_major, run_config.vers_minor,
             run_config.vers_delta);
    JsonLine j;
    json_begin(j, "error", role_tag()[1], false);
    json_add_string(j, "version", version, strlen(version));
    json_add_string(j, "message", message, strlen(message));
    json_add_string(j, "call", what, strlen(what));
    json_add_int(j, "errno", errnum);
    json_add_string(j, "errno_text", text, strlen(text));
    json_end(j);
    json_write(2, j);
}

ZARVEL_PRINTF(1, 0)
void vcmdline_notice(const char* fmt, va_list ap)
{
    vfprintf(stderr, fmt, ap);
    fflush(stderr);
}

}  // namespace

const char* role_tag()
{
    return run_config.trans ? "-t" : "-r";
}

void print_prefix(FILE* out)
{
    fprintf(out, "zarvel%s%s:", role_tag(), run_config.ident);
}

bool parse_form()
{
    return (run_config.format & FMT_PARSE) != 0;
}

const char* ident_label()
{
    // The returned text: scratch of this function alone, rewritten each call.
    static char label[sizeof run_config.ident + 2];
    if (run_config.ident[0] == '\0') return "";
    size_t n = strnlen(run_config.ident + 1, sizeof run_config.ident - 1);
    memcpy(label, run_config.ident + 1, n);
    memcpy(label + n, ": ", 3);
    return label;
}

void print_ident_label(FILE* out)
{
    fputs(ident_label(), out);
}

bool insert_ident(char* line, size_t& len, size_t room, const char* prefix, bool cut_to_fit)
{
    const char* ident = run_config.ident;
    size_t il = strlen(ident);
    size_t pl = strlen(prefix);
    if (il == 0 || len < pl || strncmp(line, prefix, pl) != 0) return true;
    // "zarvel-\n": no role letter to follow.
    if (len < prefix_role_len || line[prefix_role_len - 1] == '\n') return true;
    size_t tail = len - prefix_role_len;
    if (len + il + 1 > room) {
        if (!cut_to_fit) return false;
        size_t keep = room - 1;  // characters the buffer holds (len <= keep)
        if (il > keep - prefix_role_len) il = keep - prefix_role_len;
        tail = keep - prefix_role_len - il;
    }
    memmove(line + prefix_role_len + il, line + prefix_role_len, tail);
    memcpy(line + prefix_role_len, ident, il);
    len = prefix_role_len + il + tail;
    line[len] = '\0';
    return true;
}

void notice(FILE* out, const char* word, const char* text_fmt, ...)
{
    va_list ap;
    va_start(ap, text_fmt);
    // A JSON object carries the text in its plain form.
    vnotice(out, word, parse_form() && !json_output(), text_fmt, ap);
    va_end(ap);
}

void notice_plain(FILE* out, const char* word, const char* text_fmt, ...)
{
    va_list ap;
    va_start(ap, text_fmt);
    vnotice(out, word, false, text_fmt, ap);
    va_end(ap);
}

void reason_line(const char* text)
{
    write_reason_line(stdout, text);
}

std::string refusal_text(const char* reason, const char* detail_fmt, ...)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return "KO\nKO\n";  // no memory: still a block
    va_list ap;
    va_start(ap, detail_fmt);
    write_refusal(out, reason, detail_fmt, ap);
    va_end(ap);
    fclose(out);
    std::string block = text != nullptr ? std::string(text, size) : "KO\nKO\n";
    free(text);
    return block;
}

void report_error(const char* what)
{
    int saved = errno;
    if (json_output()) {
        write_error_object(what, saved);
        errno = saved;
        return;
    }
    print_prefix(stderr);
    fprintf(stderr, " v%d.%d.%d: Error: ", run_config.vers_major, run_config.vers_minor,
            run_config.vers_delta);
    fflush(stderr);
    errno = saved;
    perror(what);
    fprintf(stderr, "errno=%d\n", saved);
    fflush(stderr);
    errno = saved;
}

// Sends the single urgent byte "A" on the control connection, with the
// descriptor switched to non-blocking for the send. Safe in a signal handler.
void send_urgent_abort()
{
    int saved = errno;
    int flags = fcntl(run_config.fd[0], F_GETFL, 0);
    if (flags != -1) fcntl(run_config.fd[0], F_SETFL, flags | O_NONBLOCK);
    send(run_config.fd[0], "A", 1, MSG_OOB);
    if (flags != -1) fcntl(run_config.fd[0], F_SETFL, flags);
    errno = saved;
}

namespace {

[[noreturn]] void end_after_error()
{
    const RunConfig& c = run_config;
    if (c.clientserver && !c.client && !c.trans && c.stream_idx > 0 && c.done == 0 &&
        c.handle_urg) {
        send_urgent_abort();
    }
    if (armed_listener != 0 && getpid() == armed_listener) {
        armed_listener = 0;
        throw ClientFailure{};
    }
    exit(1);
}

}  // namespace

void err(const char* what)
{
    report_error(what);
    end_after_error();
}

void err_text(const char* text)
{
    print_prefix(stderr);
    fprintf(stderr, " v%d.%d.%d: Error: %s\n", run_config.vers_major, run_config.vers_minor,
            run_config.vers_delta, text);
    fflush(stderr);
    end_after_error();
}

void arm_client_return()
{
    armed_listener = getpid();
}

void disarm_client_return()
{
    armed_listener = 0;
}

void cmdline_notice(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vcmdline_notice(fmt, ap);
    va_end(ap);
}

void cmdline_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (json_output()) {
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        size_t n = strlen(text);
        while (n > 0 && text[n - 1] == '\n') --n;
        fflush(stderr);
        JsonLine j;
        json_begin(j, "error", role_tag()[1], false);
        json_add_string(j, "message", text, n);
        json_end(j);
        json_write(2, j);
    } else {
        vcmdline_notice(fmt, ap);
    }
    va_end(ap);
    exit(1);
}
