/*
 * Page-level access to the card's 64-byte memory; every page number is reduced modulo kPageCount,
 * so page 17 is page 1.
 */
#include "sim/serial/UltralightCard.h"

#include <algorithm>

namespace serialsim {

std::array<std::uint8_t, UltralightCard::kPageSize> UltralightCard::Page(std::size_t page) const {
    std::array<std::uint8_t, kPageSize> out{};
    std::copy_n(memory.begin() + (page % kPageCount) * kPageSize, kPageSize, out.begin());
    return out;
}

void UltralightCard::SetPage(std::size_t page, const std::array<std::uint8_t, kPageSize> &bytes) {
    std::copy(bytes.begin(), bytes.end(), memory.begin() + (page % kPageCount) * kPageSize);
    written.push_back({page % kPageCount, bytes});
}

std::vector<std::uint8_t> UltralightCard::Read(std::size_t page, std::size_t count) {
    // A one-shot limit: after this read shortFirstRead is -1 again, so later reads return the full
    // count; a value of 0 gives an empty reply.
    if (shortFirstRead >= 0) {
        count = std::min(count, static_cast<std::size_t>(shortFirstRead));
        shortFirstRead = -1;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(memory[(page * kPageSize + i) % memory.size()]);
    return out;
}

} // namespace serialsim
