// JSON Lines output: the object builder, the converter from printed lines to
// objects, and the standard streams that write each line as its object.
// Everything up to json_install_streams is async-signal-safe: fixed buffers
// on the caller's stack, no stdio, no malloc, no locale.
#include "config/json_line.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/run_config.h"
#include "config/write_whole.h"

namespace {

constexpr int schema_version = 1;
// Room kept free for ,"cut":true}\n and the terminator.
constexpr size_t tail_room = 16;

// Process state of the converted streams, not settings: they are installed
// once from the command line and no client resets them. server_lines is on
// while a client passes its server's lines on.
bool server_lines = false;
bool streams_installed = false;

// Types of key=value lines by their first key. A line whose first key is
// "megabytes" is told apart by its other keys (see figures_type).
struct KeyType {
    const char* key;
    const char* type;
};
constexpr KeyType type_by_first_key[] = {
    {"io_calls", "io"},
    {"stats", "rusage"},
    {"drop", "drops"},
    {"buflen", "header"},
    {"nbuf", "header"},
    {"time_limit", "header"},
    {"rate_limit", "header"},
    {"tos", "header"},
    {"reporting_interval", "header"},
    {"multicast_source", "header"},
    {"connect", "connect"},
    {"accept", "connect"},
    {"send_window_size", "window"},
    {"gaps", "pacing"},
    {"errno", "error"},
    {"tcp_retrans", "tcp"},
    {"tcp_rcv_rtt_ms", "tcp"},
    {"tcp_interval_sec", "tcp_interval"},
    {"tcp_stream", "tcp_stream"},
    {"bottleneck", "verdict"},
    {"udp_rcvd", "udpstats"},
    {"udp_sent", "udpstats_sent"},
    {"omitted_sec", "omit"},
};

size_t room(const JsonLine& j)
{
    size_t cap = sizeof j.text - tail_room;
    return j.len < cap ? cap - j.len : 0;
}

// Appends n bytes when they fit in the room before the tail; false if not.
bool put(JsonLine& j, const char* s, size_t n)
{
    if (n > room(j)) return false;
    memcpy(j.text + j.len, s, n);
    j.len += n;
    return true;
}

bool put_str(JsonLine& j, const char* s)
{
    return put(j, s, strlen(s));
}

size_t format_uint(char* dst, unsigned long long v)
{
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) dst[i] = tmp[n - 1 - i];
    return n;
}

size_t format_int(char* dst, long long v)
{
    if (v >= 0) return format_uint(dst, static_cast<unsigned long long>(v));
    dst[0] = '-';
    return 1 + format_uint(dst + 1, 0ULL - static_cast<unsigned long long>(v));
}

// Length of the valid UTF-8 sequence at s (n bytes left), 0 when invalid.
size_t utf8_length(const unsigned char* s, size_t n)
{
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned min;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The string's characters, escaped; stops (and marks the object cut) at
// the first piece that does not fit.
void put_escaped(JsonLine& j, const char* text, size_t n)
{
    static constexpr char hex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        char esc[8];
        size_t elen = 0;
        size_t take = 1;
        if (c == '"' || c == '\\') {
            esc[0] = '\\', esc[1] = static_cast<char>(c), elen = 2;
        } else if (c == '\n') {
            esc[0] = '\\', esc[1] = 'n', elen = 2;
        } else if (c == '\t') {
            esc[0] = '\\', esc[1] = 't', elen = 2;
        } else if (c == '\r') {
            esc[0] = '\\', esc[1] = 'r', elen = 2;
        } else if (c < 0x20 || c == 0x7F || (take = utf8_length(s + i, n - i)) == 0) {
            // Control characters and bytes that are not UTF-8: \u00XX of the byte.
            take = 1;
            memcpy(esc, "\\u00", 4);
            esc[4] = hex[c >> 4], esc[5] = hex[c & 0xF], elen = 6;
        }
        bool fits = elen ? put(j, esc, elen) : put(j, text + i, take);
        if (!fits) {
            j.cut = true;
            return;
        }
        i += take;
    }
}

// Opens a member: ,"key": (the key escaped). False (nothing written) when
// even the key does not fit.
bool put_key(JsonLine& j, const char* key, size_t kl)
{
    size_t before = j.len;
    bool was_cut = j.cut;
    j.cut = false;
    bool fits = put(j, ",\"", 2);
    if (fits) put_escaped(j, key, kl);
    fits = fits && !j.cut && put(j, "\":", 2);
    j.cut = was_cut || !fits;
    if (!fits) j.len = before;
    return fits;
}

