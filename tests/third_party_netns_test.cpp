// Third party transfers with real servers: a client asks server A (on a
// control port of its own) to run a test against server B; A runs this
// program, found through its search path, and the client shows the run's
// lines with its identifier. A's host and B sit in two network namespaces,
// so the lines name who connected to whom.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

// PATH of server A: the built binary first.
std::string path_with_bin()
{
    return "PATH=" + zt::zarvel_bin_dir() + ":/usr/bin:/bin";
}

// Every line that is not empty begins with "<label>: "; empty lines stay.
bool lines_labelled(const std::string& out, const std::string& label)
{
    for (const std::string& line : zt::lines(out))
        if (!line.empty() && line.rfind(label + ": ", 0) != 0) return false;
    return !out.empty() && out.back() == '\n';
}

bool contains(const std::string& out, const std::string& text)
{
    return out.find(text) != std::string::npos;
}

// Waits until the test's live children are exactly `expected` (the
// listening servers): every per-client process and run has ended.
bool only_these_left(std::vector<pid_t> expected, int timeout_ms)
{
    std::sort(expected.begin(), expected.end());
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        std::vector<pid_t> now = zt::children();
        std::sort(now.begin(), now.end());
        if (now == expected) return true;
        usleep(50000);
    }
    return false;
}

// Client and server A (forking, control port 5100; with -SP on 5200) in
// namespace a; server B (default port 5000, and one on 5200) in namespace b.
class ThirdParty : public ::testing::Test {
protected:
    zt::Netns a, b;
    zt::Link link = zt::connect_netns(a, b);
    std::vector<pid_t> servers;

    void SetUp() override
    {
        start_server(a, {"-S", "-P", "5100"}, 5100);
        start_server(a, {"-SP", "-P", "5200"}, 5200);
        start_server(b, {"-S"}, 5000);
        start_server(b, {"-S", "-P", "5200"}, 5200);
    }

    // Starts a server that goes to the background; records its pid.
    void start_server(const zt::Netns& ns, Args args, int port)
    {
        std::vector<pid_t> before = zt::children();
        zt::Proc p = ns.start(std::move(args), {.env = {path_with_bin()}});
        zt::Result r = zt::wait(p, 10000);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        ASSERT_TRUE(ns.wait_listen(port, 5000));
        for (pid_t pid : zt::children())
            if (std::find(before.begin(), before.end(), pid) == before.end()) servers.push_back(pid);
    }

    // Waits until at least n processes besides the servers are alive.
    bool others_alive(size_t n, int timeout_ms) const
    {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (zt::children().size() >= servers.size() + n) return true;
            usleep(50000);
        }
        return false;
    }
};

