// Option values: where a value comes from (glued or the next argument) and
// the conversions of value texts with their unit suffixes.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

// argv[0] is the option, argv[1] the next argument (or null), argv[2] the one
// after it (or null). index is where a glued value begins inside argv[0].
// Sets *skiparg to 1 when the value is argv[1]. Never returns null.
const char* getoptvalp(char** argv, int index, int reqval, int* skiparg);

// Largest time limit, interval or idle-data period accepted, in seconds:
// what an int of seconds holds, so every later conversion is defined.
inline constexpr double MAX_SECONDS = 2147483647.0;

// A period in seconds every later step (timers, whole-second conversions)
// can use: 0 .. MAX_SECONDS, NaN refused. For values from the command line
// and from a client's parameter line alike.
bool usable_seconds(double t);

// A converted value; error holds the complete command-line message (with its
// newline) when the value is refused, and is empty otherwise.
template <typename T>
struct Converted {
    T value{};
    std::string error;
};

// -l: buffer length in bytes (suffix k, m).
Converted<int> buflen_value(const char* text);

// -w, -ws, -wb: window in bytes (suffix k, m, g, b; none means kilobytes).
// name is the field named in the message: "sendwin" or "srvrwin".
Converted<int> window_value(const char* text, const char* name);

// -n: a buffer count, or a byte count with a suffix (b, k, m, g, t, p).
struct CountValue {
    uint64_t nbuf = 0;
    int bytes = 0;       // the count is in bytes (nbuf_bytes)
    std::string error;
};
CountValue count_value(const char* text);

// -R, -Ri: Kbps (suffix m, g) or packets per second (suffix p, kp, mp).
// A result of 0 means unlimited (RATE_UNLIMITED).
struct RateValue {
    uint32_t rate = 0;
    int pps = 0;         // the rate is in packets per second (rate_pps)
    std::string error;
};
RateValue rate_value(const char* text);

// -T: seconds (suffix m, h, d); a text without a number keeps `previous`;
// 0 becomes 10 before the suffix.
Converted<double> timeout_value(const char* text, double previous);

// -i: seconds (suffix m, h); a text without a number keeps `previous`;
// 0 becomes 1 before the suffix.
Converted<double> interval_value(const char* text, double previous);

// -c: the type-of-service byte from a DSCP value, a precedence (p) or the
// whole byte (t).
Converted<int> tos_value(const char* text);

// -N, -P, -p, -M, -m, -b: a decimal integer read as atoi does (leading
// blanks and a sign, stops at the first other character, 0 without digits),
// but into a long, so an overlong number is clamped instead of undefined.
long plain_value(const char* text);

// --idle-data-timeout: "V" or "minimum/default/maximum". A single value
// without a number keeps previous_min.
struct IdleDataValue {
    double min = 0.0;
    double def = 0.0;
    double max = 0.0;
    std::string error;
};
IdleDataValue idle_data_value(const char* text, double previous_min);

// --handshake-timeout, --max-time (name without the dashes): seconds, a
// real number from 0 (the limit is off) to MAX_SECONDS.
Converted<double> limit_seconds_value(const char* name, const char* text);

// --max-clients: a whole number from 0 (no limit) to 1000000.
Converted<int> max_clients_value(const char* text);

// --workers, --max-workers (name without the dashes): a whole number of
// processes from 1 to MAXSTREAM.
Converted<int> process_count_value(const char* name, const char* text);

// --affinity: CPU numbers and ranges separated by commas ("0,2,4-7"), at
// most MAXSTREAM of them, written to cpus; value holds their number.
Converted<int> cpu_list_value(const char* text, int* cpus);
// --udp-batch: datagrams per call, a whole number from 1 to MAXUDPBATCH.
Converted<int> udp_batch_value(const char* text);

// --fq-rate and --max-rate (name without the dashes): Kbps as a plain
// number, or Mbps and Gbps with the suffix m or g (no p, no i); 0 only
// where zero_allowed (--max-rate: no limit; a pacing rate of 0 paces
// nothing).
Converted<uint32_t> kbps_value(const char* name, const char* text, bool zero_allowed);

// A congestion control name a socket may be asked for and a parameter line
// may carry: 1 to 15 letters, digits, '_' or '-'.
bool congestion_name_valid(const char* name);

// Splits a time in seconds into whole seconds and microseconds, both
// truncated toward zero. t must lie in 0 .. MAX_SECONDS.
timeval split_time(double t);

// A count of bytes as buffers of buflen (> 0) bytes, the remainder dropped.
uint64_t buffers_of_bytes(uint64_t bytes, int buflen);

// A rate of pps packets of buflen bytes per second in Kbps, held to the
// 32-bit field as its user needs: this run (for_old_server false) takes a
// rate beyond the field as no limit and one below 1 Kbps as 1 (the paced
// write would wait for ever at 0); a third party request to a server up to
// 5.5.0 (for_old_server true) keeps a limit, one below unlimited, and
// passes a rate below 1 Kbps on as 0.
uint32_t kbps_of_pps(uint32_t pps, int buflen, bool for_old_server);

// The same rate unrounded, for comparing a request with a limit.
double exact_kbps_of_pps(uint32_t pps, int buflen);

// Bytes per second of a rate in Kbps.
uint64_t bytes_per_second(uint32_t kbps);

// Seconds that bytes take at a rate limit of kbps Kbps (1 Kbps = 125 bytes
// a second).
double seconds_at_rate(double bytes, uint32_t kbps);

// The version integer major * 10000 + minor * 100 + delta (5.5.5 is
// 50505), held to the int range.
int version_integer(int major, int minor, int delta);
