// Stamped output (--timestamps). Standard output and standard error become
// stdio streams whose write function puts the stamp before every line that
// starts in the data it is given; the interval reports and the interruption
// line, written straight to descriptor 1 by signal handlers, take their
// stamp from format_stamp. Writes run_config.utc_offset.
#include "config/timestamps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "config/messages.h"
#include "config/run_config.h"
#include "config/write_whole.h"

namespace {

// One stamping stream per descriptor: where it writes and whether the next
// byte begins a line.
struct StampedFd {
    int fd;
    bool at_line_start;
};

// File-local: the cookies of the two stdio streams, alive as long as the
// process; the line state of a stream goes on across clients, so no client
// resets them.
StampedFd stamped_out{1, true};
StampedFd stamped_err{2, true};

ssize_t stamped_write(void* cookie, const char* buf, size_t size)
{
    auto* s = static_cast<StampedFd*>(cookie);
    size_t done = 0;
    while (done < size) {
        if (s->at_line_start) {
            char stamp[STAMP_MAX];
            size_t n = format_stamp(stamp);
            if (write_whole(s->fd, stamp, n, false) < n) return -1;
            s->at_line_start = false;
        }
        size_t end = done;
        while (end < size && buf[end] != '\n') ++end;
        if (end < size) {
            ++end;  // the newline
            s->at_line_start = true;
        }
        if (write_whole(s->fd, buf + done, end - done, false) < end - done) return -1;
        done = end;
    }
    return static_cast<ssize_t>(size);
}

FILE* stamped_stream(StampedFd* s, int mode)
{
    cookie_io_functions_t io = {};
    io.write = stamped_write;
    FILE* f = fopencookie(s, "w", io);
    if (f == nullptr) err("fopencookie");
    setvbuf(f, nullptr, mode, BUFSIZ);
    return f;
}

// Puts v as exactly n digits.
char* put_digits(char* p, long v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + n;
}

// Year, month and day of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar, as the C library counts).
void civil_from_days(long z, long* y, int* m, int* d)
{
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

void take_utc_offset()
{
    time_t now = time(nullptr);
    tm local = {};
    localtime_r(&now, &local);
    run_config.utc_offset = local.tm_gmtoff;
}

void start_timestamps()
{
    take_utc_offset();
    fflush(stdout);
    fflush(stderr);
    stdout = stamped_stream(&stamped_out, _IOFBF);
    stderr = stamped_stream(&stamped_err, _IOLBF);
}

size_t format_stamp(char* out)
{
    return format_stamp(out, (run_config.format & FMT_PARSE) != 0);
}

size_t format_stamp(char* out, bool parse)
{
    const RunConfig& c = run_config;
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long secs = static_cast<long>(ts.tv_sec) + c.utc_offset;
    long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long rest = secs - days * 86400;
    long year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    char* p = out;
    if (parse) {
        for (const char* k = "time="; *k; ++k) *p++ = *k;
    }
    p = put_digits(p, year, 4);
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    *p++ = 'T';
    p = put_digits(p, rest / 3600, 2);
    *p++ = ':';
    p = put_digits(p, rest / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, rest % 60, 2);
    *p++ = '.';
    p = put_digits(p, ts.tv_nsec / 1000000, 3);
    long off = c.utc_offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = put_digits(p, off / 3600, 2);
    *p++ = ':';
    p = put_digits(p, off / 60 % 60, 2);
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}
