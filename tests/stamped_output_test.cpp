// --timestamps end to end: every line a client prints, the interval reports
// its signal handler writes included, starts with the local time in one
// ISO 8601 form (in the parse form as a time key), while the server's lines
// on the control connection stay as they are (the client still reads the
// server's results); -fjson lines are left as they are.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using zt::RealServer;

const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d .*)");
const std::regex stamped_parse(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d .*)");

// The local "YYYY-MM-DDTHH:MM" of now.
std::string local_minute()
{
    time_t now = time(nullptr);
    tm parts = {};
    localtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &parts);
    return text;
}

TEST(Timestamps, EveryClientLineIsStamped)
{
    RealServer srv;
    struct Case {
        std::vector<std::string> args;
        const std::regex* form;
        const char* report;  // a piece of every interval report
    };
    const Case cases[] = {
        {{"-r", "-v", "-i", "0.25", "-T", "1"}, &stamped, " MB / "},
        {{"-v", "-i", "0.25", "-T", "1"}, &stamped, " MB / "},
        {{"-r", "-fparse", "-i", "0.25", "-T", "1"}, &stamped_parse, "megabytes="},
    };
    for (const Case& tc : cases) {
        std::vector<std::string> args = tc.args;
        args.insert(args.end(), {"--timestamps", "127.0.0.1"});
        std::string before = local_minute();
        zt::Result r = zt::run(srv.client(args));
        std::string after = local_minute();
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        int reports = 0;
        std::vector<std::string> all = zt::lines(r.out);
        for (const std::string& l : zt::lines(r.err)) all.push_back(l);
        for (const std::string& l : all) {
            EXPECT_TRUE(std::regex_match(l, *tc.form)) << l << "\n" << r;
            if (l.find(tc.report) != std::string::npos) ++reports;
        }
        EXPECT_GE(reports, 3) << r;
        std::string first = all.empty() ? "" : all[0];
        size_t at = first.find('-') - 4;
        std::string minute = first.substr(at, 16);
        EXPECT_TRUE(minute == before || minute == after) << first;
        // The server's results were read: the brief or verbose result line is there.
        EXPECT_NE(r.out.find(tc.form == &stamped ? " real seconds = " : " rate_Mbps="), std::string::npos) << r;
    }
    // JSON lines carry their own time field: no stamp before them.
    zt::Result r = zt::run(srv.client({"-r", "-fjson", "-i", "0.25", "-T", "1", "--timestamps", "127.0.0.1"}));
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    int objects = 0;
    for (const std::string& l : zt::lines(r.out)) {
        EXPECT_EQ(l.rfind("{\"schema\":1,", 0), 0u) << l << "\n" << r;
        if (l.find("\"megabytes\":") != std::string::npos) ++objects;
    }
    EXPECT_GE(objects, 4) << r;
}

}  // namespace
