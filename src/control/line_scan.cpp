// Range-checked scanning of control lines (greetings, verdicts, the
// parameter line). The matching rules are scanf's; a number that does not
// fit its field stops the scan instead of wrapping.
#include "control/line_scan.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

bool is_blank(char ch)
{
    // Without the cast, a byte above 127 would be negative where char is signed, which isspace
    // does not accept.
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

void skip_blanks(const char*& p)
{
    while (is_blank(*p)) ++p;
}

void stop(LineScan& s, bool range)
{
    s.stopped = true;
    s.out_of_range = range;
}

// A signed decimal number within [lo, hi].
bool signed_num(LineScan& s, long long lo, long long hi, long long* out)
{
    if (s.stopped) return false;
    skip_blanks(s.p);
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise pass for an overflow
    // here.
    errno = 0;
    long long v = std::strtoll(s.p, &end, 10);
    if (end == s.p) {
        stop(s, false);
        return false;
    }
    if (errno == ERANGE || v < lo || v > hi) {
        stop(s, true);
        return false;
    }
    s.p = end;
    *out = v;
    return true;
}

// An unsigned number in the given base within [0, hi]. A minus sign, which
// scanf would wrap around, makes the number out of range.
bool unsigned_num(LineScan& s, int base, unsigned long long hi, unsigned long long* out)
{
    if (s.stopped) return false;
    skip_blanks(s.p);
    const char* digits = s.p;
    bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+') ++digits;
    unsigned char first = static_cast<unsigned char>(*digits);
    // strtoull would itself skip blanks and take a sign after the one stepped over above, so a
    // digit must come next: "+-1" ends as a mismatch, not as a number.
    if (!(base == 16 ? std::isxdigit(first) : std::isdigit(first))) {
        stop(s, false);
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(digits, &end, base);
    // With hi at UINT64_MAX no v can exceed it, so ERANGE alone reveals an overflow there. A minus
    // sign stops even "-0".
    if (negative || errno == ERANGE || v > hi) {
        stop(s, true);
        return false;
    }
    s.p = end;
    *out = v;
    return true;
}

}  // namespace

void scan_text(LineScan& s, const char* text)
{
    if (s.stopped) return;
    for (; *text; ++text) {
        if (is_blank(*text)) {
            skip_blanks(s.p);
        } else if (*s.p == *text) {
            ++s.p;
        } else {
            // What matched before this character stays consumed. The end of the line lands here
            // too, since its null equals no character of text.
            stop(s, false);
            return;
        }
    }
}

void scan_num(LineScan& s, int* dst)
{
    long long v;
    if (!signed_num(s, INT_MIN, INT_MAX, &v)) return;
    *dst = static_cast<int>(v);
    ++s.matched;
}

void scan_num(LineScan& s, uint64_t* dst)
{
    unsigned long long v;
    if (!unsigned_num(s, 10, UINT64_MAX, &v)) return;
    *dst = v;
    ++s.matched;
}

void scan_num(LineScan& s, uint32_t* dst)
{
    unsigned long long v;
    if (!unsigned_num(s, 10, UINT32_MAX, &v)) return;
    *dst = static_cast<uint32_t>(v);
    ++s.matched;
}

void scan_num(LineScan& s, uint16_t* dst)
{
    unsigned long long v;
    if (!unsigned_num(s, 10, UINT16_MAX, &v)) return;
    *dst = static_cast<uint16_t>(v);
    ++s.matched;
}

void scan_num(LineScan& s, double* dst)
{
    if (s.stopped) return;
    skip_blanks(s.p);
    char* end = nullptr;
    double v = std::strtod(s.p, &end);
    // Only a missing number stops the scan. strtod also reads "inf" and "nan", which count as
    // matches.
    if (end == s.p) {
        stop(s, false);
        return;
    }
    s.p = end;
    *dst = v;
    ++s.matched;
}

void scan_hex(LineScan& s, int* dst)
{
    unsigned long long v;
    // Values above INT_MAX are kept as bits: FFFFFFFF becomes -1 in the int, and a cast to
    // uint32_t gives it back.
    if (!unsigned_num(s, 16, UINT32_MAX, &v)) return;
    *dst = static_cast<int>(static_cast<uint32_t>(v));
    ++s.matched;
}

void scan_word(LineScan& s, char* dst, int width)
{
    if (s.stopped) return;
    skip_blanks(s.p);
    int n = 0;
    // The null needs its own test because is_blank is false for it. Characters beyond width stay
    // for the next step.
    while (n < width && s.p[n] != '\0' && !is_blank(s.p[n])) {
        dst[n] = s.p[n];
        ++n;
    }
    if (n == 0) {
        stop(s, false);
        return;
    }
    dst[n] = '\0';
    s.p += n;
    ++s.matched;
}

int scan_version(const char* line, const char* lead, int* major, int* minor, int* delta)
{
    LineScan s{line};
    // A mismatch in lead makes every later step a no-op, so the result is 0.
    scan_text(s, lead);
    scan_num(s, major);
    scan_text(s, ".");
    scan_num(s, minor);
    scan_text(s, ".");
    scan_num(s, delta);
    return s.matched;
}
