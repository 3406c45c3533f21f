// A private install of this build for the install and launcher tests:
// cmake --install into a fresh directory under /tmp, readable by everyone so
// that a launcher can run the installed binary as nobody; removed again by
// the destructor.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zarvel_test.h"

namespace inst {

struct InstallTree {
    std::string root;    // the fresh directory
    std::string prefix;  // where bin/, share/ are: root + install prefix with DESTDIR, else root
    zt::Result install;  // the cmake --install run

    // With destdir the build's own prefix is kept and DESTDIR=root stages
    // it; without, the tree is installed with --prefix root. Only the
    // default component is installed, so the manifest goes to
    // install_manifest_Unspecified.txt and a user's install_manifest.txt
    // is left alone.
    explicit InstallTree(bool destdir)
    {
        char dir[] = "/tmp/zarvel-install-XXXXXX";
        if (!mkdtemp(dir)) return;
        root = dir;
        chmod(dir, 0755);
        std::vector<std::string> argv = {ZARVEL_CMAKE, "--install", ZARVEL_BUILD_DIR, "--component", "Unspecified"};
        zt::StartOptions opts;
        if (destdir) {
            prefix = root + ZARVEL_INSTALL_PREFIX;
            opts.env = {"DESTDIR=" + root};
        } else {
            prefix = root;
            argv.insert(argv.end(), {"--prefix", root});
        }
        install = zt::run_cmd(argv, 60000, opts);
    }
    ~InstallTree()
    {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    bool ok() const { return !root.empty() && install.exited && install.status == 0; }
    std::string path(const std::string& rel) const { return prefix + "/" + rel; }
    std::string example(const std::string& name) const { return path("share/doc/zarvel/examples/" + name); }
};

inline std::string read_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace inst
