/*
 * Turns card models into the lines of the card record, and builds the card model of a PC/SC reader
 * from its script and the calls it received. StateLine writes one start or end line from the UID
 * and every page, and CardLines puts the card's page writes, in order, between those two lines.
 * CardOfPcscReader copies the script's presence, UID, memory and write flag, then, for a writable
 * card only, passes each transmitted APDU through UpdateBinaryWrite to collect its page writes.
 */
#include "sim/station/CardRecord.h"

#include "common/HexText.h"

#include <algorithm>

namespace stationsim {

namespace {

// Pages 0 to 3 are the header pages; UpdateBinaryWrite yields no write for them.
constexpr std::size_t kHeaderPages = 4;
// The std::copy in CardOfPcscReader needs both memories to be the same size, so a mismatch stops
// the build.
static_assert(std::tuple_size_v<pcscsim::CardMemory> ==
                  std::tuple_size_v<decltype(serialsim::UltralightCard::memory)>,
              "one card, one memory size");

std::string StateLine(const std::string &where, const char *when,
                      const serialsim::UltralightCard &card) {
    std::string line = where + " " + when + " " + text::HexText(card.uid);
    for (std::size_t page = 0; page < serialsim::UltralightCard::kPageCount; ++page) {
        line += ' ';
        line += text::HexText(card.Page(page));
    }
    return line + "\n";
}

} // namespace

std::string CardLines(const CardRecord &card) {
    std::string lines = StateLine(card.where, "start", card.start);
    for (const serialsim::UltralightCard::PageWrite &write : card.end.written)
        lines += card.where + " write " + std::to_string(write.page) + " " +
                 text::HexText(write.bytes) + "\n";
    return lines + StateLine(card.where, "end", card.end);
}

std::optional<serialsim::UltralightCard::PageWrite> UpdateBinaryWrite(const pcscsim::Bytes &apdu) {
    // Only exactly nine bytes match: FF D6 00, the page, Lc 4, then four data bytes. For example,
    // FF D6 00 05 04 AA BB CC DD writes AA BB CC DD to page 5, while page 2 or any page at or past
    // kPageCount gives nullopt.
    if (apdu.size() != 9 || apdu[0] != 0xFF || apdu[1] != 0xD6 || apdu[2] != 0x00 || apdu[4] != 4 ||
        apdu[3] < kHeaderPages || apdu[3] >= serialsim::UltralightCard::kPageCount)
        return std::nullopt;
    serialsim::UltralightCard::PageWrite write;
    write.page = apdu[3];
    std::copy(apdu.begin() + 5, apdu.end(), write.bytes.begin());
    return write;
}

serialsim::UltralightCard CardOfPcscReader(const pcscsim::CardScript &card,
                                           const std::vector<pcscsim::Received> &calls) {
    serialsim::UltralightCard model;
    model.present = card.present;
    model.uid = card.uid;
    model.writable = card.writable;
    std::copy(card.memory.begin(), card.memory.end(), model.memory.begin());
    // A write-protected card records no writes, even when UPDATE BINARY APDUs were sent to it.
    if (!card.writable)
        return model;
    for (const pcscsim::Received &call : calls)
        if (call.kind == pcscsim::Received::Kind::Transmit)
            if (const auto write = UpdateBinaryWrite(call.bytes))
                model.written.push_back(*write);
    return model;
}

} // namespace stationsim
