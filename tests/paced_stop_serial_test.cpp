// Rate-limit waits that end: a buffer whose slot lies beyond the time limit
// is not waited for (nothing of it is sent), in both limits and both pacing
// modes, on a transmitting client and a transmitting server; SIGINT ends a
// wait at once; a server's wait ends when its client leaves; UDP end markers
// still go out. Serial: the default pacing busy-waits a core.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;
using peers::Clock;
using peers::seconds_since;

// At 100 Kbps a 64 KB buffer takes 5.2 s, a 60000-byte datagram 4.8 s; at
// 1 Kbps a 64 KB buffer takes 524 s: every first slot lies far beyond -T 1.
TEST(PacedStop, TimeLimitEndsTheWait)
{
    struct Case {
        const char* name;
        Args args;
        bool udp;
    };
    const Case cases[] = {
        {"aggregate", {"-R", "100"}, false},
        {"instantaneous", {"-Ri", "100"}, false},
        {"aggregate, sleep pacing", {"--pacing", "sleep", "-R", "100"}, false},
        {"instantaneous, sleep pacing", {"--pacing", "sleep", "-Ri", "100"}, false},
        {"server transmits", {"-r", "-R", "1"}, false},
        {"server transmits, instantaneous", {"-r", "-Ri", "1"}, false},
        {"UDP", {"-u", "-l", "60000", "-R", "100"}, true},
        {"UDP, server transmits", {"-r", "-u", "-l", "60000", "-Ri", "100"}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int p = zt::port_block(2);
        zt::Proc server = zt::start({"-1", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
        ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
        Args extra = k.args;
        extra.insert(extra.end(), {"-T", "1"});
        auto t0 = Clock::now();
        zt::Result c = zt::run(zt::client_args(p, p + 1, extra), 20000);
        double secs = seconds_since(t0);
        EXPECT_TRUE(c.exited && c.status == 0) << c;
        peers::Brief b;
        ASSERT_TRUE(peers::find_brief(c.out, k.udp, b)) << c;
        EXPECT_EQ(b.mb, 0.0) << "the interrupted buffer is not sent" << c;
        // UDP adds its four end markers, 0.5 s apart. Without them the
        // receiver would wait for its 5-second idle timer before it reports.
        EXPECT_LT(secs, k.udp ? 3.8 : 1.5) << c;
        zt::Result s = zt::wait(server, 5000);
        EXPECT_TRUE(s.exited && s.status == 0) << s;
    }
}

// SIGINT during a long wait: the client stops within a moment, with the
// interrupt line and its results.
TEST(PacedStop, SigintEndsTheWait)
{
    for (const Args& limit : {Args{"-R", "100"}, Args{"--pacing", "sleep", "-Ri", "100"}}) {
        SCOPED_TRACE(limit.back() + " " + limit.front());
        int p = zt::port_block(2);
        zt::Proc server = zt::start({"-1", "-P", std::to_string(p), "-p", std::to_string(p + 1)});
        ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
        Args extra = limit;
        extra.insert(extra.end(), {"-T", "20"});
        zt::Proc c = zt::start(zt::client_args(p, p + 1, extra));
        ASSERT_TRUE(zt::wait_established(p + 1, 5000));
        usleep(300000);
        auto t0 = Clock::now();
        kill(c.pid, SIGINT);
        zt::Result r = zt::wait(c, 10000);
        EXPECT_LT(seconds_since(t0), 0.5) << r;
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_NE(r.out.find("*** transfer interrupted ***"), std::string::npos) << r;
        zt::wait(server, 5000);
    }
}

// A transmitting server in a 524-second slot whose client vanishes: the
// serving process ends within a moment, and --max-time bounds the wait of
// a client that stays.
TEST(PacedStop, ServerWaitEndsWhenTheClientLeaves)
{
    int p = zt::port_block(2);
    peers::Server s(peers::Variant::forking, p, {"--max-time", "3"});
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));

    zt::Proc c = zt::start(zt::client_args(p, p + 1, {"-r", "-R", "1", "-T", "3"}));
    ASSERT_TRUE(zt::wait_established(p + 1, 5000));
    std::vector<pid_t> serving;
    for (pid_t pid : zt::children())
        if (pid != s.pid && pid != c.pid) serving.push_back(pid);
    ASSERT_EQ(serving.size(), 1u);
    usleep(300000);
    auto t0 = Clock::now();
    zt::stop(c);
    EXPECT_TRUE(peers::gone_within(serving[0], 2000));
    EXPECT_LT(seconds_since(t0), 1.0);

    t0 = Clock::now();
    zt::Result r = zt::run(zt::client_args(p, p + 1, {"-r", "-R", "1", "-T", "3"}), 20000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_LT(seconds_since(t0), 4.0) << r;
    EXPECT_TRUE(peers::alive(s.pid));
}

}  // namespace
