// The installed launcher examples, each run by its real launcher inside a
// test namespace: the inetd.conf line with openbsd-inetd, the xinetd file
// with a privately unpacked xinetd, and the systemd socket unit's settings
// with systemd-socket-activate. Each serves several clients in a row, both
// directions over IPv4 and IPv6, one server process per client.
//
// inetd and xinetd name the service, so they run with the installed
// services lines bind-mounted over /etc/services in a mount namespace of
// their own. The tree is installed with --prefix into a world-readable
// directory, so the examples are used exactly as installed and the server
// can run as nobody.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "install_tree.h"
#include "server_peers.h"

namespace {

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// "KEY=value" lines of a unit file.
std::map<std::string, std::string> unit_settings(const std::string& text)
{
    std::map<std::string, std::string> keys;
    for (const std::string& line : zt::lines(text)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> w;
    std::istringstream in(text);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// The uid of the launcher's first child once that child runs `binary`
// (polled while a client runs; before the exec it may still be root), or -1.
long served_by_uid(pid_t launcher, const std::string& binary)
{
    for (int i = 0; i < 250; ++i) {
        for (pid_t kid : zt::children_of(launcher)) {
            std::string proc = "/proc/" + std::to_string(kid);
            char exe[4096];
            ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != binary) continue;
            std::string status = inst::read_text(proc + "/status");
            size_t at = status.find("\nUid:\t");
            if (at != std::string::npos) return std::stol(status.substr(at + 6));
        }
        usleep(20000);
    }
    return -1;
}

class Launcher : public ::testing::Test {
protected:
    inst::InstallTree tree{false};
    zt::Netns ns;
    zt::Proc launcher;
    std::string scratch;  // the launcher's own configuration and log

    void SetUp() override
    {
        ASSERT_TRUE(tree.ok()) << tree.install;
        scratch = tree.root + "/run";
        ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (launcher.pid > 0) zt::stop(launcher, SIGTERM);
    }

    bool can_unshare_mounts() const
    {
        zt::Result r = zt::run_cmd({"unshare", "-m", "true"}, 10000);
        return r.exited && r.status == 0;
    }

    // argv run in the namespace with the installed services lines as its
    // /etc/services (the pid stays the launcher's: unshare and sh exec it).
    void start_with_services(const std::vector<std::string>& argv)
    {
        std::vector<std::string> cmd = {"unshare", "-m", "sh", "-c",
                                        "mount --bind \"$1\" /etc/services && shift && exec \"$@\"", "sh",
                                        tree.example("services")};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        launcher = ns.exec(cmd);
    }

    void write_file(const std::string& path, const std::string& text)
    {
        std::ofstream f(path);
        f << text;
        ASSERT_TRUE(f.good()) << path;
    }

    // Clients one after the other, each served by a server process of its
    // own that has ended before the next client starts.
    void expect_clients_in_a_row(const std::vector<const char*>& hosts, const std::string& log)
    {
        for (const char* host : hosts) {
            for (bool receive : {false, true}) {
                std::vector<std::string> args = {"-T", "1", host};
                if (receive) args.insert(args.begin(), "-r");
                zt::Result c = ns.zarvel(args, 20000);
                EXPECT_TRUE(c.exited && c.status == 0) << host << (receive ? " -r" : "") << "\n"
                                                       << c << "\nlauncher:\n" << log;
                double mb = 0, sec = 0;
                EXPECT_TRUE(peers::brief_figures(c.out, false, mb, sec)) << c;
                EXPECT_GT(mb, 0.0) << c;
                EXPECT_TRUE(zt::no_children_within(launcher.pid, 5000)) << "a server outlived its client";
            }
        }
    }

    // The first client's server runs as the user the example names.
    void expect_served_as_nobody()
    {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        zt::Proc c = ns.start({"-T", "2", "127.0.0.1"});
        EXPECT_EQ(served_by_uid(launcher.pid, tree.path("bin/zarvel")), static_cast<long>(nobody->pw_uid));
        zt::Result r = zt::wait(c, 20000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_TRUE(zt::no_children_within(launcher.pid, 5000));
    }
};

TEST_F(Launcher, InetdLine)
{
    if (!executable("/usr/sbin/inetd")) GTEST_SKIP() << "openbsd-inetd is not installed (scripts/setup.sh)";
    if (!can_unshare_mounts()) GTEST_SKIP() << "no mount namespaces here";
    // The example file as installed: its comments and its line.
    start_with_services({"/usr/sbin/inetd", "-d", "-i", tree.example("inetd.conf")});
    ASSERT_TRUE(ns.wait_listen(5000, 5000)) << zt::peek_err(launcher);
    ASSERT_TRUE(ns.wait_listen(5000, 5000, true)) << zt::peek_err(launcher);
    expect_served_as_nobody();
    expect_clients_in_a_row({"127.0.0.1", "::1"}, zt::peek_err(launcher));
}

TEST_F(Launcher, XinetdFile)
{
    const std::string xinetd = std::string(ZARVEL_SOURCE_DIR) + "/.deps/xinetd/usr/sbin/xinetd";
    if (!executable(xinetd))
        GTEST_SKIP() << "no private xinetd in .deps/xinetd: scripts/setup.sh downloads and unpacks it";
    if (!can_unshare_mounts()) GTEST_SKIP() << "no mount namespaces here";
    // A main configuration that takes the installed folder as its
    // xinetd.d, as /etc/xinetd.conf does; everything else stays private.
    const std::string conf = scratch + "/xinetd.conf";
    const std::string log = scratch + "/xinetd.log";
    write_file(conf, "defaults\n{\n}\nincludedir " + tree.example("xinetd.d") + "\n");
    start_with_services({xinetd, "-dontfork", "-filelog", log, "-pidfile", scratch + "/xinetd.pid", "-f", conf});
    ASSERT_TRUE(ns.wait_listen(5000, 5000)) << inst::read_text(log);
    ASSERT_TRUE(ns.wait_listen(5000, 5000, true)) << inst::read_text(log);
    expect_served_as_nobody();
    expect_clients_in_a_row({"127.0.0.1", "::1"}, inst::read_text(log));
}

// systemd-socket-activate stands in for systemd: it accepts on the socket
// unit's ListenStream (Accept=yes: one process per connection, -a) and
// hands the connection on descriptors 0 and 1 (StandardInput=socket,
// StandardOutput=socket: --inetd). It keeps descriptor 2 as its own, so the
// unit's StandardError=socket, which sends the server's error lines to the
// client as inetd does, cannot be shown with it; User settings neither.
TEST_F(Launcher, SystemdSocketUnit)
{
    if (!executable("/usr/bin/systemd-socket-activate"))
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd, scripts/setup.sh)";
    std::map<std::string, std::string> socket = unit_settings(inst::read_text(tree.example("zarvel.socket")));
    std::map<std::string, std::string> service =
        unit_settings(inst::read_text(tree.example("zarvel@.service")));
    ASSERT_EQ(socket["Accept"], "yes");
    ASSERT_EQ(socket["ListenStream"], "5000");
    ASSERT_EQ(service["StandardInput"], "socket");
    ASSERT_EQ(service["StandardOutput"], "socket");
    ASSERT_EQ(service["StandardError"], "socket");
    std::vector<std::string> exec = words(service["ExecStart"]);
    ASSERT_FALSE(exec.empty());
    ASSERT_EQ(exec[0], tree.path("bin/zarvel"));

    std::vector<std::string> cmd = {"/usr/bin/systemd-socket-activate", "--inetd", "-a", "-l", socket["ListenStream"]};
    cmd.insert(cmd.end(), exec.begin(), exec.end());
    launcher = ns.exec(cmd);
    // One dual-stack socket: IPv4 clients arrive as mapped addresses.
    ASSERT_TRUE(ns.wait_listen(5000, 5000, true)) << zt::peek_err(launcher);
    expect_clients_in_a_row({"127.0.0.1", "::1"}, zt::peek_err(launcher));
}

}  // namespace
