#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

// The write and read-back step on page 9 of a MIFARE Ultralight card, the
// same for every reader family: read the page, write the pattern, read it
// back, then write the saved bytes back whatever happened.
//
// Both reads must deliver at least a whole page: the restore writes back four
// saved bytes, and a short read-back must not pass for the pattern. A short
// first read fails the step before anything is written.

constexpr std::uint8_t kTestPagePattern[4] = {0x31, 0x32, 0x33, 0x34};
constexpr std::size_t kPageSize = sizeof kTestPagePattern;
using PageBytes = std::array<std::uint8_t, kPageSize>;

// What page 9 holds after the step, as far as the station can tell. Only an
// acknowledged write counts: a reader pulled out mid-write may or may not
// have carried it out.
enum class PageLeft {
    Untouched, // the first read failed: nothing was written
    Saved,     // the restore was acknowledged, or the saved bytes are the pattern
    Pattern,   // the pattern was acknowledged and the restore was not
    Unknown,   // neither the pattern nor the restore was acknowledged
};

// "untouched", "saved", "pattern" or "unknown", as the test record says it.
constexpr const char *PageLeftName(PageLeft left) {
    switch (left) {
    case PageLeft::Untouched:
        return "untouched";
    case PageLeft::Saved:
        return "saved";
    case PageLeft::Pattern:
        return "pattern";
    default:
        return "unknown";
    }
}

struct PageTestOutcome {
    bool pass = false;
    PageLeft left = PageLeft::Untouched;
    PageBytes saved{};
    // The saved bytes came from an earlier test of this card that could not
    // restore them, not from the card, which held the pattern.
    bool savedFromEarlierTest = false;
};

// read(data, length) -> bool fills data (room for Capacity bytes) and its
// length; write(const uint8_t (&)[4]) -> bool writes page 9. `unrestored` is
// what an earlier test of the same card could not write back: taken as the
// page's content when the card still holds the pattern, since the pattern is
// then the earlier test's and not the card's own.
//
// The step passes when the pattern reads back and the page got its content
// back: a card must leave the test as it came.
template <std::size_t Capacity, class Read, class Write>
PageTestOutcome WriteAndReadBack(Read read, Write write,
                                 const std::optional<PageBytes> &unrestored = std::nullopt) {
    PageTestOutcome outcome;
    std::uint8_t data[Capacity] = {};
    std::uint32_t length = 0;
    if (!read(data, length) || length < kPageSize)
        return outcome;
    std::memcpy(outcome.saved.data(), data, kPageSize);
    if (unrestored && std::memcmp(data, kTestPagePattern, kPageSize) == 0) {
        outcome.saved = *unrestored;
        outcome.savedFromEarlierTest = true;
    }

    std::memset(data, 0, sizeof data);
    length = 0;
    const bool patternWritten = write(kTestPagePattern);
    const bool readBack = patternWritten && read(data, length) && length >= kPageSize &&
                          std::memcmp(data, kTestPagePattern, kPageSize) == 0;
    std::uint8_t saved[kPageSize];
    std::memcpy(saved, outcome.saved.data(), kPageSize);
    const bool restored = write(saved);

    const bool savedIsPattern = std::memcmp(saved, kTestPagePattern, kPageSize) == 0;
    outcome.left = restored || savedIsPattern ? PageLeft::Saved
                   : patternWritten           ? PageLeft::Pattern
                                              : PageLeft::Unknown;
    outcome.pass = readBack && outcome.left == PageLeft::Saved;
    return outcome;
}
