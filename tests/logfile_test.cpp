// --logfile and --pidfile: a client's every line (stamped with --timestamps,
// interval reports included) appended to the file and nothing on the
// terminal; a file that cannot be opened refused before anything is
// connected; a backgrounded server's pid file and its log with one line per
// client, refused ones included (those the listener refuses itself too).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

struct TempDir {
    std::string path;
    TempDir()
    {
        char dir[] = "/tmp/zarvel-log-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        path = dir;
    }
    ~TempDir() { zt::run_cmd({"rm", "-rf", path}); }
};

using zt::read_file;

// The lines of a log once it has at least count of them, or as it is after
// tries waits of 20 ms.
std::vector<std::string> lines_within(const std::string& log, size_t count, int tries)
{
    std::vector<std::string> lines;
    for (int k = 0; k < tries; ++k) {
        lines = zt::lines(read_file(log));
        if (lines.size() >= count) break;
        usleep(20000);
    }
    return lines;
}

const char stamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )";

TEST(Logfile, ClientWritesEveryLineToTheFile)
{
    zt::RealServer srv;
    TempDir dir;
    std::string log = dir.path + "/client.log";
    { std::ofstream(log) << "earlier line\n"; }
    zt::Result r = zt::run(srv.client({"-r", "-v", "-i", "0.25", "-T", "1", "--timestamps", "--logfile", log,
                                       "127.0.0.1"}));
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = zt::lines(read_file(log));
    ASSERT_GT(lines.size(), 8u) << read_file(log);
    EXPECT_EQ(lines[0], "earlier line");
    const std::regex stamped(std::string("^") + stamp + ".*");
    int reports = 0;
    for (size_t k = 1; k < lines.size(); ++k) {
        EXPECT_TRUE(std::regex_match(lines[k], stamped)) << lines[k];
        if (lines[k].find(" MB / ") != std::string::npos) ++reports;
    }
    EXPECT_GE(reports, 3) << read_file(log);
    EXPECT_NE(read_file(log).find(" zarvel-r: accept from 127.0.0.1\n"), std::string::npos);
}

TEST(Logfile, UnopenableFileIsRefusedBeforeTheTest)
{
    zt::FakeServer s;
    zt::Result r = zt::run(zt::client_args(s.ctl, s.data, {"-n", "4", "--logfile", "/nonexistent-zarvel-dir/x.log"}));
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "cannot open log file /nonexistent-zarvel-dir/x.log: No such file or directory\n") << r;
    EXPECT_LT(zt::accept_timeout(s.lfd, 200), 0);
    r = zt::run({"-S", "--pidfile", "/nonexistent-zarvel-dir/x.pid", "-P", std::to_string(s.ctl + 1)});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "cannot open pid file /nonexistent-zarvel-dir/x.pid: No such file or directory\n") << r;
    r = zt::run({"--pidfile", "x.pid", "127.0.0.1"});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "--pidfile is an option of a server\n") << r;
    r = zt::run({"-S", "--timestamps", "-P", std::to_string(s.ctl + 1)});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "--timestamps is an option of a client or a classic side\n") << r;
}

