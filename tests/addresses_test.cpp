// A server name with several addresses: the client tries each in turn
// before it gives up (or falls back to classic mode), and the data streams
// follow the control connection's family. The name comes from a private
// /etc/hosts, bind-mounted in a mount namespace of the client's own, inside
// a network namespace with only lo.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server_peers.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

struct Hosts {
    std::string dir;
    Hosts(const std::string& lines)
    {
        char tmpl[] = "/tmp/zt-hosts-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/hosts") << lines;
    }
    ~Hosts()
    {
        unlink((dir + "/hosts").c_str());
        rmdir(dir.c_str());
    }

    // argv that runs the program with this hosts file as /etc/hosts.
    Args with(const std::string& program, const Args& args) const
    {
        Args argv = {"unshare", "-m", "/bin/sh", "-c", "mount --bind " + dir + "/hosts /etc/hosts && exec \"$0\" \"$@\"",
                     program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// "twohost" is ::1 and 127.0.0.1; the resolver hands ::1 out first. The
// server listens on IPv4 only, so the first address is refused.
TEST(ServerAddresses, SecondAddressOfTheNameIsUsed)
{
    zt::Netns ns;
    Hosts hosts("127.0.0.1 twohost\n::1 twohost\n");
    zt::Result first = ns.run(hosts.with("getent", {"ahosts", "twohost"}), 5000);
    ASSERT_TRUE(first.exited && first.status == 0) << first;
    ASSERT_EQ(first.out.compare(0, 3, "::1"), 0) << "the resolver's order: " << first;

    zt::Proc server = ns.start({"-S", "--nofork", "-4"});
    ASSERT_TRUE(ns.wait_listen(5000, 5000)) << zt::peek_err(server);
    for (const Args& extra : {Args{"-v", "-T", "0.5"}, Args{"-v", "-r", "-T", "0.5"}, Args{"-T", "0.5", "-N", "2"}}) {
        SCOPED_TRACE(extra[1]);
        Args args = extra;
        args.push_back("twohost");
        zt::Result r = ns.run(hosts.with(zt::zarvel_bin(), args), 20000);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.err.find("classic"), std::string::npos) << r;
        if (extra[0] != "-v") {
            peers::expect_good_test(r);
        } else {
            EXPECT_NE(r.err.find("zarvel-" + std::string(extra[1] == "-r" ? "r" : "t") +
                                 ": Info: control connection to 127.0.0.1 (address 2 of the name)\n"),
                      std::string::npos)
                << r;
            EXPECT_NE(r.out.find(extra[1] == "-r" ? "accept from 127.0.0.1" : "connect to 127.0.0.1"),
                      std::string::npos)
                << r;
        }
    }
    EXPECT_TRUE(zt::running(server));
    zt::stop(server);
}

}  // namespace
