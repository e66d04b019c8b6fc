#pragma once

#include <cstdint>
#include <vector>

namespace ccidsim {

// The XOR of every byte: the check byte of a serial CCID frame and of a T=1
// block alike, and zero over a whole intact one.
inline std::uint8_t Lrc(const std::vector<std::uint8_t> &bytes) {
    std::uint8_t lrc = 0;
    for (const std::uint8_t b : bytes)
        lrc ^= b;
    return lrc;
}

} // namespace ccidsim