TEST(Logfile, ServerLogsOneLinePerClientAndItsPid)
{
    TempDir dir;
    std::string log = dir.path + "/server.log";
    std::string pidfile = dir.path + "/server.pid";
    int ctl = zt::port_block(2);
    Args ports = {"-P", std::to_string(ctl), "-p", std::to_string(ctl + 1)};
    Args srv_args = {"-S", "--max-time", "2", "--logfile", log, "--pidfile", pidfile};
    srv_args.insert(srv_args.end(), ports.begin(), ports.end());
    zt::Result started = zt::run(srv_args);
    ASSERT_TRUE(started.exited && started.status == 0) << started;
    std::string pid_text = read_file(pidfile);
    pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    ASSERT_GT(pid, 0) << pid_text;
    EXPECT_EQ(pid_text, std::to_string(pid) + "\n");
    EXPECT_TRUE(zt::wait_listen_pid(pid, ctl, 5000));
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline").find(zt::zarvel_bin()), 0u);

    Args ok = ports;
    ok.insert(ok.end(), {"-T", "0.5", "-l", "8192", "127.0.0.1"});
    zt::Result a = zt::run(ok);
    EXPECT_TRUE(a.exited && a.status == 0) << a;
    Args refused = ports;
    refused.insert(refused.end(), {"-r", "-T", "5", "127.0.0.1"});
    zt::Result b = zt::run(refused);
    EXPECT_TRUE(b.exited && b.status == 1) << b;

    // The per-client processes write their line as they end.
    std::vector<std::string> lines = lines_within(log, 2, 50);
    kill(pid, SIGTERM);
    ASSERT_EQ(lines.size(), 2u) << read_file(log);
    const std::regex first(std::string("^") + stamp +
                           R"(zarvel-r: client 127\.0\.0\.1: tcp, client transmits, 1 stream, buflen 8192, 0\.50 seconds: )"
                           R"(\d+\.\d{4} MB in \d+\.\d\d real seconds = \d+\.\d{4} Mbps$)");
    const std::regex second(std::string("^") + stamp + "zarvel-t: client 127\\.0\\.0\\.1: refused$");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

// A client's format bits are for its own lines: the server's log keeps its
// form (no "time=" of -fparse) and gets no debug line of -fdebugmtu, which
// goes to the client even from a --nofork server, whose standard error is
// the log.
TEST(Logfile, ClientFormatBitsStayOutOfTheServerLog)
{
    TempDir dir;
    std::string log = dir.path + "/server.log";
    zt::RealServer srv({"--logfile", log});
    ASSERT_TRUE(zt::wait_listen(srv.ctl, 5000));
    zt::Result r = zt::run(srv.client({"-v", "-fparse", "-fdebugmtu", "-T", "0.3", "127.0.0.1"}));
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    // The server's own line, among its relayed lines on standard output.
    EXPECT_NE(r.out.find("\ndatamss = "), std::string::npos) << r;

    std::vector<std::string> lines = lines_within(log, 1, 50);
    zt::stop(srv.proc);
    const std::regex plain(std::string("^") + stamp + "zarvel-r: client 127\\.0\\.0\\.1: tcp, client transmits, .*");
    ASSERT_EQ(lines.size(), 1u) << read_file(log);
    EXPECT_TRUE(std::regex_match(lines[0], plain)) << lines[0];
}

// A client the listener refuses by itself (every handshake place of
// --max-clients taken) has its line too, beside those of the silent
// connections, which end without a request.
TEST(Logfile, ListenerLogsTheClientsItRefusesItself)
{
    TempDir dir;
    std::string log = dir.path + "/server.log";
    int ctl = zt::port_block(2);
    Args ports = {"-P", std::to_string(ctl), "-p", std::to_string(ctl + 1)};
    Args srv_args = {"-S", "--max-clients", "1", "--logfile", log, "--pidfile", dir.path + "/server.pid"};
    srv_args.insert(srv_args.end(), ports.begin(), ports.end());
    zt::Result started = zt::run(srv_args);
    ASSERT_TRUE(started.exited && started.status == 0) << started;
    pid_t pid = static_cast<pid_t>(std::atoi(read_file(dir.path + "/server.pid").c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(zt::wait_listen_pid(pid, ctl, 5000));

    // Four handshakes per test slot: the connection after them is refused.
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(zt::tcp_connect(ctl));
    Args client = ports;
    client.insert(client.end(), {"-T", "0.3", "127.0.0.1"});
    zt::Result r = zt::run(client);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "server zarvel-r: v5.5.5: too many clients\nmax clients = 1\n") << r;
    for (int fd : silent) close(fd);

    std::vector<std::string> lines = lines_within(log, 5, 250);
    kill(pid, SIGTERM);
    const std::regex refused(std::string("^") + stamp + "zarvel-r: client 127\\.0\\.0\\.1: refused$");
    const std::regex none(std::string("^") + stamp + "zarvel-r: client 127\\.0\\.0\\.1: no request$");
    int n_refused = 0, n_none = 0;
    for (const std::string& l : lines) {
        n_refused += std::regex_match(l, refused) ? 1 : 0;
        n_none += std::regex_match(l, none) ? 1 : 0;
    }
    EXPECT_EQ(n_refused, 1) << read_file(log);
    EXPECT_EQ(n_none, 4) << read_file(log);
    EXPECT_EQ(lines.size(), 5u) << read_file(log);
}

}  // namespace
