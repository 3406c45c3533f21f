// Clocks and resource usage: the start readings of a measurement, the end
// readings, and the one-line resource-usage text of the final results.
// Writes run_config.time0, timep, timepk, ru0, realt, cput.
#include "report/clocks.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/messages.h"
#include "config/run_config.h"
#include "report/omit.h"

namespace {

// Measures a transfer by difference: prep_timer stores the start readings in run_config, and
// read_timer takes the end readings, adds the usage of the reaped workers, renders the text and
// sets realt and cput. prep_timer has to run first, since everything is relative to time0 and ru0.
// render_rusage walks a template of percent letters and sends each piece through append, which
// alone keeps the text inside its buffer. scan_cpu_share reads the CPU share back out of such a
// text, so its patterns must change together with the two templates here.
constexpr const char* rusage_plain = "%Uuser %Ssys %Ereal %P %Xi+%Dd %Mmaxrss %F+%Rpf %Ccsw";
constexpr const char* rusage_parse =
    "user=%U system=%S elapsed=%E cpu=%P memory=%Xi+%Dd-%Mmaxrss io=%F+%Rpf swaps=%Ccsw";

// Appends a formatted piece to out; the text is cut at outsize - 1 characters.
__attribute__((format(printf, 4, 5))) void append(char* out, size_t outsize, size_t& used,
                                                  const char* piece_fmt, ...)
{
    // used stays at or below outsize - 1, so once the text is full each later piece stops here and
    // the text stays terminated.
    if (used + 1 >= outsize) return;
    va_list ap;
    va_start(ap, piece_fmt);
    int n = vsnprintf(out + used, outsize - used, piece_fmt, ap);
    va_end(ap);
    if (n < 0) return;
    used += static_cast<size_t>(n);
    // vsnprintf returns the length the whole piece would have had, not what fitted, so a cut piece
    // pushes used past the end; it goes back to the index of the terminating zero.
    if (used > outsize - 1) used = outsize - 1;
}

// Seconds and microseconds of b - a, with one second borrowed when the
// microseconds come out negative.
timeval diff(const timeval& b, const timeval& a)
{
    timeval d;
    d.tv_sec = b.tv_sec - a.tv_sec;
    d.tv_usec = b.tv_usec - a.tv_usec;
    // 2.1 s minus 0.9 s gives 2 s and -800000 us, which becomes 1 s and 200000 us. A negative
    // difference ends as negative seconds with positive microseconds, and seconds() still adds
    // these up correctly.
    if (d.tv_usec < 0) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000000.0;
}

// A CPU time as seconds and truncated tenths.
void append_tenths(char* out, size_t outsize, size_t& used, const timeval& t)
{
    // Integer division drops the rest, so 950000 us prints as 9 and can never round up to a
    // two-digit 10. This relies on microseconds from 0 to 999999, as diff leaves them.
    append(out, outsize, used, "%ld.%01ld", static_cast<long>(t.tv_sec),
           static_cast<long>(t.tv_usec / 100000));
}

// Elapsed time from centiseconds: M:SS below one hour, H:MM:SS from then on.
void append_elapsed(char* out, size_t outsize, size_t& used, long r)
{
    // The centiseconds are dropped, not rounded. Tens and units are printed as separate digits to
    // get the leading zeros: 3725 s gives "1:", then 125 / 600 = 0 and 2, then ":05", together
    // 1:02:05.
    long s = r / 100;
    long h = s / 3600;
    if (h != 0) {
        append(out, outsize, used, "%d:", static_cast<int>(h));
        append(out, outsize, used, "%d%d", static_cast<int>((s % 3600) / 600),
               static_cast<int>(((s % 3600) / 60) % 10));
    } else {
        append(out, outsize, used, "%d", static_cast<int>(s / 60));
    }
    append(out, outsize, used, ":%d%d", static_cast<int>((s % 60) / 10),
           static_cast<int>((s % 60) % 10));
}

}  // namespace

void add_rusage(rusage& sum, const rusage& r)
{
    timeradd(&sum.ru_utime, &r.ru_utime, &sum.ru_utime);
    timeradd(&sum.ru_stime, &r.ru_stime, &sum.ru_stime);
    // Peaks of different processes need not fall at the same moment, so they are not added up like
    // the counters.
    if (r.ru_maxrss > sum.ru_maxrss) sum.ru_maxrss = r.ru_maxrss;
    sum.ru_minflt += r.ru_minflt;
    sum.ru_majflt += r.ru_majflt;
    sum.ru_inblock += r.ru_inblock;
    sum.ru_oublock += r.ru_oublock;
    sum.ru_nvcsw += r.ru_nvcsw;
    sum.ru_nivcsw += r.ru_nivcsw;
}

double seconds_between(const timeval& later, const timeval& earlier)
{
    return seconds(diff(later, earlier));
}

double monotonic_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int poll_ms_until(double deadline, double now)
{
    double ms = std::ceil((deadline - now) * 1000);
    // Written as a negated test so that a NaN also gives 0.
    if (!(ms > 0)) return 0;
    // The comparison is made in double before the cast, because converting a double that does not
    // fit an int is undefined.
    return ms < static_cast<double>(INT_MAX) ? static_cast<int>(ms) : INT_MAX;
}

void prep_timer()
{
    RunConfig& c = run_config;
    gettimeofday(&c.time0, nullptr);
    // Copies of the one reading, not further clock calls, so that all three start at the same
    // microsecond.
    c.timep = c.time0;
    c.timepk = c.time0;
    getrusage(RUSAGE_SELF, &c.ru0);
    omit_start(c.time0);
}

