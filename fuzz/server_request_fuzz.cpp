// The server's reading of a client's request: the greeting, then the
// parameter line with its checks, cut from the input as the server's line
// reads cut them. The first input byte chooses the server's control port,
// its address family and its limits (third party requests, time, rate, a
// full server). An accepted request leaves settings every later step can
// use and within the limits; a refusal is a whole block.
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "config/checks.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "control/line_scan.h"
#include "control/param_line.h"
#include "fuzz_check.h"

namespace {

// A server serving its first client, as its preparation leaves it.
void serve(uint8_t a)
{
    RunConfig& c = run_config;
    c.clientserver = 1;
    c.client = 0;
    c.trans = 0;
    c.brief = 0;
    c.verbose = 1;
    static const uint16_t ctlports[] = {5000, 5001, 6000, 65535};
    c.ctlport = ctlports[a & 3];
    c.port = 5001;
    c.no3rd = (a >> 2) & 1;
    if ((a >> 3) & 1) c.max_time = 10;
    if ((a >> 4) & 1) c.max_rate = 1000;
    c.refuse_busy = (a >> 5) & 1;
    c.af = (a >> 6) & 1 ? AF_INET6 : AF_INET;
    c.mallocsize = 65536;
}

// The next line as fgets reads it into the server's buffer.
std::string next_line(std::string_view& rest)
{
    size_t n = rest.find('\n');
    n = n == std::string_view::npos ? rest.size() : n + 1;
    if (n > static_cast<size_t>(run_config.mallocsize) - 1) n = static_cast<size_t>(run_config.mallocsize) - 1;
    std::string line(rest.substr(0, n));
    rest.remove_prefix(n);
    return line;
}

void check_accepted()
{
    const RunConfig& c = run_config;
    int last = c.port + c.nstream - 1;
    fuzz_check(c.trans == 0 || c.trans == 1, "the server's role is transmit or receive");
    fuzz_check(c.nstream >= 1 && c.nstream <= MAXSTREAM, "1 to MAXSTREAM streams");
    fuzz_check(c.port >= 5000 && last <= 65535, "the data ports lie in 5000 .. 65535");
    fuzz_check(!(c.port <= c.ctlport && c.ctlport <= last), "the data ports leave the control port");
    fuzz_check(usable_seconds(c.timeout) && usable_seconds(c.interval), "usable time limit and interval");
    fuzz_check(c.itimer.it_value.tv_sec >= 0 && c.itimer.it_value.tv_usec >= 0 &&
                   c.itimer.it_value.tv_usec < 1000000,
               "the timer holds the time limit");
    fuzz_check(c.nbuf != 0 && c.rate != 0, "a count and a rate (0 is unlimited)");
    fuzz_check(c.sendwin >= 0 && c.rcvwin == c.sendwin, "one window, not negative");
    fuzz_check(c.tos >= 0 && c.tos <= 255 && c.datamss >= 0 && c.nbuf_bytes >= 0 && c.rate_pps >= 0 &&
                   c.nodelay >= 0,
               "option values in their ranges");
    fuzz_check(c.multicast == 0 || (c.udp == 1 && c.nstream == 1 && c.af == AF_INET),
               "multicast is one UDP stream over IPv4");
    fuzz_check(c.max_time == 0 || (c.timeout > 0 && c.timeout <= c.max_time), "within the time limit");
    // A third party request's packet rate counts at the run's buffer length.
    double kbps = c.rate;
    if (c.host3 && c.rate_pps) kbps = c.rate * ((c.buflen > 0 ? c.buflen : c.udp ? 8192.0 : 65536.0) * 8 / 1000);
    fuzz_check(c.max_rate == 0 || kbps <= c.max_rate, "within the rate limit");
    fuzz_check(!c.refuse_busy, "a full server accepts no request");
    if (c.host3) {
        fuzz_check(c.host3 == c.host3buf && strlen(c.host3buf) <= 80 && !c.no3rd, "an allowed third party host");
        for (const char* p = c.host3; *p; ++p) fuzz_check(host3_char(*p), "a third party host's characters");
        fuzz_check(c.skip_data == 1, "a third party request moves no data here");
    } else if (!c.traceroute) {
        fuzz_check(c.buflen >= 1 && c.buflen == c.nbuflen && c.buflen <= 64 * 1024 * 1024,
                   "a data test's buffer length");
    }
}

void check_refused(const std::string& block)
{
    fuzz_check(block.size() >= 6 && block.compare(0, 3, "KO\n") == 0 &&
                   block.compare(block.size() - 3, 3, "KO\n") == 0,
               "a refusal is a block between two KO lines");
    fuzz_check(block.find('\0') == std::string::npos, "a refusal holds no NUL byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    run_config = RunConfig{};
    serve(data[0]);
    RunConfig& c = run_config;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string line = next_line(input);
    if (scan_version(line.c_str(), "HELO zarvel v", &c.rvers_major, &c.rvers_minor, &c.rvers_delta) == 3)
        line = next_line(input);
    c.irvers = version_integer(c.rvers_major, c.rvers_minor, c.rvers_delta);
    ParamVerdict v = check_param_line(line.c_str());
    if (v.accepted) {
        fuzz_check(v.refusal.empty(), "an accepted request has no refusal");
        check_accepted();
    } else {
        check_refused(v.refusal);
    }
    return 0;
}
