#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The write and read-back step on page 9 of a MIFARE Ultralight card, the
// same for every reader family: read the page, write the pattern, read it
// back, then write the saved bytes back whatever happened.
//
// Both reads must deliver at least a whole page: the restore writes back four
// saved bytes, and a short read-back must not pass for the pattern. A short
// first read fails the step before anything is written.

constexpr std::uint8_t kTestPagePattern[4] = {0x31, 0x32, 0x33, 0x34};
constexpr std::size_t kPageSize = sizeof kTestPagePattern;

// read(data, length) -> bool fills data (room for Capacity bytes) and its
// length; write(const uint8_t (&)[4]) -> bool writes page 9.
template <std::size_t Capacity, class Read, class Write>
bool WriteAndReadBack(Read read, Write write) {
    std::uint8_t data[Capacity] = {};
    std::uint32_t length = 0;
    if (!read(data, length) || length < kPageSize)
        return false;
    std::uint8_t saved[kPageSize];
    std::memcpy(saved, data, kPageSize);

    std::memset(data, 0, sizeof data);
    length = 0;
    const bool pass = write(kTestPagePattern) && read(data, length) && length >= kPageSize &&
                      std::memcmp(data, kTestPagePattern, kPageSize) == 0;
    write(saved);
    return pass;
}
