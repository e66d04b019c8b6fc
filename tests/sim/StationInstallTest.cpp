/*
 * Checks the kit that `cmake --install` lays out under a temporary prefix. The install runs once
 * per suite in SetUpTestSuite, and its output goes to install.log inside that prefix. Each test's
 * SetUp fails with that log when the install's status was not 0, so no test looks at a
 * half-installed tree. The tests check where programs, the desktop entry, the icon, the station
 * file, the udev rule and the manual pages land. They also check that the installed station-sim
 * loads the installed reader driver and runs the installed rkt. main makes this process a
 * subreaper first, so leftover processes of the station runs can be detected.
 */
#include "tests/sim/StationProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace stationtest;
using testsupport::TempDir;

namespace {

// True only for a regular file with the others-execute bit set, so a program executable by its
// owner or group alone does not count.
bool Executable(const std::filesystem::path &file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH);
}

// The kit as `cmake --install` lays it out under a fresh prefix.
class InstalledKit : public ::testing::Test {
  protected:
    // The install runs once for the whole suite rather than once per test; BuildProgram("") yields
    // the build directory itself, which `cmake --install` takes as its argument.
    static void SetUpTestSuite() {
        const char *cmake = std::getenv("KIT_CMAKE");
        ASSERT_NE(cmake, nullptr) << "KIT_CMAKE names cmake";
        prefix_ = new TempDir("kit-prefix");
        const std::string command = std::string(cmake) + " --install " + BuildProgram("").string() +
                                    " --prefix " + prefix_->Path().string() + " > " +
                                    (prefix_->Path() / "install.log").string() + " 2>&1";
        // std::system returns the shell's wait status, so any failed or interrupted install leaves
        // a nonzero value that every test's SetUp reports.
        installStatus_ = std::system(command.c_str());
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    // Fails each test up front with the captured install output, rather than letting it report
    // missing files one by one.
    void SetUp() override {
        ASSERT_EQ(installStatus_, 0) << testsupport::ReadFile(Prefix() / "install.log");
    }

    static std::filesystem::path Prefix() { return prefix_->Path(); }

    // A fresh directory for each test, used as the TMPDIR of programs run inside the station; the
    // station-sim test requires it to be empty at the end.
    TempDir tmp{"installed-station-tmp"};

  private:
    static TempDir *prefix_;
    static int installStatus_;
};

TempDir *InstalledKit::prefix_ = nullptr;
// Starts as -1 so that, when no install has run, it reads as a failure rather than as success.
int InstalledKit::installStatus_ = -1;

TEST_F(InstalledKit, ProgramsDesktopEntryAndIconAreWhereDebianLooks) {
    std::vector<std::string> programs = {"rkt", "station-sim", "make-sample-image", "com-ports"};
    // The GUI program is expected only when KIT_BUILD_GUI is exactly "ON"; unset or any other
    // value leaves it out.
    if (std::getenv("KIT_BUILD_GUI") && std::string(std::getenv("KIT_BUILD_GUI")) == "ON")
        programs.push_back("tavisto");
    for (const std::string &program : programs)
        EXPECT_TRUE(Executable(Prefix() / "bin" / program)) << program;
    const std::string desktop =
        testsupport::ReadFile(Prefix() / "share/applications/tavisto.desktop");
    // The surrounding newlines require `Icon=tavisto` to be a whole line of its own, not part of a
    // longer value; this also means it cannot be the file's first line.
    EXPECT_NE(desktop.find("\nIcon=tavisto\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nExec="), std::string::npos) << desktop;
    EXPECT_TRUE(std::filesystem::is_regular_file(Prefix() /
                                                 "share/icons/hicolor/scalable/apps/tavisto.svg"));
    EXPECT_TRUE(std::filesystem::is_regular_file(Prefix() / "share/reader-kit/default.station"));
    const std::string rule =
        testsupport::ReadFile(Prefix() / "lib/udev/rules.d/77-reader-kit-serial.rules");
    // The installed rule must set ID_MM_DEVICE_IGNORE to "1", exactly as quoted here.
    EXPECT_NE(rule.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos) << rule;
}

TEST_F(InstalledKit, ManualPagesAreWhereManLooks) {
    for (const char *page : {"tavisto.1.gz", "rkt.1.gz", "station-sim.1.gz"})
        EXPECT_TRUE(std::filesystem::is_regular_file(Prefix() / "share/man/man1" / page)) << page;
}

// The installed station-sim brings its station up with the installed pcscd
// reader driver, and the installed programs work in it.
TEST_F(InstalledKit, InstalledStationSimRunsTheInstalledRkt) {
    const std::filesystem::path bin = Prefix() / "bin";
    // The sample USB image is made by the installed make-sample-image, so only installed programs
    // take part in the run.
    const StationRun made = RunProgram(
        {(bin / "make-sample-image").string(), "--usb", (tmp.Path() / "usb.bin").string()},
        tmp.Path());
    ASSERT_EQ(made.status, 0) << made.err;
    const StationRun run = RunProgram(
        {(bin / "station-sim").string(), "--", "sh", "-c",
         "sed -n 's/^LIBPATH //p' \"${PCSCLITE_CSOCK_NAME%/*}/reader.conf.d/readers.conf\" | "
         "sort -u; \"$0\" /s \"$1\" >/dev/null; echo rkt=$?",
         (bin / "rkt").string(), (tmp.Path() / "usb.bin").string()},
        tmp.Path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The image is removed before the tmp directory is checked, so only what the station left
    // behind counts.
    std::filesystem::remove(tmp.Path() / "usb.bin");
    // The first line of output is the first driver path after `sort -u`; rfind(..., 0) == 0 is a
    // prefix test, here requiring a path under the prefix's lib directory.
    const std::string driver = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(driver.rfind(Prefix().string() + "/lib", 0), 0u)
        << "pcscd loaded " << driver << ", not the installed driver";
    EXPECT_EQ(std::filesystem::path(driver).filename(), "libifdsim.so");
    EXPECT_NE(run.out.find("\nrkt=0\n"), std::string::npos) << run.out;
    EXPECT_TRUE(LeftoverProcesses().empty());
    EXPECT_TRUE(Entries(tmp.Path()).empty());
}

} // namespace

int main(int argc, char **argv) {
    // Must come before any test starts a child, so orphans of the station's processes are
    // reparented to this process and become visible.
    AdoptOrphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
