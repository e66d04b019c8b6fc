#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// What every harness shares: the entry point libFuzzer calls, a check that
// stops the run like a crash (so libFuzzer keeps the input and the replay
// test fails on it), and a reader that takes a few leading bytes as the
// parameters of a call (a buffer size, a count) before the bytes under test.
// The harnesses build with clang for libFuzzer and with gcc for the replay,
// so nothing here may come from clang's <fuzzer/FuzzedDataProvider.h>.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

[[noreturn]] inline void FuzzCheckFailed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : rest_(data, size) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t TakeByte() {
        if (rest_.empty())
            return 0;
        const std::uint8_t byte = rest_.front();
        rest_ = rest_.subspan(1);
        return byte;
    }

    // Up to n bytes, fewer at the end of the input.
    std::span<const std::uint8_t> Take(std::size_t n) {
        const std::span<const std::uint8_t> taken =
            rest_.first(n < rest_.size() ? n : rest_.size());
        rest_ = rest_.subspan(taken.size());
        return taken;
    }

    std::span<const std::uint8_t> Rest() const { return rest_; }

  private:
    std::span<const std::uint8_t> rest_;
};
