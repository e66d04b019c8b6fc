#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace packagetest {

// The two Debian packages, made once per test program by cpack from this
// build tree into a directory of their own (removed at exit).
struct BuiltPackages {
    testsupport::ChildResult cpack;
    std::filesystem::path dir;
    std::string arch; // dpkg --print-architecture

    std::filesystem::path Deb(const std::string &package) const;
};

// The first call runs cpack.
const BuiltPackages &Packages();

std::string Env(const char *name);
testsupport::ChildResult RunTool(std::vector<std::string> argv,
                                 const std::filesystem::path &workDir = {},
                                 std::chrono::milliseconds limit = std::chrono::minutes(5));
std::string Describe(const testsupport::ChildResult &r);
// One field of a package's control file, without the final newline.
std::string ControlField(const std::filesystem::path &deb, const std::string &field);
// A Depends field as its entries: "libc6 (>= 2.34), pcscd" -> both.
std::vector<std::string> DependsEntries(const std::string &field);
// The regular files (not directories) a package holds, "./usr/bin/tavisto",
// each with its mode as dpkg-deb -c shows it ("-rwxr-xr-x").
std::vector<std::pair<std::string, std::string>> PackageFiles(const std::filesystem::path &deb);

} // namespace packagetest
