// The signal-safe printf subset of the interval reports. Doubles are
// rounded exactly: the value's binary mantissa times 10^precision is an
// integer of at most 70 bits, shifted right by the binary exponent with
// ties going to the even neighbour, which is what glibc's printf prints.
#include "report/safe_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "config/write_whole.h"

namespace {

using u128 = unsigned __int128;

void put(SafeLine& line, char ch)
{
    if (line.len < sizeof line.text) line.text[line.len++] = ch;
}

void put_padded(SafeLine& line, const char* digits, size_t n, int width)
{
    for (int pad = width - static_cast<int>(n); pad > 0; --pad) put(line, ' ');
    for (size_t i = 0; i < n; ++i) put(line, digits[i]);
}

// Writes the decimal digits of v backwards into the end of tmp; returns the
// first digit's index.
size_t digits_of(u128 v, char* tmp, size_t end, size_t min_digits)
{
    size_t i = end;
    do {
        tmp[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while ((v != 0 || end - i < min_digits) && i > 0);
    return i;
}

// |value| * 10^prec rounded to the nearest integer, ties to even, from the
// bits of the double (no libm call, nothing that touches errno).
u128 scaled_round(double value, int prec)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
    if (biased != 0) mant |= uint64_t{1} << 52;
    int shift = biased != 0 ? 1075 - biased : 1074;  // |value| = mant / 2^shift
    u128 scaled = mant;
    for (int i = 0; i < prec; ++i) scaled *= 10;
    if (shift <= 0) return scaled << -shift;  // callers keep |value| below 1e18
    if (shift >= 100) return 0;               // far below half a unit
    u128 q = scaled >> shift;
    u128 rem = scaled & ((static_cast<u128>(1) << shift) - 1);
    u128 half = static_cast<u128>(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    return q;
}

bool negative(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) != 0;
}

void put_double(SafeLine& line, double value, int width, int prec)
{
    char tmp[64];
    size_t end = sizeof tmp;
    bool nan = value != value;
    if (nan || value >= 1e18 || value <= -1e18) {
        // Never reached by a report (2^64 bytes are 1.8e13 MB); kept finite.
        const char* word = nan ? "nan" : "inf";
        size_t n = 0;
        if (!nan && value < 0) tmp[n++] = '-';
        for (const char* w = word; *w; ++w) tmp[n++] = *w;
        put_padded(line, tmp, n, width);
        return;
    }
    u128 q = scaled_round(value, prec);
    u128 unit = 1;
    for (int i = 0; i < prec; ++i) unit *= 10;
    size_t i = end;
    if (prec > 0) {
        i = digits_of(q % unit, tmp, end, static_cast<size_t>(prec));
        tmp[--i] = '.';
    }
    i = digits_of(q / unit, tmp, i, 1);
    if (negative(value)) tmp[--i] = '-';
    put_padded(line, tmp + i, end - i, width);
}

void put_integer(SafeLine& line, long long value, int width)
{
    char tmp[32];
    size_t end = sizeof tmp;
    u128 mag = value < 0 ? static_cast<u128>(-(value + 1)) + 1 : static_cast<u128>(value);
    size_t i = digits_of(mag, tmp, end, 1);
    if (value < 0) tmp[--i] = '-';
    put_padded(line, tmp + i, end - i, width);
}

}  // namespace

void safe_append(SafeLine& line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            put(line, *p);
            continue;
        }
        const char* start = p++;
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int prec = 6;
        if (*p == '.') {
            prec = 0;
            ++p;
            while (*p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
            if (prec > 9) prec = 9;
        }
        if (*p == 'f') {
            put_double(line, va_arg(ap, double), width, prec);
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
            put_integer(line, va_arg(ap, long long), width);
            p += 2;
        } else if (*p == 's') {
            const char* s = va_arg(ap, const char*);
            size_t n = 0;
            while (s[n]) ++n;
            put_padded(line, s, n, width);
        } else if (*p == '%') {
            put(line, '%');
        } else {
            for (const char* q = start; q <= p && *q; ++q) put(line, *q);
            if (!*p) break;
        }
    }
    va_end(ap);
}

void safe_write(int fd, const SafeLine& line)
{
    write_whole(fd, line.text, line.len, false);
}
