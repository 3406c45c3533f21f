// Option values: the glued-or-next decision of getoptvalp and the number
// readers of each value family with their unit suffixes. Nothing here exits:
// every refusal comes back as the message text for the caller to print.
#include "config/option_values.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/messages.h"
#include "config/run_config.h"

namespace {

// These texts are printf formats handed to message(), so a changed conversion needs the matching
// argument at its callers: %ld takes a long, %d an int, %f a double. The newline belongs to the
// text, because the caller prints the message as it is.
constexpr char bad_buflen_number[] = "invalid buflen = %ld\n";
constexpr char bad_buflen_text[] = "invalid buflen = %s\n";
constexpr char bad_window_number[] = "invalid %s = %d\n";
constexpr char bad_window_text[] = "invalid %s = %s\n";
constexpr char bad_nbuf[] = "invalid nbuf = %s\n";
constexpr char bad_rate[] = "invalid rate = %s\n";
constexpr char bad_time[] = "invalid %s = %f\n";  // "timeout" or "interval"
constexpr char bad_precedence[] = "invalid precedence = %ld\n";
constexpr char bad_dscp[] = "invalid dscp = %ld\n";
constexpr char bad_tos[] = "invalid tos = %ld\n";
constexpr char bad_idle_form[] = "invalid idle-data-timeout parameter = %s\n";
constexpr char bad_idle_scan[] = "error scanning idle-data-timeout parameter = %s\n";
constexpr char bad_idle_min[] = "invalid value for idle-data-timeout minimum = %f\n";
constexpr char bad_idle_default[] = "invalid value for idle-data-timeout default = %f\n";
constexpr char bad_idle_max[] = "invalid value for idle-data-timeout maximum = %f\n";
constexpr char bad_idle_order[] = "error: idle-data-timeout maximum of %f < minimum of %f\n";
constexpr char bad_idle_single[] = "invalid value for idle-data-timeout = %f\n";
constexpr char bad_limit_text[] = "invalid %s parameter = %s\n";
constexpr char bad_limit_value[] = "invalid value for %s = %f\n";
// A whole-number long option refused: its name, the text and what it allows.
constexpr char bad_whole_number[] = "invalid value for %s = %s%s\n";
constexpr char bad_cpu_list[] = "invalid affinity list = %s\n";
constexpr char bad_limit[] = "invalid value for %s = %s\n";  // "max-rate", "fq-rate"

// The attribute sits on a separate declaration because GCC does not accept it after the parameter
// list of a definition. It lets the compiler check the arguments against the format.
std::string message(const char* fmt, ...) ZARVEL_PRINTF(1, 2);

// The whole message, however long the value text it echoes.
std::string message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken before the
    // first vsnprintf.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed is one more than the string's length, since vsnprintf also writes a
    // terminating null; that lands on the string's own terminator. When measuring fails or gives
    // 0, the result is an empty string.
    if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// The unit suffix: the last character of the value text, or 0 when empty.
char last_char(const char* text)
{
    size_t len = std::strlen(text);
    return len ? text[len - 1] : '\0';
}

// Reads a real number from the start of text into *value; leaves *value
// alone when the text holds no number. strtod rather than sscanf: an
// out-of-range text gives an infinity instead of undefined behaviour.
bool read_real(const char* text, double* value)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod leaves end at the start when it converted nothing. Text after the number is accepted
    // here, so "5m" gives 5 and the caller looks at the suffix itself.
    if (end == text) return false;
    *value = v;
    return true;
}

bool is_ascii_letter(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// A time in seconds with the unit suffix m or h (and d when days): a text
// without a number keeps previous, 0 becomes zero_means before the suffix.
// name is the field named in the refusal.
Converted<double> time_value(const char* text, double previous, double zero_means, bool days,
                             const char* name)
{
    Converted<double> r;
    double t = previous;
    // The return value is ignored on purpose: without a number t still holds previous, and the
    // checks and suffix below then apply to that value.
    read_real(text, &t);
    if (t < 0) {
        r.error = message(bad_time, name, t);
        return r;
    }
    // The replacement comes before the suffix is applied, so with a zero_means of 10 the text "0m"
    // becomes 10 * 60 = 600 seconds.
    if (t == 0) t = zero_means;
    switch (last_char(text)) {
    case 'm': case 'M': t *= 60; break;
    case 'h': case 'H': t *= 3600; break;
    case 'd': case 'D': if (days) t *= 86400; break;
    }
    // The range is checked after scaling, because a number that fits by itself may not fit as
    // minutes, hours or days. NaN passes both tests above and is stopped here.
    if (!usable_seconds(t)) {
        r.error = message(bad_time, name, t);
        return r;
    }
    r.value = t;
    return r;
}

}  // namespace

