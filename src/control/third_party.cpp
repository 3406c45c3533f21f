// Third party transfers. The server runs this program as an ordinary client
// of the third host, with the settings the requesting client sent, and its
// standard output and error on the control connection; the requesting
// client shows what the run writes.
// Writes run_config.pid, wait_pid, pidstat (through run_program).
#include "control/third_party.h"

#include <cstdarg>
#include <cstdio>

#include "config/messages.h"

#include "config/run_config.h"
#include "control/outside_program.h"
#include "control/param_line.h"

namespace {

constexpr char program_name[] = "zarvel";

std::string formatted(const char* fmt, ...) ZARVEL_PRINTF(1, 2);

// One argument formatted whole: the texts come from bounded numbers, and a
// longer text would still be kept whole.
std::string formatted(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[64];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof text) return text;
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The buffer length a client older than 5.3.2 sends when -l was not given.
int mode_default_buflen()
{
    const RunConfig& c = run_config;
    if (!c.udp) return TCP_DEFAULT_BUFLEN;
    return c.multicast != 0 ? 1024 : UDP_DEFAULT_BUFLEN;
}

}  // namespace

std::vector<std::string> third_party_args()
{
    const RunConfig& c = run_config;
    std::vector<std::string> a;
    a.push_back(program_name);
    a.push_back("-3");
    if (c.pass_ctlport) a.push_back(formatted("-P%hu", c.ctlport));
    // Newer clients send 0 for "not given", so the run picks its own default.
    if (c.irvers > 50301 ? c.buflen != 0 : c.buflen != mode_default_buflen())
        a.push_back(formatted("-l%d", c.buflen));
    if (c.nbuf != NBUF_UNLIMITED)
        a.push_back(formatted(c.nbuf_bytes ? "-n%llub" : "-n%llu", static_cast<unsigned long long>(c.nbuf)));
    if (c.brief3 != 1) a.push_back(formatted("-b%d", c.brief3));
    if (c.sendwin != 0) a.push_back(formatted("-w%d", c.sendwin / 1024));
    if (c.nstream != 1) a.push_back(formatted("-N%d", c.nstream));
    if (c.rate == RATE_UNLIMITED) {
        if (c.udp && c.multicast == 0) a.push_back("-R0");
    } else {
        a.push_back(formatted(c.rate_pps ? "-R%s%lup" : "-R%s%lu", c.irate ? "i" : "",
                              static_cast<unsigned long>(c.rate)));
    }
    if (c.port != 5001) a.push_back(formatted("-p%hu", c.port));
    if (c.trans) a.push_back("-r");
    if (c.braindead) a.push_back("-wb");
    if (c.timeout != 0 && c.timeout != 10) a.push_back(formatted("-T%lf", c.timeout));
    if (c.udp) a.push_back(c.multicast != 0 ? formatted("-m%d", c.multicast) : std::string("-u"));
    if (c.interval != 0) a.push_back(formatted("-i%f", c.interval));
    if (c.reverse) a.push_back("-F");
    // Only the bits that shape the output; the debug bits stay here.
    if (c.format & FMT_XMITSTATS) a.push_back("-fxmitstats");
    if (c.format & FMT_RUNNINGTOTAL) a.push_back("-frunningtotal");
    if (c.format & FMT_NOPERCENTLOSS) a.push_back("-f-percentloss");
    if (c.format & FMT_NODROPS) a.push_back("-f-drops");
    if (c.format & FMT_PARSE) a.push_back("-fparse");
    if (c.traceroute) a.push_back("-xt");
    if (c.datamss != 0) a.push_back(formatted("-M%d", c.datamss));
    if (c.tos != 0) a.push_back(formatted("-c0x%Xt", static_cast<unsigned>(c.tos)));
    if (c.nodelay) a.push_back("-D");
    // The run's own checks refuse workers with UDP; a route trace moves no
    // data. --max-workers holds for the run as for a test here.
    int workers = granted_workers();
    if (workers > 1 && !c.udp && !c.traceroute) {
        a.push_back("--workers");
        a.push_back(formatted("%d", workers));
    }
    a.push_back(c.host3);
    return a;
}

void third_party_client()
{
    relay_lines(true, false);
}

void third_party_server()
{
    std::vector<std::string> args = third_party_args();
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ProgramWait how;
    how.watch_client = true;
    how.end_client_on_failure = run_config.inetd != 0;
    run_program(argv.data(), how);
    end_run(program_failed());
}