// Whether text is a number by the JSON grammar.
bool is_json_number(const char* s, size_t n)
{
    size_t i = 0;
    auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return false;
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == n;
}

// "nan", "inf", "-nan", "infinity" and the like: a figure that could not
// be computed.
bool is_not_finite(const char* s, size_t n)
{
    if (n > 0 && (s[0] == '-' || s[0] == '+')) ++s, --n;
    return (n >= 3 && (strncasecmp(s, "nan", 3) == 0 || strncasecmp(s, "inf", 3) == 0));
}

bool starts(const char* p, const char* e, const char* word)
{
    size_t n = strlen(word);
    return static_cast<size_t>(e - p) >= n && memcmp(p, word, n) == 0;
}

// "v5.5.5: " at p: returns the end of the version digits (before ':') or null.
const char* version_end(const char* p, const char* e)
{
    if (p >= e || *p != 'v') return nullptr;
    const char* q = p + 1;
    for (int part = 0; part < 3; ++part) {
        const char* d = q;
        while (q < e && *q >= '0' && *q <= '9') ++q;
        if (q == d) return nullptr;
        if (part < 2) {
            if (q >= e || *q != '.') return nullptr;
            ++q;
        }
    }
    return (e - q >= 2 && q[0] == ':' && q[1] == ' ') ? q : nullptr;
}

struct Token {
    const char* key;
    size_t kl;
    const char* value;
    size_t vl;
    bool quoted;
};
constexpr int max_tokens = 64;

bool key_char(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// Splits "k=v k2=\"text\" ..." into tokens; 0 when the text is not wholly
// of that shape.
int split_pairs(const char* p, const char* e, Token* toks)
{
    int n = 0;
    while (p < e) {
        if (n == max_tokens) return 0;
        Token& t = toks[n];
        t.key = p;
        while (p < e && key_char(*p)) ++p;
        t.kl = static_cast<size_t>(p - t.key);
        if (t.kl == 0 || p >= e || *p != '=') return 0;
        ++p;
        t.quoted = p < e && *p == '"';
        if (t.quoted) {
            t.value = ++p;
            while (p < e && *p != '"') ++p;
            if (p >= e) return 0;
            t.vl = static_cast<size_t>(p - t.value);
            ++p;
        } else {
            t.value = p;
            while (p < e && *p != ' ') ++p;
            t.vl = static_cast<size_t>(p - t.value);
        }
        ++n;
        if (p < e && *p != ' ') return 0;
        while (p < e && *p == ' ') ++p;
    }
    return n;
}

bool has_key(const Token* toks, int n, const char* key)
{
    size_t kl = strlen(key);
    for (int i = 0; i < n; ++i)
        if (toks[i].kl == kl && memcmp(toks[i].key, key, kl) == 0) return true;
    return false;
}

const char* figures_type(const Token* toks, int n)
{
    const Token& first = toks[0];
    if (first.kl == 9 && memcmp(first.key, "megabytes", 9) == 0) {
        if (has_key(toks, n, "real_sec")) return "interval";
        if (has_key(toks, n, "tx_cpu") || has_key(toks, n, "rx_cpu")) return "brief";
        if (has_key(toks, n, "real_seconds")) return "result";
        if (has_key(toks, n, "cpu_seconds")) return "cpu";
    }
    for (const KeyType& k : type_by_first_key)
        if (strlen(k.key) == first.kl && memcmp(first.key, k.key, first.kl) == 0) return k.type;
    return "values";
}

void put_figures(JsonLine& j, const Token* toks, int n)
{
    for (int i = 0; i < n; ++i) {
        const Token& t = toks[i];
        // A repeated key (the running totals of an interval report repeat
        // the drop and loss keys) is named total_<key>.
        bool repeated = false;
        for (int k = 0; k < i && !repeated; ++k)
            repeated = toks[k].kl == t.kl && memcmp(toks[k].key, t.key, t.kl) == 0;
        char key[96];
        size_t kl = t.kl < sizeof key - 8 ? t.kl : sizeof key - 8;
        size_t off = 0;
        if (repeated) memcpy(key, "total_", 6), off = 6;
        memcpy(key + off, t.key, kl);
        key[off + kl] = '\0';
        if (t.quoted)
            json_add_string(j, key, t.value, t.vl);
        else
            json_add_value(j, key, t.value, t.vl);
    }
}

// "Warning: text", "Warning=\"text\"" (and Info, Debug): the object's text.
bool word_line(JsonLine& j, const char* p, const char* e, char role, bool from_server)
{
    static constexpr const char* words[][2] = {
        {"Warning", "warning"}, {"Info", "info"}, {"Debug", "debug"}};
    for (const auto& w : words) {
        if (!starts(p, e, w[0])) continue;
        const char* q = p + strlen(w[0]);
        const char* text;
        const char* end = e;
        if (starts(q, e, ": ")) {
            text = q + 2;
        } else if (starts(q, e, "=\"") && e[-1] == '"' && e - q >= 3) {
            text = q + 2;
            end = e - 1;
        } else {
            continue;
        }
        json_begin(j, w[1], role, from_server);
        json_add_string(j, "text", text, static_cast<size_t>(end - text));
        return true;
    }
    return false;
}

// "v5.5.5: Error: call: text" or "v5.5.5: text".
bool version_line(JsonLine& j, const char* p, const char* e, char role, bool from_server)
{
    const char* ve = version_end(p, e);
    if (ve == nullptr) return false;
    const char* rest = ve + 2;
    if (starts(rest, e, "Error: ")) {
        const char* msg = rest + 7;
        json_begin(j, "error", role, from_server);
        json_add_string(j, "version", p + 1, static_cast<size_t>(ve - p - 1));
        json_add_string(j, "message", msg, static_cast<size_t>(e - msg));
        const char* colon = nullptr;
        for (const char* q = msg; q + 1 < e; ++q)
            if (q[0] == ':' && q[1] == ' ') {
                colon = q;
                break;
            }
        if (colon) {
            json_add_string(j, "call", msg, static_cast<size_t>(colon - msg));
            json_add_string(j, "errno_text", colon + 2, static_cast<size_t>(e - colon - 2));
        }
        return true;
    }
    json_begin(j, "notice", role, from_server);
    json_add_string(j, "version", p + 1, static_cast<size_t>(ve - p - 1));
    json_add_string(j, "text", rest, static_cast<size_t>(e - rest));
    return true;
}

}  // namespace

