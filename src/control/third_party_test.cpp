// The argument vector of a third party run for the settings a server took
// over from the client's parameter line.
#include "control/third_party.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/run_config.h"

namespace {

// A server after accepting "zarvel host h3" from a 5.5.5 client that
// transmits with every default (the client sends buflen 0 without -l).
void default_request()
{
    // run_config is global and the table below runs many cases in one process, so it is rebuilt
    // whole here; otherwise a field set by one case would add its argument to the next vector.
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.clientserver = 1;
    c.ctlport = 5000;
    c.port = 5001;
    c.buflen = 0;
    c.nbuf = NBUF_UNLIMITED;
    c.rate = RATE_UNLIMITED;
    c.timeout = 10.0;
    c.trans = 0;
    // Above 50301, a buflen of 0 means that no length was given and adds no -l. A case that lowers
    // irvers to 50301 must set buflen too: 0 is then compared with the mode's default length and
    // would come out as -l0.
    c.irvers = 50505;
    c.brief = 1;
    c.brief3 = 1;
    c.host3buf[0] = 'h';
    c.host3buf[1] = '3';
    // host3 points into run_config's own buffer, so it is set after the reset, and text written to
    // host3buf later is seen through it.
    c.host3 = c.host3buf;
}

// Blanks join the arguments, so a boundary between two arguments looks the same as a blank inside
// one. Where that matters, a test has to look at the vector's elements.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// One change to the default request and the text it must add. Each expected argument brings its
// own leading blank, so an empty text leaves "zarvel -3 h3".
struct Case {
    const char* name;
    std::function<void(RunConfig&)> set;
    const char* args;  // between "zarvel -3" and the host
};

// Whole lines are compared, so a missing, extra or moved argument fails. Cases with one setting
// pin its text; those with several also pin the order.
TEST(ThirdPartyArgs, OneArgumentPerSettingInTheFixedOrder)
{
    // The old-client UDP cases set a rate because unlimited unicast UDP would add -R0. Window
    // sizes are divided by 1024 and rounded down: 1048576 + 1000 gives 1024.
    const Case cases[] = {
        {"defaults", [](RunConfig&) {}, ""},
        {"-l from a new client", [](RunConfig& c) { c.buflen = 4000; }, " -l4000"},
        {"old client, TCP default", [](RunConfig& c) { c.irvers = 50301; c.buflen = 65536; }, ""},
        {"old client, TCP other", [](RunConfig& c) { c.irvers = 50301; c.buflen = 8192; }, " -l8192"},
        {"old client, UDP default",
         [](RunConfig& c) { c.irvers = 50301; c.udp = 1; c.buflen = 8192; c.rate = 1000; }, " -R1000 -u"},
        {"old client, UDP other", [](RunConfig& c) { c.irvers = 50301; c.udp = 1; c.buflen = 1024; c.rate = 1000; },
         " -l1024 -R1000 -u"},
        {"old client, multicast default",
         [](RunConfig& c) { c.irvers = 50301; c.udp = 1; c.multicast = 2; c.buflen = 1024; c.rate = 1000; },
         " -R1000 -m2"},
        {"old client, multicast other",
         [](RunConfig& c) { c.irvers = 50301; c.udp = 1; c.multicast = 1; c.buflen = 8192; c.rate = 1000; },
         " -l8192 -R1000 -m1"},
        {"buffer count", [](RunConfig& c) { c.nbuf = 100; }, " -n100"},
        {"byte count", [](RunConfig& c) { c.nbuf = 1048576; c.nbuf_bytes = 1; }, " -n1048576b"},
        {"verbose client", [](RunConfig& c) { c.brief3 = 0; }, " -b0"},
        {"both results", [](RunConfig& c) { c.brief3 = -1; }, " -b-1"},
        {"window in KB", [](RunConfig& c) { c.sendwin = c.rcvwin = 1048576 + 1000; }, " -w1024"},
        {"streams", [](RunConfig& c) { c.nstream = 4; }, " -N4"},
        {"UDP without a limit", [](RunConfig& c) { c.udp = 1; }, " -R0 -u"},
        {"rate in Kbps", [](RunConfig& c) { c.rate = 5000; }, " -R5000"},
        {"instantaneous rate", [](RunConfig& c) { c.rate = 5000; c.irate = 1; }, " -Ri5000"},
        {"packet rate", [](RunConfig& c) { c.rate = 300; c.rate_pps = 1; }, " -R300p"},
        {"instantaneous packet rate", [](RunConfig& c) { c.rate = 300; c.rate_pps = 1; c.irate = 1; },
         " -Ri300p"},
        {"data port", [](RunConfig& c) { c.port = 6001; }, " -p6001"},
        {"client received", [](RunConfig& c) { c.trans = 1; }, " -r"},
        {"braindead", [](RunConfig& c) { c.braindead = 1; }, " -wb"},
        {"time limit", [](RunConfig& c) { c.timeout = 2.5; }, " -T2.500000"},
        {"no time limit", [](RunConfig& c) { c.timeout = 0; c.nbuf = 10; }, " -n10"},
        {"interval", [](RunConfig& c) { c.interval = 0.5; }, " -i0.500000"},
        {"flip", [](RunConfig& c) { c.reverse = 1; }, " -F"},
        {"every format bit, debug bits dropped", [](RunConfig& c) { c.format = 0xFF; },
         " -fxmitstats -frunningtotal -f-percentloss -f-drops -fparse"},
        {"debug bits only", [](RunConfig& c) { c.format = FMT_DEBUGPOLL | FMT_DEBUGINTERVAL | FMT_DEBUGMTU; }, ""},
        {"traceroute wish", [](RunConfig& c) { c.traceroute = 1; }, " -xt"},
        {"data mss", [](RunConfig& c) { c.datamss = 1200; }, " -M1200"},
        {"type of service", [](RunConfig& c) { c.tos = 0xb8; }, " -c0xB8t"},
        {"nodelay", [](RunConfig& c) { c.nodelay = 1; }, " -D"},
        {"workers", [](RunConfig& c) { c.nstream = 4; c.asked_workers = 4; c.max_workers = 8; }, " -N4 --workers 4"},
        // The server's --max-workers and the streams hold for the run too.
        {"workers beyond --max-workers",
         [](RunConfig& c) { c.nstream = 8; c.asked_workers = 64; c.max_workers = 2; }, " -N8 --workers 2"},
        {"workers beyond the streams",
         [](RunConfig& c) { c.nstream = 3; c.asked_workers = 2147483647; c.max_workers = 8; }, " -N3 --workers 3"},
        {"one worker granted", [](RunConfig& c) { c.nstream = 4; c.asked_workers = 4; c.max_workers = 1; }, " -N4"},
        {"workers, UDP", [](RunConfig& c) { c.udp = 1; c.asked_workers = 2; }, " -R0 -u"},
        {"workers, route trace", [](RunConfig& c) { c.traceroute = 1; c.asked_workers = 2; }, " -xt"},
        {"-SP", [](RunConfig& c) { c.pass_ctlport = 1; c.ctlport = 5100; }, " -P5100"},
        {"all at once",
         [](RunConfig& c) {
             // With nbuf_bytes set, the count gets a trailing b, so 2048 becomes -n2048b.
             c.pass_ctlport = 1; c.ctlport = 5100; c.buflen = 1400; c.nbuf = 2048; c.nbuf_bytes = 1;
             // The window of 65536 bytes is passed as 65536 / 1024, hence -w64.
             c.brief3 = 0; c.sendwin = 65536; c.nstream = 2; c.rate = 900; c.irate = 1; c.rate_pps = 1;
             c.port = 7001; c.trans = 1; c.braindead = 1; c.timeout = 3; c.udp = 1; c.interval = 1;
             // FMT_DEBUGPOLL is set beside FMT_PARSE to show that it adds nothing: only -fparse is
             // expected.
             c.format = FMT_PARSE | FMT_DEBUGPOLL; c.traceroute = 1; c.datamss = 1000; c.tos = 0x10;
             c.nodelay = 1;
         },
         " -P5100 -l1400 -n2048b -b0 -w64 -N2 -Ri900p -p7001 -r -wb -T3.000000 -u -i1.000000 -fparse -xt -M1000"
         " -c0x10t -D"},
    };
    for (const Case& tc : cases) {
        // The reset must come before the case's own change, which it would otherwise wipe out.
        default_request();
        tc.set(run_config);
        // A mismatch is reported with the case's name and the loop goes on, so one run shows each
        // failing case.
        EXPECT_EQ(joined(third_party_args()), std::string("zarvel -3") + tc.args + " h3") << tc.name;
    }
}

// The host is longer than the 64-byte buffer that formats the numeric arguments, but it is added
// to the vector directly and so must arrive uncut.
TEST(ThirdPartyArgs, LongHostIsOneWholeArgument)
{
    default_request();
    std::string host(80, 'a');
    host.copy(run_config.host3buf, 80);
    // std::string::copy writes no terminator, and the host is read as a C string.
    run_config.host3buf[80] = '\0';
    // The fraction .125 is exact in binary, so the six decimals printed are exactly .125000.
    run_config.timeout = 123456789.125;
    std::vector<std::string> args = third_party_args();
    EXPECT_EQ(args.back(), host);
    // Index 2 follows the program name and -3: the settings that come before the time limit are at
    // their defaults and add nothing.
    EXPECT_EQ(args[2], "-T123456789.125000");
}

}  // namespace