bool usable_seconds(double t)
{
    // Comparisons with NaN are false, so it fails here without a test of its own, and infinity
    // fails the upper bound.
    return t >= 0 && t <= MAX_SECONDS;
}

const char* getoptvalp(char** argv, int index, int reqval, int* skiparg)
{
    *skiparg = 0;
    size_t len = std::strlen(argv[0]);
    // An index beyond the end of the option is held to its terminating null, so glued is then an
    // empty string and not a pointer outside the argument.
    const char* glued = argv[0] + (static_cast<size_t>(index) < len ? index : len);
    if (*glued) return glued;
    // An empty glued string tells the caller that no value was given. A next argument starting
    // with '-' counts as an option even when reqval is set, so a negative value has to be glued
    // on.
    if (!argv[1] || argv[1][0] == '-') return glued;
    // Another option follows, so argv[1] cannot be the host.
    if (argv[2] && argv[2][0] == '-') {
        *skiparg = 1;
        return argv[1];
    }
    if (reqval) {
        *skiparg = 1;
        return argv[1];
    }
    // The last case is an optional value followed by something that may be the host. An IPv4 or
    // IPv6 address or a text starting with a letter is left for the host, while "10m" starts with
    // a digit, is no address and is taken as the value.
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, argv[1], &a4) == 1 || inet_pton(AF_INET6, argv[1], &a6) == 1 ||
        is_ascii_letter(argv[1][0]))
        return glued;
    *skiparg = 1;
    return argv[1];
}

Converted<int> buflen_value(const char* text)
{
    Converted<int> r;
    long n = plain_value(text);
    // A text without digits reads as 0 and is refused here too. With n at least 1, the overflow
    // test below needs to look at the upper end only.
    if (n < 1) {
        r.error = message(bad_buflen_number, n);
        return r;
    }
    long mult = 1;
    switch (last_char(text)) {
    case 'k': case 'K': mult = 1024; break;
    case 'm': case 'M': mult = 1024 * 1024; break;
    }
    // Dividing the limit avoids overflowing the product under test. For the suffix m, INT_MAX /
    // 1048576 is 2047, so "2047m" passes and "2048m" is refused.
    if (n > INT_MAX / mult) {
        r.error = message(bad_buflen_text, text);
        return r;
    }
    r.value = static_cast<int>(n * mult);
    return r;
}

Converted<int> window_value(const char* text, const char* name)
{
    Converted<int> r;
    long n = plain_value(text);
    long long mult = 1024;  // a plain number counts kilobytes
    switch (last_char(text)) {
    case 'm': case 'M': mult = 1024 * 1024; break;
    case 'g': case 'G': mult = 1024 * 1024 * 1024; break;
    case 'b': case 'B': mult = 1; break;
    }
    // Holding n to the int range first keeps the multiplication within long long, at most 2^31 *
    // 2^30 = 2^61 in size. A number outside it becomes LLONG_MAX, which the next test refuses.
    long long product = (n >= INT_MIN && n <= INT_MAX) ? n * mult : LLONG_MAX;
    // "64" gives 65536 and passes; "2g" gives 2147483648, one above INT_MAX, and is refused. The
    // message echoes the text because such a product does not fit the %d of the other one.
    if (product < INT_MIN || product > INT_MAX) {
        r.error = message(bad_window_text, name, text);
        return r;
    }
    if (product < 0) {
        r.error = message(bad_window_number, name, static_cast<int>(product));
        return r;
    }
    r.value = static_cast<int>(product);
    return r;
}