bool json_output()
{
    return (run_config.format & FMT_JSON) != 0;
}

void json_begin(JsonLine& j, const char* type, char role, bool from_server)
{
    j.len = 0;
    j.cut = false;
    char num[32];
    put_str(j, "{\"schema\":");
    put(j, num, format_int(num, schema_version));
    put_str(j, ",\"type\":\"");
    put_str(j, type);
    put_str(j, "\",\"time\":");
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    size_t n = format_int(num, static_cast<long long>(now.tv_sec));
    num[n++] = '.';
    long usec = now.tv_nsec / 1000;
    for (long d = 100000; d > 0; d /= 10) num[n++] = static_cast<char>('0' + (usec / d) % 10);
    put(j, num, n);
    if (role == 't' || role == 'r') {
        put_str(j, ",\"role\":\"");
        put(j, &role, 1);
        put_str(j, "\"");
    }
    const char* ident = run_config.ident;
    if (ident[0] != '\0')
        json_add_string(j, "ident", ident + 1, strnlen(ident + 1, sizeof run_config.ident - 1));
    if (from_server) put_str(j, ",\"server\":true");
}

void json_add_string(JsonLine& j, const char* key, const char* text, size_t n)
{
    if (!put_key(j, key, strlen(key))) return;
    if (!put(j, "\"", 1)) {
        j.cut = true;
    } else {
        put_escaped(j, text, n);
    }
    // The closing quote always fits: put_escaped stopped before the tail.
    j.text[j.len++] = '"';
}

void json_add_int(JsonLine& j, const char* key, long long v)
{
    char num[24];
    size_t before = j.len;
    if (!put_key(j, key, strlen(key))) return;
    if (!put(j, num, format_int(num, v))) {
        j.len = before;
        j.cut = true;
    }
}

void json_add_value(JsonLine& j, const char* key, const char* text, size_t n)
{
    bool percent = n > 1 && text[n - 1] == '%' && is_json_number(text, n - 1);
    if (percent) --n;
    if (percent || is_json_number(text, n)) {
        size_t before = j.len;
        if (!put_key(j, key, strlen(key))) return;
        if (!put(j, text, n)) {
            j.len = before;
            j.cut = true;
        }
    } else if (is_not_finite(text, n)) {
        json_add_null(j, key);
    } else {
        json_add_string(j, key, text, n);
    }
}

