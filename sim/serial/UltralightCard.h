#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace serialsim {

// The MIFARE Ultralight card on a simulated reader: 16 pages of 4 bytes.
// `uid` is the card's UID as the card states it (most significant byte
// first); how it travels on the wire is each family's business.
struct UltralightCard {
    static constexpr std::size_t kPageCount = 16;
    static constexpr std::size_t kPageSize = 4;

    bool present = true;
    std::vector<std::uint8_t> uid{0x04, 0x6F, 0x1A, 0x22, 0x5B, 0x3C, 0x80};
    bool writable = true;
    std::array<std::uint8_t, kPageCount * kPageSize> memory{};
    // When set, the first page read after SetCard answers with only this many
    // data bytes (a card that leaves the field in the middle of the read).
    int shortFirstRead = -1;
    // Every page write the card took, in order, so that a bench can tell
    // what a test did to the card besides what it left there.
    struct PageWrite {
        std::size_t page = 0;
        std::array<std::uint8_t, kPageSize> bytes{};
    };
    std::vector<PageWrite> written;

    std::array<std::uint8_t, kPageSize> Page(std::size_t page) const;
    // Writes the page and notes the write in `written`.
    void SetPage(std::size_t page, const std::array<std::uint8_t, kPageSize> &bytes);
    // Reads `count` bytes from `page` on, wrapping at the end of the memory as
    // the card does. The first read honours shortFirstRead.
    std::vector<std::uint8_t> Read(std::size_t page, std::size_t count);
};

} // namespace serialsim