CountValue count_value(const char* text)
{
    CountValue r;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // strtoull would turn "-5" into 2^64 - 5 buffers.
    if (*p == '-') {
        r.error = message(bad_nbuf, text);
        return r;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8, unlike plain_value,
    // which reads decimal only.
    unsigned long long n = std::strtoull(text, &end, 0);
    if (end == text || errno == ERANGE) {
        r.error = message(bad_nbuf, text);
        return r;
    }
    // Zero selects the default of 2048 buffers and returns before the suffix is looked at, so "0k"
    // is also 2048 buffers and bytes stays 0.
    if (n == 0) {
        r.nbuf = 2048;
        return r;
    }
    uint64_t mult = 0;  // 0: a count of buffers
    switch (last_char(text)) {
    case 'b': case 'B': mult = 1; break;
    case 'k': case 'K': mult = uint64_t{1} << 10; break;
    case 'm': case 'M': mult = uint64_t{1} << 20; break;
    case 'g': case 'G': mult = uint64_t{1} << 30; break;
    case 't': case 'T': mult = uint64_t{1} << 40; break;
    case 'p': case 'P': mult = uint64_t{1} << 50; break;
    }
    if (mult == 0) {
        r.nbuf = n;
        return r;
    }
    // Checked by division, since an unsigned product would wrap silently: "16383p" fits, while
    // "16384p" is 2^14 * 2^50 = 2^64 and is refused.
    if (n > UINT64_MAX / mult) {
        r.error = message(bad_nbuf, text);
        return r;
    }
    r.nbuf = n * mult;
    r.bytes = 1;
    return r;
}

RateValue rate_value(const char* text)
{
    RateValue r;
    double v = 0;
    if (!read_real(text, &v)) {
        r.error = message(bad_rate, text);
        return r;
    }
    size_t len = std::strlen(text);
    switch (last_char(text)) {
    case 'm': case 'M': v *= 1000; break;
    case 'g': case 'G': v *= 1000000; break;
    // The scale letter of a packet rate stands before the p: "50kp" gives 50000 with pps set. The
    // length test keeps a lone "p" from reading in front of the text.
    case 'p':
        r.pps = 1;
        if (len > 1) {
            char scale = text[len - 2];
            if (scale == 'k' || scale == 'K') v *= 1000;
            else if (scale == 'm' || scale == 'M') v *= 1000000;
        }
        break;
    }
    // Negative, not a number, or beyond the 32-bit field: refused rather
    // than cast.
    if (!(v >= 0) || v >= 4294967296.0) {
        r.error = message(bad_rate, text);
        r.pps = 0;
        return r;
    }
    uint32_t rate = static_cast<uint32_t>(v);
    // The zero test follows truncation, so "0.5" ends up as RATE_UNLIMITED just as "0" does.
    r.rate = rate ? rate : RATE_UNLIMITED;
    return r;
}

Converted<double> timeout_value(const char* text, double previous)
{
    return time_value(text, previous, 10, true, "timeout");
}

Converted<double> interval_value(const char* text, double previous)
{
    return time_value(text, previous, 1, false, "interval");
}

Converted<int> tos_value(const char* text)
{
    Converted<int> r;
    // Base 0 accepts hexadecimal, so "0xb8t" stores the whole byte 184.
    long n = std::strtol(text, nullptr, 0);
    long stored = 0;
    switch (last_char(text)) {
    case 'p': case 'P':
        if (n < 0 || n > 7) {
            r.error = message(bad_precedence, n);
            return r;
        }
        // The precedence fills the top three bits of the byte: "5p" gives 5 << 5 = 160.
        stored = n << 5;
        break;
    case 't': case 'T':
        stored = n;
        break;
    default:
        if (n < 0 || n > 63) {
            r.error = message(bad_dscp, n);
            return r;
        }
        // A DSCP value fills the upper six bits, leaving the low two at 0: "46" gives 46 << 2 =
        // 184.
        stored = n << 2;
        break;
    }
    // The two shifted forms reach at most 224 and 252, so this test matters for the whole-byte
    // form, which arrives unchecked.
    if (stored < 0 || stored > 255) {
        r.error = message(bad_tos, stored);
        return r;
    }
    r.value = static_cast<int>(stored);
    return r;
}

long plain_value(const char* text)
{
    // Parsing stops at a unit suffix, which is why buflen_value and window_value can read the
    // number here and fetch the suffix with last_char.
    return std::strtol(text, nullptr, 10);
}

IdleDataValue idle_data_value(const char* text, double previous_min)
{
    IdleDataValue r;
    const char* slash = std::strchr(text, '/');
    if (!slash) {
        double v = previous_min;
        read_real(text, &v);
        // Zero is refused here, so a text without a number passes only when previous_min is itself
        // above 0.
        if (!(v > 0) || !usable_seconds(v)) {
            r.error = message(bad_idle_single, v);
            return r;
        }
        r.min = r.def = r.max = v;
        return r;
    }
    if (!std::strchr(slash + 1, '/')) {
        r.error = message(bad_idle_form, text);
        return r;
    }
    // The form "%lf/%lf/%lf": three numbers, each followed by a "/" but the last.
    double v[3] = {0, 0, 0};
    int got = 0;
    const char* p = text;
    while (got < 3) {
        char* end = nullptr;
        v[got] = std::strtod(p, &end);
        if (end == p) break;
        ++got;
        // The third number needs no slash behind it. A wrong separator after the second, as in
        // "1/2x/3", leaves got at 2 and is reported as a scan error.
        if (got < 3 && *end != '/') break;
        p = end + 1;
    }
    if (got < 3) {
        r.error = message(bad_idle_scan, text);
        return r;
    }
    if (!(v[0] > 0) || !usable_seconds(v[0])) {
        r.error = message(bad_idle_min, v[0]);
        return r;
    }
    if (!(v[1] > 0) || !usable_seconds(v[1])) {
        r.error = message(bad_idle_default, v[1]);
        return r;
    }
    if (!(v[2] > 0) || !usable_seconds(v[2])) {
        r.error = message(bad_idle_max, v[2]);
        return r;
    }
    if (v[0] > v[2]) {
        r.error = message(bad_idle_order, v[2], v[0]);
        return r;
    }
    r.min = v[0];
    r.def = v[1];
    r.max = v[2];
    return r;
}

Converted<double> limit_seconds_value(const char* name, const char* text)
{
    Converted<double> r;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The whole text must be the number, so "10s" is refused, unlike in the time options that take
    // a suffix.
    if (end == text || *end != '\0') {
        r.error = message(bad_limit_text, name, text);
        return r;
    }
    if (!usable_seconds(v)) {
        r.error = message(bad_limit_value, name, v);
        return r;
    }
    r.value = v;
    return r;
}

namespace {

// A whole number from lo to hi; the refusal names the option (without its
// dashes) and adds `allowed` after the text.
Converted<int> whole_number_value(const char* name, const char* text, long lo, long hi,
                                  const char* allowed)
{
    Converted<int> r;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // errno is cleared before strtol so that ERANGE can only come from this call. The bounds given
    // by the callers must fit an int, or the cast below would change the value.
    if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        r.error = message(bad_whole_number, name, text, allowed);
        return r;
    }
    r.value = static_cast<int>(v);
    return r;
}

}  // namespace

