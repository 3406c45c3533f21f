// Header lines of transmitter and receiver in plain and parse form.
#include "report/header.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

// set_up stores the address of one of these arrays in run_config.host, so they have static storage
// and outlive that call.
char host_lab2[] = "lab2";
char host_lo[] = "127.0.0.1";

// One row: the settings of a run and the exact text expected on standard output. Some values leave
// a part of the text out: no_count drops nbuf, timeout 0 the time limit line, no_rate the rate
// limit, tos 0 the type of service, interval 0 the receiver's reporting line. Rows are filled by
// position, so a new member needs a value at the same place in them.
struct Case {
    const char* what;
    int trans, udp;
    uint64_t nbuf;
    double timeout;
    uint32_t rate;
    int irate, tos, buflen;
    double interval;
    const char* ident;
    bool parse;
    const char* expect;
};

// Rebuilds run_config from its defaults, so nothing set by an earlier row or test reaches this
// one. A field that has no member in Case must therefore be set after this call. The stream count,
// for one, keeps its default, which the expected texts show as nstream=1.
void set_up(const Case& k)
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.brief = 0;
    c.trans = k.trans;
    c.udp = k.udp;
    c.nbuf = k.nbuf;
    c.timeout = k.timeout;
    c.rate = k.rate;
    c.irate = k.irate;
    c.tos = k.tos;
    c.buflen = k.buflen;
    c.interval = k.interval;
    c.port = 5001;
    c.host = k.udp ? host_lab2 : host_lo;
    // The identifier brings its own dash: "-lab1" turns the prefix zarvel-t into zarvel-t-lab1.
    // The copy is unbounded, so an identifier in a row has to fit the field.
    strcpy(c.ident, k.ident);
    if (k.parse) c.format |= FMT_PARSE;
}

constexpr uint64_t no_count = NBUF_UNLIMITED;
constexpr uint32_t no_rate = RATE_UNLIMITED;

