#include "tests/package/BuiltPackages.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace packagetest;
using testsupport::ChildResult;

const char *const kPackages[] = {"reader-kit", "reader-kit-sim"};

// The codename of this machine's Debian ("bookworm"): the root is made of
// the release the packages were built on.
std::string Codename() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VERSION_CODENAME="))
            return line.substr(line.find('=') + 1);
    return "";
}

// Every path under `root`, relative to it.
std::set<std::string> Tree(const fs::path &root) {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        paths.insert(it->path().lexically_relative(root).string());
    return paths;
}

// What dpkg and apt keep of their own work (logs, caches, the database's
// backups), not what a package leaves.
bool Bookkeeping(const std::string &path) {
    for (const char *prefix : {"var/log/", "var/cache/", "var/lib/dpkg/", "var/lib/apt/"})
        if (path.starts_with(prefix))
            return true;
    return false;
}

std::string Differences(const std::set<std::string> &before, const std::set<std::string> &after) {
    std::string text;
    for (const std::string &path : after)
        if (!before.contains(path) && !Bookkeeping(path))
            text += "left: /" + path + "\n";
    for (const std::string &path : before)
        if (!after.contains(path) && !Bookkeeping(path))
            text += "gone: /" + path + "\n";
    return text;
}

// A Debian root made by debootstrap from the mirror (minbase), with what the
// packages depend on already installed, as on a station before the kit
// comes. Nothing is mounted in it and no service may start there
// (policy-rc.d), so removing the directory removes it all.
class InstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (Env("KIT_DEBIAN_BUILD") != "ON")
            skip_ = "not the Debian build: the shipped packages come from "
                    "-C cmake/DebianBuild.cmake (scripts/build-debs.sh)";
        else if (geteuid() != 0)
            skip_ = "installing into a chroot needs root";
        else if (Env("KIT_DEBOOTSTRAP").empty())
            skip_ = "debootstrap is not installed (scripts/install-deps.sh)";
        if (!skip_.empty() || Packages().cpack.status != 0)
            return;
        root_ = new testsupport::TempDir("package-chroot");
        const std::string mirror = Env("KIT_DEBIAN_MIRROR").empty() ? "http://deb.debian.org/debian"
                                                                    : Env("KIT_DEBIAN_MIRROR");
        setup_ = RunTool({Env("KIT_DEBOOTSTRAP"), "--variant=minbase", Codename(),
                          root_->Path().string(), mirror},
                         {}, std::chrono::minutes(8));
        if (setup_.status != 0)
            return;
        testsupport::WriteFile(*root_ / "usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
        fs::permissions(*root_ / "usr/sbin/policy-rc.d", fs::perms::owner_exec,
                        fs::perm_options::add);
        for (const char *package : kPackages)
            fs::copy_file(Packages().Deb(package),
                          *root_ / "tmp" / (std::string(package) + ".deb"));
        setup_ = InRoot({"apt-get", "update"});
        if (setup_.status == 0)
            setup_ =
                InRoot({"apt-get", "satisfy", "--yes", "--no-install-recommends", Dependencies()});
    }
    static void TearDownTestSuite() {
        if (root_)
            UnmountUnder(root_->Path());
        delete root_;
        root_ = nullptr;
    }

    // debootstrap mounts /proc and /sys in the root while it works and
    // unmounts them when it ends; one stopped at the time limit may leave
    // them, and nothing under a mount may be removed with the root.
    static void UnmountUnder(const fs::path &root) {
        std::vector<std::string> points;
        std::ifstream mounts("/proc/self/mounts");
        for (std::string device, point, rest;
             mounts >> device >> point && std::getline(mounts, rest);)
            if (point.starts_with(root.string() + "/"))
                points.push_back(point);
        // The deepest first.
        std::sort(points.rbegin(), points.rend());
        for (const std::string &point : points)
            umount2(point.c_str(), MNT_DETACH);
    }

    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_EQ(Packages().cpack.status, 0) << Describe(Packages().cpack);
        ASSERT_EQ(setup_.status, 0) << "making the Debian root: " << Describe(setup_);
    }

    // Runs argv inside the root, as dpkg and apt run there for an
    // administrator: no terminal, no questions.
    static ChildResult InRoot(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/sbin/chroot", root_->Path().string(), "/usr/bin/env",
                                   "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8",
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        return RunTool(std::move(argv), {}, std::chrono::minutes(8));
    }

    // The Depends of both packages but each other.
    static std::string Dependencies() {
        std::string all;
        for (const char *package : kPackages)
            for (const std::string &entry :
                 DependsEntries(ControlField(Packages().Deb(package), "Depends")))
                if (!entry.starts_with("reader-kit"))
                    all += (all.empty() ? "" : ", ") + entry;
        return all;
    }

    static ChildResult Install() {
        return InRoot({"dpkg", "--install", "/tmp/reader-kit.deb", "/tmp/reader-kit-sim.deb"});
    }
    static ChildResult Purge() {
        return InRoot({"dpkg", "--purge", "reader-kit-sim", "reader-kit"});
    }

    static testsupport::TempDir *root_;
    static ChildResult setup_;
    static std::string skip_;
};