Converted<int> max_clients_value(const char* text)
{
    return whole_number_value("max-clients", text, 0, 1000000, "");
}

Converted<int> udp_batch_value(const char* text)
{
    return whole_number_value("udp-batch", text, 1, MAXUDPBATCH, " (1 to 64)");
}

Converted<int> process_count_value(const char* name, const char* text)
{
    return whole_number_value(name, text, 1, MAXSTREAM, " (1 to 128)");
}

Converted<int> cpu_list_value(const char* text, int* cpus)
{
    // cpus needs room for MAXSTREAM entries. It is filled while the list is being read, so after a
    // refusal it may already hold the first CPUs and must not be used.
    Converted<int> r;
    const char* p = text;
    int n = 0;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        long first = std::strtol(p, &end, 10);
        // A missing number also ends up here, so an empty text and a trailing comma as in "0,2,"
        // are refused.
        if (end == p || errno == ERANGE || first < 0 || first >= CPU_SETSIZE) break;
        long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            last = std::strtol(p, &end, 10);
            if (end == p || errno == ERANGE || last < first || last >= CPU_SETSIZE) break;
            p = end;
        }
        // "0,2,4-7" stores 0, 2, 4, 5, 6, 7 and returns 6. Once MAXSTREAM entries are stored,
        // further CPUs are dropped without an error, though their syntax is still checked.
        // Repeated numbers are kept.
        for (long cpu = first; cpu <= last && n < MAXSTREAM; ++cpu) cpus[n++] = static_cast<int>(cpu);
        if (*p == '\0') {
            r.value = n;
            return r;
        }
        if (*p != ',') break;
        ++p;
    }
    r.error = message(bad_cpu_list, text);
    return r;
}

