#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ChildResult;
using testsupport::ReadFile;

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

ChildResult RunTool(std::vector<std::string> argv, const fs::path &workDir = {}) {
    return testsupport::RunChild(
        {.argv = std::move(argv), .workDir = workDir, .limit = std::chrono::minutes(5)});
}

std::string Describe(const ChildResult &r) {
    return "status " + std::to_string(r.status) + (r.hung ? " (hung)" : "") + "\nstdout:\n" +
           r.out + "stderr:\n" + r.err;
}

// The Depends field as its entries: "libc6 (>= 2.34), pcscd" -> both.
std::vector<std::string> DependsEntries(const std::string &field) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < field.size()) {
        std::size_t comma = field.find(',', at);
        if (comma == std::string::npos)
            comma = field.size();
        std::string entry = field.substr(at, comma - at);
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(" \n") + 1);
        entries.push_back(entry);
        at = comma + 1;
    }
    return entries;
}

// The package whose Depends holds `name`, with or without a version.
bool Depends(const std::vector<std::string> &entries, const std::string &name) {
    for (const std::string &e : entries)
        if (e == name || e.starts_with(name + " ("))
            return true;
    return false;
}

// The manual pages docs/man declares for a package, from the comma list in
// the variable `name`.
std::vector<std::string> ManPages(const char *name) {
    std::vector<std::string> pages;
    std::istringstream in(Env(name));
    for (std::string page; std::getline(in, page, ',');)
        pages.push_back(page);
    return pages;
}

// Files (not directories) of `dpkg-deb -c`, with their modes.
std::map<std::string, std::string> FileModes(const std::string &listing) {
    std::map<std::string, std::string> files;
    std::istringstream in(listing);
    std::string mode, owner, size, date, time, path;
    while (in >> mode >> owner >> size >> date >> time >> path)
        if (!path.ends_with("/"))
            files[path] = mode;
    return files;
}

class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        out_ = new testsupport::TempDir("package");
        const fs::path config = fs::path(Env("KIT_BUILD_DIR")) / "CPackConfig.cmake";
        cpack_ = new ChildResult(RunTool({Env("KIT_CPACK"), "-G", "DEB", "--config",
                                          config.string(), "-B", out_->Path().string()},
                                         out_->Path()));
        arch_ = RunTool({"/usr/bin/dpkg", "--print-architecture"}).out;
        arch_.erase(arch_.find_last_not_of('\n') + 1);
    }
    static void TearDownTestSuite() {
        delete cpack_;
        delete out_;
    }

    void SetUp() override { ASSERT_EQ(cpack_->status, 0) << Describe(*cpack_); }

    static fs::path Deb(const std::string &package) {
        return out_->Path() / (package + "_" + Env("KIT_VERSION") + "_" + arch_ + ".deb");
    }
    static std::string Field(const std::string &package, const std::string &field) {
        const ChildResult r = RunTool({"/usr/bin/dpkg-deb", "-f", Deb(package).string(), field});
        EXPECT_EQ(r.status, 0) << Describe(r);
        return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    }
    static std::map<std::string, std::string> Files(const std::string &package) {
        const ChildResult r = RunTool({"/usr/bin/dpkg-deb", "-c", Deb(package).string()});
        EXPECT_EQ(r.status, 0) << Describe(r);
        return FileModes(r.out);
    }

    static testsupport::TempDir *out_;
    static ChildResult *cpack_;
    static std::string arch_;
};

testsupport::TempDir *PackageTest::out_ = nullptr;
ChildResult *PackageTest::cpack_ = nullptr;
std::string PackageTest::arch_;

TEST_F(PackageTest, CpackMakesTheTwoPackagesByTheirDebianNames) {
    std::set<std::string> debs;
    for (const auto &entry : fs::directory_iterator(out_->Path()))
        if (entry.path().extension() == ".deb")
            debs.insert(entry.path().filename().string());
    std::string tail = "_"; // piece by piece: GCC 12's -Wrestrict at -O2
    tail += Env("KIT_VERSION");
    tail += "_" + arch_ + ".deb";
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        EXPECT_EQ(Field(c.package, "Package"), c.package);
        EXPECT_EQ(Field(c.package, "Version"), Env("KIT_VERSION"));
        EXPECT_EQ(Field(c.package, "Architecture"), arch_);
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
          {"./usr/share/reader-kit/default.station", data}},
         ManPages("KIT_MAN_PAGES_SIM"),
         {"station-sim.1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.package);
        // A page of another program may join; these must be here.
        for (const std::string &page : c.ownPages)
            EXPECT_NE(std::find(c.pages.begin(), c.pages.end(), page), c.pages.end()) << page;
        for (const std::string &page : c.pages)
            c.files["./usr/share/man/man1/" + page + ".gz"] = data;
        EXPECT_EQ(Files(c.package), c.files);
    }
}

TEST_F(PackageTest, UnpackedProgramsRunAndManualPagesAreTheSources) {
    testsupport::TempDir root("package-root");
    for (const char *package : {"reader-kit", "reader-kit-sim"}) {
        const ChildResult r =
            RunTool({"/usr/bin/dpkg-deb", "-x", Deb(package).string(), root.Path().string()});
        ASSERT_EQ(r.status, 0) << Describe(r);
    }
    const ChildResult version = RunTool({(root / "usr/bin/tavisto").string(), "--version"});
    EXPECT_EQ(version.out, "Tavisto " + Env("KIT_VERSION") + "\n") << Describe(version);
    const ChildResult station = RunTool({(root / "usr/bin/station-sim").string(), "--help"});
    EXPECT_EQ(station.status, 0) << Describe(station);
    EXPECT_TRUE(station.out.starts_with("usage: station-sim")) << Describe(station);
    std::vector<std::string> pages = ManPages("KIT_MAN_PAGES_KIT");
    for (const std::string &page : ManPages("KIT_MAN_PAGES_SIM"))
        pages.push_back(page);
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        const ChildResult text = RunTool(
            {"/usr/bin/gzip", "-dc", (root / "usr/share/man/man1" / (page + ".gz")).string()});
        EXPECT_EQ(text.status, 0) << Describe(text);
        EXPECT_EQ(text.out, ReadFile(fs::path(KIT_SOURCE_DIR) / "docs/man" / page));
    }
}

} // namespace
