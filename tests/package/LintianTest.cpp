#include "tests/package/BuiltPackages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace packagetest;
using testsupport::ChildResult;

// lintian's findings, one line each ("W: reader-kit: tag [context]"); its
// notes and the warning about running as root are left out.
std::vector<std::string> Findings(const std::string &out) {
    std::vector<std::string> findings;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2 && line[1] == ':' &&
            std::string("EWIPXO").find(line[0]) != std::string::npos)
            findings.push_back(line);
    return findings;
}

// The shipped packages are those of the Debian build (scripts/build-debs.sh):
// every tag lintian knows, pedantic and informational ones too, is either
// mended or kept in the overrides file the package ships with its reason,
// and an override that no longer matches is a finding of its own
// (unused-override).
TEST(LintianTest, PedanticLintianFindsNothingTheOverridesDoNotKeep) {
    if (Env("KIT_DEBIAN_BUILD") != "ON")
        GTEST_SKIP() << "not the Debian build: its packages lack Debian's flags "
                        "(configure with -C cmake/DebianBuild.cmake, or scripts/build-debs.sh)";
    if (Env("KIT_LINTIAN").empty())
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps.sh)";
    const BuiltPackages &packages = Packages();
    ASSERT_EQ(packages.cpack.status, 0) << Describe(packages.cpack);
    const ChildResult r =
        RunTool({Env("KIT_LINTIAN"), "--pedantic", "--display-info", "--tag-display-limit", "0",
                 "--fail-on", "none", packages.Deb("reader-kit").string(),
                 packages.Deb("reader-kit-sim").string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::string all;
    for (const std::string &finding : Findings(r.out))
        all += finding + "\n";
    EXPECT_EQ(all, "");
}

} // namespace
