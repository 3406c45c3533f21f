// A server started by the real openbsd-inetd inside a test namespace: inetd
// hands it the accepted connection on descriptor 0; it serves that one
// client without forking or moving its standard streams, and ends.
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "server_peers.h"

namespace {

// inetd in the foreground in its own namespace (which has the default
// ports to itself), starting "zarvel <option>" for connections to 5000.
class Inetd : public ::testing::TestWithParam<const char*> {
protected:
    zt::Netns ns;
    std::string conf;
    zt::Proc inetd;

    void SetUp() override
    {
        struct stat st;
        if (stat("/usr/sbin/inetd", &st) != 0) GTEST_SKIP() << "openbsd-inetd is not installed";
        char path[] = "/tmp/zarvel-inetd-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        conf = path;
        // inetd gives its servers an environment of its own: env puts the
        // built binary on PATH, for the run of a third party request.
        std::string bin = zt::zarvel_bin();
        std::string line = "5000 stream tcp4 nowait root /usr/bin/env env PATH=" + zt::zarvel_bin_dir() +
                           ":/usr/bin:/bin " + bin + " " + GetParam() + "\n";
        ASSERT_TRUE(zt::write_all(fd, line));
        close(fd);
        inetd = ns.exec({"/usr/sbin/inetd", "-d", "-i", conf});
        ASSERT_TRUE(ns.wait_listen(5000, 5000)) << zt::peek_err(inetd);
    }

    void TearDown() override
    {
        if (inetd.pid > 0) zt::stop(inetd);
        if (!conf.empty()) unlink(conf.c_str());
    }

    void expect_served(const std::vector<std::string>& args)
    {
        zt::Result c = ns.zarvel(args, 20000);
        EXPECT_TRUE(c.exited && c.status == 0) << c;
        double mb = 0, sec = 0;
        EXPECT_TRUE(peers::brief_figures(c.out, false, mb, sec)) << c;
        EXPECT_GT(mb, 0.0);
        // The zarvel that inetd started has ended and left no process behind.
        EXPECT_TRUE(zt::no_children_within(inetd.pid, 5000)) << zt::peek_err(inetd);
    }
};

TEST_P(Inetd, ServesOneConnectionPerProcess)
{
    expect_served({"-T", "1", "127.0.0.1"});
    expect_served({"-T", "1", "127.0.0.1"});
}

TEST_P(Inetd, ServesInTheProcessInetdStarted)
{
    zt::Proc c = ns.start({"-T", "2", "127.0.0.1"});
    // Watched for as long as the client runs (bounded to 15 s): one server
    // at most, and never a child of it.
    size_t most = 0;
    bool forked = false;
    for (int i = 0; i < 750 && zt::running(c); ++i) {
        std::vector<pid_t> servers = zt::children_of(inetd.pid);
        most = std::max(most, servers.size());
        for (pid_t s : servers) forked = forked || !zt::children_of(s).empty();
        usleep(20000);
    }
    ASSERT_EQ(most, 1u);
    EXPECT_FALSE(forked) << "the inetd-started server forked";
    zt::Result r = zt::wait(c, 15000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_TRUE(zt::no_children_within(inetd.pid, 5000));
}

TEST_P(Inetd, ReceivingClient)
{
    expect_served({"-r", "-T", "1", "127.0.0.1"});
}

TEST_P(Inetd, TracerouteEndsAtTheEndOfTheConnection)
{
    // The inetd-started server becomes the tracer itself: its pending empty
    // line goes with it and no "DONE" follows; the client's relay ends at
    // the end of the connection.
    zt::Result r = ns.zarvel({"-xt", "127.0.0.1"}, 60000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    std::string hop = "traceroute to 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1\\), 30 hops max, 60 byte packets\n"
                      " 1  localhost \\(127\\.0\\.0\\.1\\)  [^\n]*\n";
    EXPECT_TRUE(std::regex_match(r.out, std::regex(hop + "\n" + hop))) << r;
    EXPECT_TRUE(zt::no_children_within(inetd.pid, 5000)) << zt::peek_err(inetd);
}

TEST_P(Inetd, ThirdPartyRunEndsWithDone)
{
    // The run goes to inetd's port too and is served by another zarvel.
    zt::Result r = ns.zarvel({"-I", "x", "-T", "1", "127.0.0.1", "127.0.0.1"}, 30000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    double mb = 0, sec = 0;
    EXPECT_TRUE(r.out.rfind("x: ", 0) == 0 && peers::brief_figures(r.out.substr(3), false, mb, sec)) << r;
    EXPECT_GT(mb, 0.0);
    EXPECT_TRUE(zt::no_children_within(inetd.pid, 5000)) << zt::peek_err(inetd);
}

INSTANTIATE_TEST_SUITE_P(Options, Inetd, ::testing::Values("-S", "-1"),
                         [](const auto& info) { return std::string(info.param[1] == 'S' ? "S" : "oneshot"); });

}  // namespace
