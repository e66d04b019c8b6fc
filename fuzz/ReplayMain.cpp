#include "fuzz/Harness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

// A harness without libFuzzer: runs every file named on the command line, or
// every file in a directory named there, through the harness's entry point
// once; a name with nothing behind it is passed over, but a run with no input
// at all fails. The test suite replays the seed corpora and the regression inputs
// with it, so gcc builds and the sanitizer suite check them without clang.

namespace fs = std::filesystem;

namespace {

bool Replay(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A buffer of exactly the input's size, never null, as libFuzzer hands
    // it over: a read past the end is caught the same way.
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        std::error_code ec;
        // A harness has regression inputs only once a parser broke on one.
        if (!fs::exists(argv[i], ec)) {
            std::fprintf(stderr, "nothing at %s\n", argv[i]);
            continue;
        }
        if (fs::is_directory(argv[i], ec)) {
            for (const auto &entry : fs::directory_iterator(argv[i], ec))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto &file : files) {
            if (!Replay(file))
                return 1;
            ++replayed;
        }
    }
    // A replay of nothing would pass whatever the harness does.
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::fprintf(stderr, "%zu inputs replayed\n", replayed);
    return 0;
}
