#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace testsupport {

// A Unix stream socket that accepts every connection and never answers, the
// way a hung pcscd does. Connections stay open until the object goes.
class SilentSocket {
  public:
    explicit SilentSocket(std::filesystem::path path);
    ~SilentSocket();
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    // Connections accepted so far.
    int Accepted() const;

  private:
    void Serve();

    std::filesystem::path path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::thread server_;
};

} // namespace testsupport
