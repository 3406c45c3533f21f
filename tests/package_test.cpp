// The Debian package as make deb builds it (scripts/deb.sh, the program
// alone with the tests off): its control fields and file list, lintian
// without errors or warnings, the extracted program in a loopback test, and
// an install and removal with dpkg inside a throwaway overlay of the system
// in a private mount namespace, so the machine's own files and package
// database are never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brief_line.h"
#include "install_tree.h"
#include "zarvel_test.h"

namespace {

const std::string source = ZARVEL_SOURCE_DIR;

bool on_path(const std::string& program)
{
    zt::Result r = zt::run_cmd({"sh", "-c", "command -v " + program}, 10000);
    return r.exited && r.status == 0;
}

// The files and links of a package (dpkg-deb -c), without the folders.
std::set<std::string> package_files(const std::string& deb)
{
    zt::Result r = zt::run_cmd({"dpkg-deb", "-c", deb}, 30000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    std::set<std::string> files;
    for (const std::string& l : zt::lines(r.out)) {
        std::istringstream f(l);
        std::string mode, owner, size, date, time, path;
        f >> mode >> owner >> size >> date >> time >> path;
        if (!mode.empty() && mode[0] != 'd') files.insert(path);
    }
    return files;
}

std::string field(const std::string& deb, const std::string& name)
{
    zt::Result r = zt::run_cmd({"dpkg-deb", "-f", deb, name}, 30000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Installs the package with dpkg in an overlay of / (changes go to a tmpfs
// that vanishes with the namespace), shows its state, the program's version,
// whether the socket unit is enabled, then removes and purges it.
const char throwaway_install[] = R"sh(
set -eu
deb=$1 t=$2
mount -t tmpfs tmpfs "$t"
mkdir "$t/upper" "$t/work" "$t/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$t/upper,workdir=$t/work" "$t/root"
mount --rbind /dev "$t/root/dev"
mount -t proc proc "$t/root/proc"
cp "$deb" "$t/root/tmp/zarvel-package-test.deb"
chroot "$t/root" /bin/sh -eu -c '
dpkg --no-triggers -i /tmp/zarvel-package-test.deb >/dev/null
echo "installed: $(dpkg-query -W -f="\${Status}" zarvel)"
echo "version: $(/usr/bin/zarvel -V)"
echo "socket: $(systemctl --root=/ is-enabled zarvel.socket || true)"
ls /etc/systemd/system/sockets.target.wants 2>/dev/null | grep zarvel || echo "no socket link"
dpkg --no-triggers -r zarvel >/dev/null
echo "removed: $(dpkg-query -W -f="\${Status}" zarvel)"
[ -e /usr/bin/zarvel ] || echo "no /usr/bin/zarvel"
dpkg --no-triggers --purge zarvel >/dev/null
dpkg-query -W zarvel >/dev/null 2>&1 || echo "purged"
'
)sh";

TEST(Package, BuildsCleanAndRunsAndInstallsInAThrowawayView)
{
#if defined(__SANITIZE_ADDRESS__)
    // The package holds a plain build of its own; the sanitizer run of the
    // suite has nothing to add to it.
    GTEST_SKIP() << "the package is built and checked by the plain build's test run";
#endif
    for (const char* tool : {"dpkg-buildpackage", "dh", "lintian"})
        if (!on_path(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/setup.sh test installs dpkg-dev, debhelper and lintian)";

    char dir[] = "/tmp/zarvel-package-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = dir;
    struct Cleanup {
        std::string path;
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{out};

    zt::Result build =
        zt::run_cmd({source + "/scripts/deb.sh", "--no-setup", out + "/debs"}, 280000, {.env = {"DEB_JOBS=4"}});
    ASSERT_TRUE(build.exited && build.status == 0) << build;
    zt::Result arch = zt::run_cmd({"dpkg", "--print-architecture"});
    ASSERT_TRUE(arch.exited && arch.status == 0) << arch;
    arch.out.pop_back();
    const std::string deb = out + "/debs/zarvel_5.5.5_" + arch.out + ".deb";
    const std::string dbgsym = out + "/debs/zarvel-dbgsym_5.5.5_" + arch.out + ".deb";
    ASSERT_EQ(access(deb.c_str(), R_OK), 0) << build.out;
    ASSERT_EQ(access(dbgsym.c_str(), R_OK), 0) << build.out;

    // Control fields: dependencies from the binary's libraries (shlibs),
    // gnuplot only recommended (for zarvel-plot).
    EXPECT_EQ(field(deb, "Package"), "zarvel");
    EXPECT_EQ(field(deb, "Version"), "5.5.5");
    EXPECT_EQ(field(deb, "Architecture"), arch.out);
    EXPECT_EQ(field(deb, "Section"), "net");
    std::string depends = field(deb, "Depends");
    EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
    EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
    EXPECT_EQ(depends.find("gnuplot"), std::string::npos) << depends;
    EXPECT_EQ(field(deb, "Recommends"), "gnuplot-nox | gnuplot");
    EXPECT_EQ(field(dbgsym, "Depends"), "zarvel (= 5.5.5)");

    // The file list: program, compressed man pages, the documents, the
    // launcher examples and the units; nothing of the test suite.
    std::set<std::string> expected = {
        "./lib/systemd/system/zarvel.socket",
        "./lib/systemd/system/zarvel@.service",
        "./usr/bin/zarvel",
        "./usr/bin/zarvel-plot",
        "./usr/share/doc/zarvel/README.md.gz",
        "./usr/share/doc/zarvel/changelog.gz",
        "./usr/share/doc/zarvel/copyright",
        "./usr/share/doc/zarvel/examples/inetd.conf",
        "./usr/share/doc/zarvel/examples/services",
        "./usr/share/doc/zarvel/examples/xinetd.d/zarvel",
        "./usr/share/doc/zarvel/examples/zarvel.socket",
        "./usr/share/doc/zarvel/examples/zarvel@.service",
        "./usr/share/lintian/overrides/zarvel",
        "./usr/share/man/man1/zarvel-plot.1.gz",
        "./usr/share/man/man1/zarvel.1.gz",
    };
    EXPECT_EQ(package_files(deb), expected);
    bool debug_file = false;
    for (const std::string& f : package_files(dbgsym))
        debug_file = debug_file || (f.rfind("./usr/lib/debug/.build-id/", 0) == 0 && f.size() > 6 &&
                                    f.compare(f.size() - 6, 6, ".debug") == 0);
    EXPECT_TRUE(debug_file) << "no .build-id/*.debug in " << dbgsym;

    // lintian: no error, no warning (overrides carry their reasons).
    zt::Result lint = zt::run_cmd({"lintian", "--fail-on", "error,warning", deb, dbgsym}, 120000);
    EXPECT_TRUE(lint.exited && lint.status == 0) << lint;
    for (const std::string& l : zt::lines(lint.out))
        EXPECT_FALSE(l.rfind("E: ", 0) == 0 || l.rfind("W: ", 0) == 0) << l;

    // The extracted tree: a stripped binary that runs, the filled-in unit,
    // the licence in Debian's form.
    const std::string root = out + "/root";
    zt::Result x = zt::run_cmd({"dpkg-deb", "-x", deb, root}, 30000);
    ASSERT_TRUE(x.exited && x.status == 0) << x;
    const std::string bin = root + "/usr/bin/zarvel";
    zt::Result sections = zt::run_cmd({"readelf", "-S", "-W", bin}, 10000);
    ASSERT_TRUE(sections.exited && sections.status == 0) << sections;
    EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << "not stripped:\n" << sections.out;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped:\n" << sections.out;
    zt::Result v = zt::run_cmd({bin, "-V"}, 10000);
    EXPECT_TRUE(v.exited && v.status == 0 && v.out == "zarvel-5.5.5\n") << v;
    std::string unit = inst::read_text(root + "/lib/systemd/system/zarvel@.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/zarvel -S\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find('@' + std::string("ZARVEL")), std::string::npos) << unit;
    std::string copyright = inst::read_text(root + "/usr/share/doc/zarvel/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << copyright;
    EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos) << copyright;
    std::vector<std::string> licence = zt::lines(inst::read_text(source + "/LICENSE"));
    ASSERT_GT(licence.size(), 4u);
    for (size_t i = 4; i < licence.size(); ++i)
        EXPECT_NE(copyright.find("\n " + (licence[i].empty() ? std::string(".") : licence[i]) + "\n"),
                  std::string::npos)
            << "LICENSE line not in the copyright file: " << licence[i];
    zt::Result changelog = zt::run_cmd({"zcat", root + "/usr/share/doc/zarvel/changelog.gz"}, 10000);
    EXPECT_EQ(changelog.out.rfind("zarvel (5.5.5) ", 0), 0u) << changelog;

    // A loopback test between the extracted server and client.
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc server = zt::start_program(bin, {"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
    zt::Result client = zt::run_cmd({bin, "-P", P, "-p", d, "-T", "1", "127.0.0.1"}, 30000);
    zt::Result served = zt::wait(server, 10000);
    EXPECT_TRUE(client.exited && client.status == 0) << client;
    EXPECT_TRUE(served.exited && served.status == 0) << served;
    zt::Brief brief = zt::find_brief(client.out, "", [](const zt::Brief& b) { return b.tx >= 0 && b.rx >= 0; });
    EXPECT_TRUE(brief.found && brief.mb > 0) << client;

    // Install and remove in a throwaway view of the system (needs root for
    // the mounts).
    if (geteuid() != 0) GTEST_SKIP() << "the throwaway install needs root (mount namespace and overlay)";
    zt::Result before = zt::run_cmd({"dpkg-query", "-W", "-f=${Status}", "zarvel"}, 10000);
    const std::string view = out + "/view";
    ASSERT_EQ(mkdir(view.c_str(), 0700), 0);
    zt::Result inst =
        zt::run_cmd({"unshare", "-m", "--propagation", "private", "sh", "-c", throwaway_install, "sh", deb, view},
                    120000);
    ASSERT_TRUE(inst.exited && inst.status == 0) << inst;
    EXPECT_EQ(inst.out,
              "installed: install ok installed\n"
              "version: zarvel-5.5.5\n"
              "socket: disabled\n"
              "no socket link\n"
              "removed: deinstall ok config-files\n"
              "no /usr/bin/zarvel\n"
              "purged\n")
        << inst;
    // Nothing reached the machine itself.
    zt::Result after = zt::run_cmd({"dpkg-query", "-W", "-f=${Status}", "zarvel"}, 10000);
    EXPECT_EQ(after.out, before.out) << "the machine's dpkg database changed";
    EXPECT_EQ(access("/usr/bin/zarvel", F_OK) == 0, before.out == "install ok installed");
}

}  // namespace
