// cmake --install of this build into a temporary DESTDIR: the binary, the
// man page and the launcher examples land where a packager expects them,
// nothing else is installed, and the examples name the installed binary
// under the real prefix (not the staging directory).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "install_tree.h"

namespace {

TEST(Install, PutsTheFilesUnderThePrefix)
{
    inst::InstallTree tree(true);
    ASSERT_TRUE(tree.ok()) << tree.install;

    std::set<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree.root))
        if (!e.is_directory()) found.insert(e.path().string().substr(tree.prefix.size() + 1));
    std::set<std::string> expected = {
        "bin/zarvel",
        "bin/zarvel-plot",
        "share/man/man1/zarvel.1",
        "share/man/man1/zarvel-plot.1",
        "share/doc/zarvel/examples/inetd.conf",
        "share/doc/zarvel/examples/xinetd.d/zarvel",
        "share/doc/zarvel/examples/zarvel.socket",
        "share/doc/zarvel/examples/zarvel@.service",
        "share/doc/zarvel/examples/services",
    };
    EXPECT_EQ(found, expected);

    // The installed binary runs.
    zt::Result v = zt::run_cmd({tree.path("bin/zarvel"), "-V"}, 10000);
    EXPECT_TRUE(v.exited && v.status == 0 && v.out == "zarvel-5.5.5\n") << v;
    struct stat st {};
    ASSERT_EQ(stat(tree.path("share/man/man1/zarvel.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(tree.path("bin/zarvel-plot").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Install, ExamplesNameTheInstalledBinary)
{
    inst::InstallTree tree(true);
    ASSERT_TRUE(tree.ok()) << tree.install;
    const std::string bin = std::string(ZARVEL_INSTALL_PREFIX) + "/bin/zarvel";

    std::string inetd = inst::read_text(tree.example("inetd.conf"));
    EXPECT_NE(inetd.find("\nzarvel\tstream\ttcp\tnowait\tnobody\t" + bin + "\tzarvel -S\n"), std::string::npos)
        << inetd;
    std::string xinetd = inst::read_text(tree.example("xinetd.d/zarvel"));
    EXPECT_NE(xinetd.find("server\t\t= " + bin + "\n"), std::string::npos) << xinetd;
    std::string service = inst::read_text(tree.example("zarvel@.service"));
    EXPECT_NE(service.find("\nExecStart=" + bin + " -S\n"), std::string::npos) << service;
    std::string socket = inst::read_text(tree.example("zarvel.socket"));
    EXPECT_NE(socket.find("\nAccept=yes\n"), std::string::npos) << socket;
    for (const std::string& text : {inetd, xinetd, service})
        EXPECT_EQ(text.find(tree.root), std::string::npos) << "names the staging directory:\n" << text;

    // The four services lines, as the resolver reads them: name, port/tcp.
    std::string services = inst::read_text(tree.example("services"));
    for (const char* line : {"\nzarvel\t\t5000/tcp\n", "\nzarvel-data\t5001/tcp\n", "\nzarvel6\t\t5000/tcp\n",
                             "\nzarvel6-data\t5001/tcp\n"})
        EXPECT_NE(services.find(line), std::string::npos) << line << "\n" << services;
}

}  // namespace