void json_add_null(JsonLine& j, const char* key)
{
    size_t before = j.len;
    if (!put_key(j, key, strlen(key))) return;
    if (!put(j, "null", 4)) {
        j.len = before;
        j.cut = true;
    }
}

void json_end(JsonLine& j)
{
    // The tail was kept free for this.
    const char* end = j.cut ? ",\"cut\":true}\n" : "}\n";
    size_t n = strlen(end);
    memcpy(j.text + j.len, end, n);
    j.len += n;
    j.text[j.len] = '\0';
}

void json_write(int fd, const JsonLine& j)
{
    int saved = errno;
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGALRM);
    sigaddset(&hold, SIGINT);
    sigprocmask(SIG_BLOCK, &hold, &old);
    write_whole(fd, j.text, j.len, false);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
}

void json_from_text(JsonLine& j, const char* line, size_t n, bool from_server)
{
    const RunConfig& c = run_config;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    const char* p = line;
    const char* e = line + n;
    char own = c.trans ? 't' : 'r';
    char role = from_server ? (c.trans ? 'r' : 't') : own;

    // The identifier's label ("name: ") and the prefix "zarvel-t-name:".
    const char* ident = c.ident;
    size_t il = strnlen(ident, sizeof c.ident);
    if (il > 1 && static_cast<size_t>(e - p) >= il + 1 && memcmp(p, ident + 1, il - 1) == 0 &&
        p[il - 1] == ':' && p[il] == ' ')
        p += il + 1;
    const char* text = p;
    if (e - p >= 9 && memcmp(p, "zarvel-", 7) == 0 && (p[7] == 't' || p[7] == 'r')) {
        const char* q = p + 8;
        if (il > 0 && static_cast<size_t>(e - q) > il && memcmp(q, ident, il) == 0) q += il;
        if (q < e && *q == ':') {
            role = p[7];
            p = q + 1;
            if (p < e && *p == ' ') ++p;
        }
    }

    if (version_line(j, p, e, role, from_server) || word_line(j, p, e, role, from_server)) {
        json_end(j);
        return;
    }
    Token toks[max_tokens];
    int nt = split_pairs(p, e, toks);
    if (nt > 0) {
        json_begin(j, figures_type(toks, nt), role, from_server);
        put_figures(j, toks, nt);
    } else {
        json_begin(j, "text", role, from_server);
        json_add_string(j, "text", text, static_cast<size_t>(e - text));
    }
    json_end(j);
}

void json_server_lines(bool on)
{
    server_lines = on;
}

namespace {

// What a converted stream holds of a line whose end has not come yet: the
// cookies of the two stdio streams, alive as long as the process.
struct PendingLine {
    int fd;
    size_t len;
    char text[4096];
};
PendingLine pending_out = {1, 0, {}};
PendingLine pending_err = {2, 0, {}};

void emit(PendingLine& p)
{
    size_t n = p.len;
    p.len = 0;
    if (!json_output()) {
        // A server serving a client, or a child about to run a program:
        // the text as it is.
        write_whole(p.fd, p.text, n, false);
        return;
    }
    if (n == 0 || (n == 1 && p.text[0] == '\n')) return;  // separator lines carry nothing
    JsonLine j;
    json_from_text(j, p.text, n, server_lines);
    json_write(p.fd, j);
}

ssize_t stream_write(void* cookie, const char* data, size_t n)
{
    auto& p = *static_cast<PendingLine*>(cookie);
    int saved = errno;
    for (size_t i = 0; i < n; ++i) {
        p.text[p.len++] = data[i];
        if (data[i] == '\n' || p.len == sizeof p.text) emit(p);
    }
    errno = saved;
    return static_cast<ssize_t>(n);
}

void emit_partial_lines()
{
    if (pending_out.len) emit(pending_out);
    if (pending_err.len) emit(pending_err);
}

FILE* converted_stream(PendingLine& p)
{
    cookie_io_functions_t io = {};
    io.write = stream_write;
    FILE* f = fopencookie(&p, "w", io);
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

void json_install_streams(int argc, char** argv)
{
    bool wanted = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-fjson") == 0) wanted = true;
    if (!wanted || streams_installed) return;
    FILE* out = converted_stream(pending_out);
    FILE* errs = converted_stream(pending_err);
    if (out == nullptr || errs == nullptr) return;  // no memory: plain text
    fflush(stdout);
    fflush(stderr);
    stdout = out;
    stderr = errs;
    streams_installed = true;
    run_config.format |= FMT_JSON | FMT_PARSE;
    atexit(emit_partial_lines);
}
