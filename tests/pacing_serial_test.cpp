// Sleep pacing end to end: a rate-limited UDP transmitter started with
// --pacing sleep adds the gap line to its -v output (plain and parse form),
// a server started with it adds the line to the lines it sends a client
// (shown with -v, and leaving the brief line as it was), and without the
// option the -v output has no such line. Serial: the
// default pacing busy-waits a core.
// g++ 12 with the sanitizers flags std::regex internals as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zarvel_test.h"

namespace {

using std::string;
using std::vector;

// 8192-byte datagrams at 4000 Kbps: one every 16384 us, about 61 in the
// one-second transfer, so 60 gaps.
const string gaps_plain =
    R"(zarvel-t: (\d+) gaps: p50 = \d+\.\d usec, p99 = \d+\.\d usec, target = 16384\.0 usec\n)";
const string gaps_parse =
    R"(zarvel-t: gaps=(\d+) gap_p50_usec=\d+\.\d gap_p99_usec=\d+\.\d gap_target_usec=16384\.0\n)";

TEST(SleepPacing, VerboseGapLine)
{
    struct Case {
        const char* what;
        vector<string> server_args;
        vector<string> client_args;
        // A regular expression for the gap line; "" when there is none; one
        // starting with a blank for the whole output (the brief line).
        string line;
    } cases[] = {
        {"transmitting client", {}, {"--pacing", "sleep", "-v"}, gaps_plain},
        {"parse form", {}, {"--pacing", "sleep", "-v", "-fparse"}, gaps_parse},
        {"transmitting server", {"--pacing", "sleep"}, {"-r", "-v"}, gaps_plain},
        {"default pacing", {}, {"-v"}, ""},
        // The server's line leaves the CPU figure the brief line takes from it intact.
        {"brief receiving client", {"--pacing", "sleep"}, {"-r"},
         R"( *\d+\.\d{4} MB / +\d+\.\d{2} sec = +\d+\.\d{4} Mbps \d+ %TX \d+ %RX)"
         R"( 0 / \d+ drop/pkt 0\.00 %loss\n)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int p = zt::port_block(2);
        string P = std::to_string(p), d = std::to_string(p + 1);
        vector<string> server_args = {"-1", "-P", P, "-p", d};
        server_args.insert(server_args.end(), k.server_args.begin(), k.server_args.end());
        zt::Proc server = zt::start(server_args);
        ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
        vector<string> args = {"-P", P, "-p", d, "-u", "-R", "4m", "-T", "1"};
        args.insert(args.end(), k.client_args.begin(), k.client_args.end());
        args.push_back("127.0.0.1");
        zt::Result c = zt::run(args, 30000);
        zt::Result s = zt::wait(server, 10000);
        ASSERT_TRUE(c.exited && c.status == 0) << c;
        ASSERT_TRUE(s.exited && s.status == 0) << s;
        EXPECT_EQ(c.err, "");

        std::smatch m;
        if (k.line.empty()) {
            EXPECT_EQ(c.out.find("gaps"), string::npos) << c;
        } else if (k.line[0] == ' ') {
            EXPECT_TRUE(std::regex_match(c.out, std::regex(k.line))) << c;
        } else {
            // Exactly one such line, whole.
            ASSERT_TRUE(std::regex_search(c.out, m, std::regex("(^|\n)" + k.line))) << c;
            long gaps = std::stol(m[2].str());
            EXPECT_GE(gaps, 25);
            EXPECT_LE(gaps, 80);
            string after = m.suffix().str();
            EXPECT_FALSE(std::regex_search(after, std::regex(k.line))) << c;
        }
    }
}

}  // namespace
