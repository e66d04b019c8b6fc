#include "tests/package/BuiltPackages.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace packagetest;
using testsupport::ChildResult;
using testsupport::ReadFile;

// The package whose Depends holds `name`, with or without a version.
bool Depends(const std::vector<std::string> &entries, const std::string &name) {
    // An entry matches when it equals the name or starts with the name followed by " (". So
    // "reader-kit (= V)" matches "reader-kit", but "reader-kit-sim" does not. A name given with
    // its own "(= V)" must match its entry exactly.
    for (const std::string &e : entries)
        if (e == name || e.starts_with(name + " ("))
            return true;
    return false;
}

// The manual pages docs/man declares for a package, from the comma list in
// the variable `name`.
std::vector<std::string> ManPages(const char *name) {
    // Splits on commas only. "a.1,b.1" gives two pages. An empty variable gives none, because
    // getline fails at once on an empty stream. A piece between two adjacent commas is kept as an
    // empty name.
    std::vector<std::string> pages;
    std::istringstream in(Env(name));
    for (std::string page; std::getline(in, page, ',');)
        pages.push_back(page);
    return pages;
}

class PackageTest : public ::testing::Test {
  protected:
    // A fatal assertion in SetUp skips the test body, so no test reads a package that cpack failed
    // to make.
    void SetUp() override { ASSERT_EQ(Packages().cpack.status, 0) << Describe(Packages().cpack); }

    static fs::path Deb(const std::string &package) { return Packages().Deb(package); }
    static std::string Field(const std::string &package, const std::string &field) {
        return ControlField(Deb(package), field);
    }
    // Copies the pairs into a map, which sorts them by path. The comparison therefore ignores
    // listing order and names the path that differs. A path listed twice keeps its first entry.
    static std::map<std::string, std::string> Files(const std::string &package) {
        const auto files = PackageFiles(Deb(package));
        return {files.begin(), files.end()};
    }
    static const std::string &arch() { return Packages().arch; }
};

TEST_F(PackageTest, CpackMakesTheTwoPackagesByTheirDebianNames) {
    std::set<std::string> debs;
    // Collects every .deb in the directory, so a third package or a misnamed one makes the set
    // differ.
    for (const auto &entry : fs::directory_iterator(Packages().dir))
        if (entry.path().extension() == ".deb")
            debs.insert(entry.path().filename().string());
    std::string tail = "_"; // piece by piece: GCC 12's -Wrestrict at -O2
    tail += Env("KIT_VERSION");
    tail += "_" + arch() + ".deb";
    // With version V and architecture A, the names are reader-kit_V_A.deb and
    // reader-kit-sim_V_A.deb.
    EXPECT_EQ(debs, (std::set<std::string>{"reader-kit" + tail, "reader-kit-sim" + tail}));
}

TEST_F(PackageTest, ControlFieldsNameThePackageAndWhatItNeedsAtRunTime) {
    const struct {
        std::string package;
        std::vector<std::string> depends;
    } cases[] = {
        // The explicit ones, then what dpkg-shlibdeps finds the programs link.
        {"reader-kit",
         {"pcscd", "libccid", "fonts-wine", "libqt6widgets6", "libqt6gui6", "libqt6core6",
          "libasound2", "libpcsclite1", "libstdc++6", "libc6"}},
        {"reader-kit-sim",
         {"reader-kit (= " + Env("KIT_VERSION") + ")", "pcscd", "libpcsclite1", "libc6"}},
    };
    // Each listed dependency must be present, but Depends may hold more entries. Versions are
    // ignored unless the listed name carries its own version.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        EXPECT_EQ(Field(c.package, "Package"), c.package);
        EXPECT_EQ(Field(c.package, "Version"), Env("KIT_VERSION"));
        EXPECT_EQ(Field(c.package, "Architecture"), arch());
        EXPECT_NE(Field(c.package, "Maintainer"), "");
        EXPECT_NE(Field(c.package, "Description").find('\n'), std::string::npos)
            << "a synopsis and a long description";
        const std::string depends = Field(c.package, "Depends");
        const std::vector<std::string> entries = DependsEntries(depends);
        for (const std::string &name : c.depends)
            EXPECT_TRUE(Depends(entries, name)) << name << " missing in: " << depends;
    }
}

