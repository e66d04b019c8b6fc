/*
 * Helpers shared by the package tests. Packages runs cpack once per test program into a temporary
 * directory and records the machine's dpkg architecture, which Deb then joins with KIT_VERSION
 * into a .deb file name. The other helpers run dpkg-deb on a built package and parse its output
 * into a control field, Depends entries, or file paths with their modes.
 */
#include "tests/package/BuiltPackages.h"

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <sstream>

namespace packagetest {

namespace fs = std::filesystem;
using testsupport::ChildResult;

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

ChildResult RunTool(std::vector<std::string> argv, const fs::path &workDir,
                    std::chrono::milliseconds limit) {
    return testsupport::RunChild({.argv = std::move(argv), .workDir = workDir, .limit = limit});
}

std::string Describe(const ChildResult &r) {
    return "status " + std::to_string(r.status) + (r.hung ? " (hung)" : "") + "\nstdout:\n" +
           r.out + "stderr:\n" + r.err;
}

fs::path BuiltPackages::Deb(const std::string &package) const {
    return dir / (package + "_" + Env("KIT_VERSION") + "_" + arch + ".deb");
}

const BuiltPackages &Packages() {
    // `out` is constructed before `built`, so as function-local statics it is destroyed after it.
    // The package directory outlives every use of the result.
    static testsupport::TempDir out("package");
    // The lambda runs only on the first call, and C++ static initialisation runs it once even if
    // calls race.
    static const BuiltPackages built = [] {
        BuiltPackages b;
        b.dir = out.Path();
        const fs::path config = fs::path(Env("KIT_BUILD_DIR")) / "CPackConfig.cmake";
        b.cpack = RunTool(
            {Env("KIT_CPACK"), "-G", "DEB", "--config", config.string(), "-B", b.dir.string()},
            b.dir);
        b.arch = RunTool({"/usr/bin/dpkg", "--print-architecture"}).out;
        // Removes the trailing newline, so "amd64\n" becomes "amd64". Empty output makes
        // find_last_not_of return npos, and npos + 1 wraps to 0, which erases everything.
        b.arch.erase(b.arch.find_last_not_of('\n') + 1);
        return b;
    }();
    return built;
}

std::string ControlField(const fs::path &deb, const std::string &field) {
    const ChildResult r = RunTool({"/usr/bin/dpkg-deb", "-f", deb.string(), field});
    // A failed dpkg-deb gives an empty string, and DependsEntries turns that into no entries.
    return r.status == 0 ? r.out.substr(0, r.out.find_last_not_of('\n') + 1) : "";
}

std::vector<std::string> DependsEntries(const std::string &field) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < field.size()) {
        std::size_t comma = field.find(',', at);
        if (comma == std::string::npos)
            comma = field.size();
        std::string entry = field.substr(at, comma - at);
        // For "libc6 (>= 2.34), pcscd" the second piece is " pcscd" and loses its leading space. A
        // trailing comma ends the loop without adding an empty entry.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(" \n") + 1);
        entries.push_back(entry);
        at = comma + 1;
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> PackageFiles(const fs::path &deb) {
    std::vector<std::pair<std::string, std::string>> files;
    std::istringstream in(RunTool({"/usr/bin/dpkg-deb", "-c", deb.string()}).out);
    std::string mode, owner, size, date, time, path;
    while (in >> mode >> owner >> size >> date >> time >> path)
        if (!path.ends_with("/"))
            files.emplace_back(path, mode);
    return files;
}

} // namespace packagetest