TEST_F(ThirdParty, RunLinesArriveWithTheIdentifierUntilDone)
{
    struct Case {
        const char* name;
        Args args;
        std::vector<std::string> lines;  // each shown once, after "alpha: "
    };
    const std::string A = link.ip4_a, B = link.ip4_b;
    const Case cases[] = {
        // The client transmits: the run on A's host transmits to B.
        {"transmit", {"-P", "5100", "-v", "-T", "1"},
         {"zarvel-t: connect to " + B, "zarvel-r: accept from " + A}},
        // The client receives: B transmits to the run.
        {"receive", {"-P", "5100", "-v", "-r", "-T", "1"},
         {"zarvel-r: accept from " + B, "zarvel-t: connect to " + A}},
        // -SP: the run asks B on A's own control port.
        {"same control port", {"-P", "5200", "-v", "-T", "1"},
         {"zarvel-t: connect to " + B, "zarvel-r: accept from " + A}},
        // A traceroute wish goes on to the run (-xt): the run traces to B
        // and shows B's trace back to A's host.
        {"traceroute wish", {"-P", "5100", "-xt"},
         {"traceroute to " + B + " (" + B + "), 30 hops max, 60 byte packets\n",
          "traceroute to " + A + " (" + A + "), 30 hops max, 60 byte packets\n"}},
        // Brief: the run's result line.
        {"brief", {"-P", "5100", "-T", "1"}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Args args = tc.args;
        args.insert(args.end(), {"-I", "alpha", "127.0.0.1", B});
        zt::Result r = a.zarvel(args, 30000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_TRUE(lines_labelled(r.out, "alpha")) << r;
        EXPECT_FALSE(contains(r.out, "DONE")) << r;
        for (const std::string& l : tc.lines) EXPECT_TRUE(contains(r.out, "alpha: " + l)) << l << r;
        if (tc.lines.empty()) {
            peers::Brief brief;
            EXPECT_TRUE(peers::find_brief(r.out, false, brief, "alpha: ")) << r;
            EXPECT_GT(brief.mb, 0.0);
        } else {
            EXPECT_TRUE(contains(r.out, "\n\n")) << "the run's empty line" << r;
        }
        EXPECT_TRUE(only_these_left(servers, 10000));
    }
}

TEST_F(ThirdParty, RunThatCannotReachTheThirdHost)
{
    // Nothing listens on port 5000 of A's own second address: a transmitting
    // run does not fall back to classic mode, a receiving one fails its connect.
    // The run failed on the server: the client exits 1.
    zt::Result t = a.zarvel({"-P", "5100", "-I", "x", "127.0.0.1", "127.0.0.2"}, 20000);
    EXPECT_TRUE(t.exited && t.status == 1) << t;
    EXPECT_EQ(t.out,
              "x: 3rd party connect failed: Connection refused\n"
              "x: 3rd party zarvel only supported for client/server mode\n")
        << t;
    zt::Result r = a.zarvel({"-P", "5100", "-r", "127.0.0.1", "127.0.0.2"}, 20000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_TRUE(contains(r.out, "zarvel-r: v5.5.5: Error: connect: Connection refused\nerrno=111\n")) << r;
    EXPECT_TRUE(only_these_left(servers, 10000));
}

TEST_F(ThirdParty, ServerInterruptsTheRunWhenTheClientHasGone)
{
    // A 30-second run; the client vanishes (process group killed), so its
    // control connection closes. Within one 10-second alarm and the second
    // SIGINT, the run and A's per-client process end.
    zt::Proc c = zt::start_cmd({"setsid", zt::zarvel_bin(), "-P", "5100", "-T", "30", "127.0.0.1", link.ip4_b},
                               {.netns = a.name});
    // The client, A's per-client process and B's: the run is connected.
    ASSERT_TRUE(others_alive(3, 10000));
    usleep(1000000);
    auto t0 = std::chrono::steady_clock::now();
    kill(-c.pid, SIGKILL);
    zt::wait(c, 5000);
    EXPECT_TRUE(only_these_left(servers, 20000));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 20.0) << "the run was not interrupted before its time limit";
}

TEST(ThirdPartyProgram, MissingProgramShowsTwoLinesThenDone)
{
    // The server's search path and every folder it tries are empty (a mount
    // namespace of its own), and it runs from / so the ./zarvel of the build
    // folder is not next to it.
    int ctl = zt::port_block(2);
    std::string hide =
        "for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/etc; do "
        "[ -d $d ] && /usr/bin/mount -t tmpfs none $d; done; cd / && exec /usr/bin/env PATH=/nonexistent ";
    zt::Proc srv = zt::start_cmd({"unshare", "-m", "/bin/sh", "-c",
                                  hide + zt::zarvel_bin() + " -S --nofork -P " + std::to_string(ctl) + " -p " +
                                      std::to_string(ctl + 1)});
    ASSERT_TRUE(zt::wait_listen(ctl, 5000)) << zt::peek_err(srv);
    zt::Result r = zt::run({"-P", std::to_string(ctl), "-p", std::to_string(ctl + 1), "-I", "beta", "127.0.0.1",
                            "127.0.0.1"},
                           20000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.out, "beta: execvp failed: No such file or directory\nbeta: failed to execute zarvel\n") << r;

    // A client that reads like an older one (every line up to the one whose
    // first four characters are "DONE") ends at the failed run's marker,
    // which is followed by the end of the connection.
    std::string line = zt::ParamLine{.port = ctl + 1}.text();
    line.replace(line.find("thirdparty = _NULL_"), 19, "thirdparty = 127.0.0.1");
    zt::FakeClient client = zt::fake_client(ctl, line);
    int fd = client.fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(client.greeting_reply + client.verdict, "HELO zarvel v5.5.5\nOK v5.5.5\n");
    std::vector<std::string> lines;
    std::string got;
    while (lines.size() < 10 && zt::read_line(fd, got, 10000)) {
        lines.push_back(got);
        got.clear();
        if (lines.back().compare(0, 4, "DONE") == 0) break;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"execvp failed: No such file or directory\n",
                                               "failed to execute zarvel\n", "DONE failed\n"}));
    EXPECT_EQ(zt::read_all(fd, 5000), "");
    close(fd);
    EXPECT_TRUE(zt::running(srv));
    zt::stop(srv);
}

}  // namespace