Converted<uint32_t> kbps_value(const char* name, const char* text, bool zero_allowed)
{
    Converted<uint32_t> r;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The suffix is stepped over so that the check below can demand the end of the text: "10m"
    // gives 10000, "10mx" is refused.
    if (end != text && (*end == 'm' || *end == 'M')) {
        v *= 1000;
        ++end;
    } else if (end != text && (*end == 'g' || *end == 'G')) {
        v *= 1000000;
        ++end;
    }
    if (end == text || *end != '\0' || !(v >= 0) || v >= 4294967295.0) {
        r.error = message(bad_limit, name, text);
        return r;
    }
    r.value = static_cast<uint32_t>(v);
    // Tested after truncation, so "0.5" is refused as well where zero is not allowed.
    if (r.value == 0 && !zero_allowed) r.error = message(bad_limit, name, text);
    return r;
}

bool congestion_name_valid(const char* name)
{
    size_t len = std::strlen(name);
    // Linux holds these names in 16 bytes including the terminating null, which leaves 15
    // characters.
    if (len == 0 || len > 15) return false;
    for (const char* p = name; *p; ++p) {
        char ch = *p;
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

timeval split_time(double t)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t);
    // Taking off the whole seconds first leaves a fraction below 1, so tv_usec stays under
    // 1000000: 2.75 becomes 2 s and 750000 us.
    tv.tv_usec = static_cast<suseconds_t>((t - static_cast<double>(tv.tv_sec)) * 1000000);
    return tv;
}

int version_integer(int major, int minor, int delta)
{
    // The long long factors keep the sum from overflowing before it is clamped, whatever ints are
    // passed in.
    long long v = major * 10000LL + minor * 100LL + delta;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

uint64_t buffers_of_bytes(uint64_t bytes, int buflen)
{
    return bytes / static_cast<uint64_t>(buflen);
}

double exact_kbps_of_pps(uint32_t pps, int buflen)
{
    // Converting pps first makes the whole product floating point, so it cannot overflow an
    // integer: 1000 packets of 1460 bytes give 11680 Kbps.
    return static_cast<double>(pps) * buflen * 8 / 1000;
}

uint64_t bytes_per_second(uint32_t kbps)
{
    // Widened before multiplying, because 32 bits would overflow above 34359738 Kbps.
    return static_cast<uint64_t>(kbps) * 125;
}

uint32_t kbps_of_pps(uint32_t pps, int buflen, bool for_old_server)
{
    double kbps = exact_kbps_of_pps(pps, buflen);
    if (for_old_server) {
        if (!(kbps >= 0)) return 0;
        // The range is settled before the cast, which would be undefined for a larger value. For
        // 10 packets of 10 bytes, 0.8 Kbps, this branch returns 0 and the one below returns 1.
        if (kbps >= static_cast<double>(RATE_UNLIMITED)) return RATE_UNLIMITED - 1;
        return static_cast<uint32_t>(kbps);
    }
    if (kbps >= static_cast<double>(RATE_UNLIMITED)) return RATE_UNLIMITED;
    if (kbps < 1) return 1;
    return static_cast<uint32_t>(kbps);
}

double seconds_at_rate(double bytes, uint32_t kbps)
{
    // 1000000 bytes at 8000 Kbps take 1 second. At a rate of 0 the floating-point division gives
    // infinity, or NaN for 0 bytes, so callers need a rate above 0 for a usable time.
    return bytes / static_cast<double>(bytes_per_second(kbps));
}