TEST(Header, Lines)
{
    // The packet rate is rounded down to whole datagrams: 1000 Kbps are 125000 bytes a second, and
    // 125000 / 1024 gives 122; 1500 Kbps give 183. The 0.999 row pins that the plural follows the
    // value and not its rounded text. The TCP receiver row has a timeout of 10 that must leave no
    // trace in the output.
    const Case cases[] = {
        {"tcp transmitter, default count and limit", 1, 0, no_count, 10, no_rate, 0, 0, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: time limit = 10.00 seconds\n"},
        {"-T 1 singular", 1, 0, no_count, 1, no_rate, 0, 0, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: time limit = 1.00 second\n"},
        {"-T 1.5 plural", 1, 0, no_count, 1.5, no_rate, 0, 0, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: time limit = 1.50 seconds\n"},
        {"-T 0.999 prints 1.00 but plural", 1, 0, no_count, 0.999, no_rate, 0, 0, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: time limit = 1.00 seconds\n"},
        {"explicit count", 1, 0, 100, 0, no_rate, 0, 0, 8192, 0, "-lab1", false,
         "zarvel-t-lab1: buflen=8192, nbuf=100, nstream=1, port=5001 tcp -> 127.0.0.1\n"},
        {"tos only", 1, 0, 100, 0, no_rate, 0, 0x10, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nbuf=100, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: tos = 0x10\n"},
        {"tcp rate and tos", 1, 0, no_count, 0, 50000, 1, 0x10, 65536, 0, "", false,
         "zarvel-t: buflen=65536, nstream=1, port=5001 tcp -> 127.0.0.1\n"
         "zarvel-t: rate limit = 50.000 Mbps (instantaneous), tos = 0x10\n"},
        {"udp rate, pps and tos", 1, 1, no_count, 0, 1000, 0, 0x10, 1024, 0, "", false,
         "zarvel-t: buflen=1024, nstream=1, port=5001 udp -> lab2\n"
         "zarvel-t: rate limit = 1.000 Mbps (aggregate), 122 pps, tos = 0x10\n"},
        {"udp rate without tos", 1, 1, no_count, 0, 1500, 0, 0, 1024, 0, "", false,
         "zarvel-t: buflen=1024, nstream=1, port=5001 udp -> lab2\n"
         "zarvel-t: rate limit = 1.500 Mbps (aggregate), 183 pps\n"},
        {"parse transmitter", 1, 1, 5, 2, 1000, 0, 0x10, 1024, 0, "-x", true,
         "zarvel-t-x: buflen=1024 nbuf=5 nstream=1 port=5001 mode=udp host=lab2\n"
         "zarvel-t-x: time_limit=2.00\n"
         "zarvel-t-x: rate_limit=1.000 rate_unit=Mbps rate_mode=aggregate pps_rate=122 tos=0x10\n"},
        {"parse tos only", 1, 0, no_count, 0, no_rate, 0, 0x2c, 65536, 0, "", true,
         "zarvel-t: buflen=65536 nstream=1 port=5001 mode=tcp host=127.0.0.1\n"
         "zarvel-t: tos=0x2C\n"},
        {"tcp receiver", 0, 0, no_count, 10, no_rate, 0, 0, 65536, 0, "", false,
         "zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n"},
        {"receiver with count, tos and -i 1", 0, 1, 7, 0, no_rate, 0, 0x10, 8192, 1, "-lab1", false,
         "zarvel-r-lab1: buflen=8192, nbuf=7, nstream=1, port=5001 udp\n"
         "zarvel-r-lab1: tos = 0x10\n"
         "zarvel-r-lab1: interval reporting every 1.00 second\n"},
        {"receiver -i 0.5", 0, 0, no_count, 0, no_rate, 0, 0, 65536, 0.5, "", false,
         "zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n"
         "zarvel-r: interval reporting every 0.50 seconds\n"},
        {"parse receiver", 0, 1, 7, 0, no_rate, 0, 0x10, 8192, 2, "", true,
         "zarvel-r: buflen=8192 nbuf=7 nstream=1 port=5001 mode=udp\n"
         "zarvel-r: tos=0x10\n"
         "zarvel-r: reporting_interval=2.00\n"},
    };
    for (const Case& k : cases) {
        set_up(k);
        EXPECT_EQ(capture_stdout(print_header), k.expect) << k.what;
    }
}

TEST(Header, BriefPrintsNothing)
{
    // With brief at 0 this row prints three lines (description, time limit, type of service), so
    // an empty capture can only be due to brief.
    Case k = {"", 1, 0, no_count, 10, no_rate, 0, 0x10, 65536, 0, "", false, ""};
    for (int brief : {1, 5}) {
        set_up(k);
        run_config.brief = brief;
        EXPECT_EQ(capture_stdout(print_header), "");
    }
    set_up(k);
    // The header is held back from 1 upwards, so a negative value still prints it.
    run_config.brief = -1;
    EXPECT_NE(capture_stdout(print_header), "");
}

TEST(Header, MulticastShowsTheGroup)
{
    Case k = {"", 1, 1, no_count, 0, no_rate, 0, 0, 8192, 0, "", false, ""};
    for (bool parse : {false, true}) {
        k.parse = parse;
        set_up(k);
        // The multicast field is both the switch and the number printed as ttl. It is set after
        // set_up, which would reset it.
        run_config.multicast = 3;
        // The group has to replace the host name lab2 that set_up stored for UDP;
        // print_transmitter reads it from entry 1, the first stream.
        inet_pton(AF_INET, "231.0.0.1", &run_config.sinhim[1].sin_addr);
        EXPECT_EQ(capture_stdout(print_header),
                  parse ? "zarvel-t: buflen=8192 nstream=1 port=5001 mode=udp host=231.0.0.1 "
                          "multicast_ttl=3\n"
                        : "zarvel-t: buflen=8192, nstream=1, port=5001 udp -> 231.0.0.1 ttl=3\n");
    }
}

}  // namespace