TEST_F(PackageTest, OperatorPackageHoldsTheProgramsAndTheSimulationToolsStayApart) {
    const std::string lib = "./usr/" + Env("KIT_LIBDIR") + "/reader-kit/";
    const std::string exec = "-rwxr-xr-x", data = "-rw-r--r--";
    struct {
        std::string package;
        std::map<std::string, std::string> files;
        std::vector<std::string> pages, ownPages;
    } cases[] = {
        {"reader-kit",
         {{"./usr/bin/tavisto", exec},
          {"./usr/bin/rkt", exec},
          {"./usr/bin/com-ports", exec},
          {"./usr/bin/tavisto-records", exec},
          {"./usr/lib/udev/rules.d/77-reader-kit-serial.rules", data},
          {"./usr/share/applications/tavisto.desktop", data},
          {"./usr/share/icons/hicolor/scalable/apps/tavisto.svg", data}},
         ManPages("KIT_MAN_PAGES_KIT"),
         {"tavisto.1", "rkt.1", "com-ports.1", "tavisto-records.1"}},
        {"reader-kit-sim",
         {{"./usr/bin/station-sim", exec},
          {"./usr/bin/make-sample-image", exec},
          {lib + "libifdsim.so", data},
          {"./usr/share/lintian/overrides/reader-kit-sim", data},
          {"./usr/share/reader-kit/default.station", data}},
         ManPages("KIT_MAN_PAGES_SIM"),
         {"station-sim.1", "make-sample-image.1"}},
    };
    // Cases are taken by non-const reference because the loop adds the doc files and manual pages
    // to each expected map before comparing.
    for (auto &c : cases) {
        SCOPED_TRACE(c.package);
        for (const char *doc : {"copyright", "changelog.gz"})
            c.files["./usr/share/doc/" + c.package + "/" + doc] = data;
        // A page of another program may join; these must be here.
        for (const std::string &page : c.ownPages)
            EXPECT_NE(std::find(c.pages.begin(), c.pages.end(), page), c.pages.end()) << page;
        // Every declared page becomes an expected gzipped file in man1. The environment's page
        // list therefore fixes part of the exact file list.
        for (const std::string &page : c.pages)
            c.files["./usr/share/man/man1/" + page + ".gz"] = data;
        // The maps must be equal. An extra file, a missing file or a different mode string fails,
        // so each newly installed file needs an entry above.
        EXPECT_EQ(Files(c.package), c.files);
    }
}

TEST_F(PackageTest, UnpackedProgramsRunAndManualPagesAreTheSources) {
    testsupport::TempDir root("package-root");
    // Both packages go into one root, the way they sit together once installed. A failed unpack
    // ends the test, because the later steps would read files that are not there.
    for (const char *package : {"reader-kit", "reader-kit-sim"}) {
        const ChildResult r =
            RunTool({"/usr/bin/dpkg-deb", "-x", Deb(package).string(), root.Path().string()});
        ASSERT_EQ(r.status, 0) << Describe(r);
    }
    // Runs the unpacked binary. Its whole output, trailing newline included, must be the version
    // line.
    const ChildResult version = RunTool({(root / "usr/bin/tavisto").string(), "--version"});
    EXPECT_EQ(version.out, "Tavisto " + Env("KIT_VERSION") + "\n") << Describe(version);
    const ChildResult station = RunTool({(root / "usr/bin/station-sim").string(), "--help"});
    EXPECT_EQ(station.status, 0) << Describe(station);
    EXPECT_TRUE(station.out.starts_with("usage: station-sim")) << Describe(station);
    std::vector<std::string> pages = ManPages("KIT_MAN_PAGES_KIT");
    for (const std::string &page : ManPages("KIT_MAN_PAGES_SIM"))
        pages.push_back(page);
    // Each decompressed page must equal its source in docs/man byte for byte.
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        const ChildResult text = RunTool(
            {"/usr/bin/gzip", "-dc", (root / "usr/share/man/man1" / (page + ".gz")).string()});
        EXPECT_EQ(text.status, 0) << Describe(text);
        EXPECT_EQ(text.out, ReadFile(fs::path(KIT_SOURCE_DIR) / "docs/man" / page));
    }
}

TEST_F(PackageTest, ChangelogAndCopyrightAreThoseOfPackagingAndNameThisVersion) {
    const fs::path packaging = fs::path(KIT_SOURCE_DIR) / "packaging";
    const std::string changelog = ReadFile(packaging / "changelog");
    // The newest entry comes first: "reader-kit (1.9.4.0) bookworm; ...".
    EXPECT_TRUE(changelog.starts_with("reader-kit (" + Env("KIT_VERSION") + ") "))
        << "packaging/changelog needs an entry for this version:\n"
        << changelog.substr(0, changelog.find('\n'));
    // Each package gets its own TempDir, so one package's doc files cannot satisfy the other's
    // check.
    for (const std::string package : {"reader-kit", "reader-kit-sim"}) {
        SCOPED_TRACE(package);
        testsupport::TempDir root("package-doc");
        const ChildResult r =
            RunTool({"/usr/bin/dpkg-deb", "-x", Deb(package).string(), root.Path().string()});
        ASSERT_EQ(r.status, 0) << Describe(r);
        const fs::path doc = root / ("usr/share/doc/" + package);
        EXPECT_EQ(ReadFile(doc / "copyright"), ReadFile(packaging / "copyright"));
        const ChildResult text = RunTool({"/usr/bin/gzip", "-dc", (doc / "changelog.gz").string()});
        EXPECT_EQ(text.status, 0) << Describe(text);
        EXPECT_EQ(text.out, changelog);
    }
}

TEST_F(PackageTest, MaintainerScriptsAreThoseOfPackagingWithNothingAdded) {
    testsupport::TempDir control("package-control");
    // Only reader-kit is checked. dpkg-deb -e extracts its control archive.
    const ChildResult r =
        RunTool({"/usr/bin/dpkg-deb", "-e", Deb("reader-kit").string(), control.Path().string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const fs::path packaging = fs::path(KIT_SOURCE_DIR) / "packaging/reader-kit";
    for (const char *script : {"postinst", "postrm"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(ReadFile(control / script), ReadFile(packaging / script));
        // The mode must be exactly 0755: a setuid bit, group write or any other difference fails.
        EXPECT_EQ(fs::status(control / script).permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
    }
    // preinst and prerm must be absent, so the package carries no scripts beyond the two in
    // packaging.
    for (const char *script : {"preinst", "prerm"})
        EXPECT_FALSE(fs::exists(control / script)) << script;
}

} // namespace
