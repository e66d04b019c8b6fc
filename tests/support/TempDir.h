#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR, removed with everything in it when the
// fixture goes away.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "kit");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const std::string &bytes);
std::string Hex(const std::string &bytes);

} // namespace testsupport