void render_rusage(const char* tmpl, const rusage& r0, const rusage& r1, const timeval& t0,
                   const timeval& t1, char* out, size_t outsize)
{
    // With no room at all, even the terminator written below would land outside the buffer.
    if (outsize == 0) return;
    // CPU and real time in centiseconds; each microsecond difference is
    // truncated on its own and may be negative.
    long c = ((r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) +
              (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec)) * 100 +
             (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) / 10000 +
             (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 10000;
    // A negative microsecond part corrects the seconds: from 1.9 s to 3.1 s is 200 - 80 = 120
    // centiseconds.
    long r = (t1.tv_sec - t0.tv_sec) * 100 + (t1.tv_usec - t0.tv_usec) / 10000;

    size_t used = 0;
    out[0] = '\0';
    for (const char* p = tmpl; *p; ++p) {
        if (*p != '%') {
            append(out, outsize, used, "%c", *p);
            continue;
        }
        // Steps to the letter after the percent sign; without this check the loop's own ++p would
        // run past the end of the template.
        if (*++p == '\0') break;  // a trailing "%" produces nothing
        switch (*p) {
        case 'U':
            append_tenths(out, outsize, used, diff(r1.ru_utime, r0.ru_utime));
            break;
        case 'S':
            append_tenths(out, outsize, used, diff(r1.ru_stime, r0.ru_stime));
            break;
        case 'E':
            append_elapsed(out, outsize, used, r);
            break;
        case 'P':
            // Multiplying first keeps the percentage in integers: c = 100 and r = 1000 give 10. A
            // run shorter than a centisecond counts as one, and CPU time of several processes can
            // bring the share above 100.
            append(out, outsize, used, "%d%%", static_cast<int>(r == 0 ? c * 100 : c * 100 / r));
            break;
        case 'X':
            // The memory fields are totals that grow with CPU time, so dividing by c makes
            // averages of them; without CPU time the result is 0.
            append(out, outsize, used, "%ld", c == 0 ? 0 : (r1.ru_ixrss - r0.ru_ixrss) / c);
            break;
        case 'D':
            append(out, outsize, used, "%ld",
                   c == 0 ? 0 : ((r1.ru_idrss + r1.ru_isrss) - (r0.ru_idrss + r0.ru_isrss)) / c);
            break;
        case 'K':
            append(out, outsize, used, "%ld",
                   c == 0 ? 0
                          : ((r1.ru_ixrss + r1.ru_idrss + r1.ru_isrss) -
                             (r0.ru_ixrss + r0.ru_idrss + r0.ru_isrss)) / c);
            break;
        case 'M':
            // A peak has no meaningful difference, so only the end reading counts, halved with the
            // fraction dropped.
            append(out, outsize, used, "%ld", r1.ru_maxrss / 2);
            break;
        case 'F':
            append(out, outsize, used, "%ld", r1.ru_majflt - r0.ru_majflt);
            break;
        case 'R':
            append(out, outsize, used, "%ld", r1.ru_minflt - r0.ru_minflt);
            break;
        case 'I':
            append(out, outsize, used, "%ld", r1.ru_inblock - r0.ru_inblock);
            break;
        case 'O':
            append(out, outsize, used, "%ld", r1.ru_oublock - r0.ru_oublock);
            break;
        case 'W':
            append(out, outsize, used, "%d", static_cast<int>(r1.ru_nswap - r0.ru_nswap));
            break;
        case 'C':
            append(out, outsize, used, "%ld+%ld", r1.ru_nvcsw - r0.ru_nvcsw,
                   r1.ru_nivcsw - r0.ru_nivcsw);
            break;
        default:  // unknown pairs, "%%" included, vanish
            break;
        }
    }
}

double read_timer(char* str, int len)
{
    RunConfig& c = run_config;
    rusage ru1;
    timeval t1;
    getrusage(RUSAGE_SELF, &ru1);
    // The reaped workers' lives are all transfer, as the main process's
    // share is since ru0.
    add_rusage(ru1, c.worker_ru);
    gettimeofday(&t1, nullptr);

    // A length of zero or less skips the text but not the times below; cast to size_t, a negative
    // length would become a huge one.
    if (len > 0) {
        render_rusage(parse_form() ? rusage_parse : rusage_plain, c.ru0, ru1, c.time0,
                      t1, str, static_cast<size_t>(len));
    }

    c.realt = seconds_between(t1, c.time0);
    timeval cpu_now, cpu_start;
    // User and system time are summed on each side first, so one subtraction covers both.
    timeradd(&ru1.ru_utime, &ru1.ru_stime, &cpu_now);
    timeradd(&c.ru0.ru_utime, &c.ru0.ru_stime, &cpu_start);
    c.cput = seconds_between(cpu_now, cpu_start);
    // The floor also catches a negative difference, so cput is always positive. The text above is
    // already rendered and keeps its unfloored figures.
    if (c.cput < 0.00001) c.cput = 0.00001;
    return c.cput;
}

void scan_cpu_share(const char* stats, bool parse, int* util)
{
    if (parse) {
        // Suppressed conversions do not count, so a result of 1 means the share itself was read.
        // An elapsed time without hours fails at the missing second colon, before anything is
        // stored, and the shorter pattern gets its turn.
        if (sscanf(stats, "user=%*f system=%*f elapsed=%*d:%*d:%*d cpu=%d%%", util) != 1)
            sscanf(stats, "user=%*f system=%*f elapsed=%*d:%*d cpu=%d%%", util);
    } else {
        if (sscanf(stats, "%*fuser %*fsys %*d:%*d:%*dreal %d%%", util) != 1)
            sscanf(stats, "%*fuser %*fsys %*d:%*dreal %d%%", util);
    }
}