testsupport::TempDir *InstallTest::root_ = nullptr;
ChildResult InstallTest::setup_;
std::string InstallTest::skip_;

TEST_F(InstallTest, InstallPutsEveryFileInPlaceAndPurgeLeavesNothing) {
    const std::set<std::string> before = Tree(root_->Path());
    const ChildResult install = Install();
    ASSERT_EQ(install.status, 0) << Describe(install);
    EXPECT_EQ(install.err, "");
    for (const char *package : kPackages) {
        SCOPED_TRACE(package);
        const ChildResult status = InRoot({"dpkg-query", "-W", "-f=${Status}", package});
        EXPECT_EQ(status.out, "install ok installed") << Describe(status);
        for (const auto &[path, mode] : PackageFiles(Packages().Deb(package)))
            EXPECT_TRUE(fs::is_regular_file(root_->Path() / path)) << path;
    }
    // Every library the programs need came with the dependencies (bindnow
    // resolves all their symbols at start).
    const ChildResult version = InRoot({"tavisto", "--version"});
    EXPECT_EQ(version.out, "Tavisto " + Env("KIT_VERSION") + "\n") << Describe(version);
    for (const char *program : {"rkt", "com-ports", "station-sim", "make-sample-image"}) {
        // Whatever each makes of --help, the loader found all it links.
        const ChildResult help = InRoot({program, "--help"});
        EXPECT_NE(help.out, "") << program << ": " << Describe(help);
        EXPECT_EQ(help.err.find("error while loading shared libraries"), std::string::npos)
            << program << ": " << Describe(help);
    }

    const ChildResult purge = Purge();
    ASSERT_EQ(purge.status, 0) << Describe(purge);
    EXPECT_EQ(purge.err, "");
    for (const char *package : kPackages) {
        // A purged package is no longer known to dpkg.
        const ChildResult status = InRoot({"dpkg-query", "-W", package});
        EXPECT_NE(status.err.find("no packages found"), std::string::npos) << Describe(status);
    }
    // dpkg's own records of the packages (file lists, maintainer scripts)
    // go with the purge too.
    for (const auto &entry : fs::directory_iterator(root_->Path() / "var/lib/dpkg/info"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("reader-kit")) << entry.path();
    EXPECT_EQ(Differences(before, Tree(root_->Path())), "");
}

// As found in a chroot or a container: udevadm is there, udev does not run.
// The scripts must neither fail nor try to reach udev (whose control socket
// is missing).
TEST_F(InstallTest, MaintainerScriptsPassWhereUdevadmIsInstalledButUdevDoesNotRun) {
    const ChildResult udev =
        InRoot({"apt-get", "install", "--yes", "--no-install-recommends", "udev"});
    ASSERT_EQ(udev.status, 0) << Describe(udev);
    ASSERT_FALSE(fs::exists(root_->Path() / "run/udev/control"));
    const ChildResult install = Install();
    EXPECT_EQ(install.status, 0) << Describe(install);
    EXPECT_EQ(install.err, "");
    const ChildResult purge = Purge();
    EXPECT_EQ(purge.status, 0) << Describe(purge);
    EXPECT_EQ(purge.err, "");
}

} // namespace
