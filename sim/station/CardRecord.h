#pragma once

#include "sim/pcsc/PcscSimulator.h"
#include "sim/serial/UltralightCard.h"

#include <optional>
#include <string>
#include <vector>

namespace stationsim {

// A card as station-sim's record tells of it (cards.txt): as the station
// brought it up, the page writes it took while the command ran, and as the
// command left it. One line each, fields split by one blank, bytes in
// upper-case hex without blanks:
//
//   <where> start <UID> <page 0> <page 1> ... <page 15>
//   <where> write <page number> <4 bytes>       one per write, in order
//   <where> end <UID> <page 0> <page 1> ... <page 15>
//
// <where> names the reader: COM<n> on a COM link, ftdi-<i> or acm-<i> behind
// an emulated adapter (i: its place among the station's serial readers, as
// in the loader's record), pcsc-<i> for a PC/SC reader (i: its place among
// the station's PC/SC readers).
struct CardRecord {
    std::string where;
    serialsim::UltralightCard start;
    serialsim::UltralightCard end;
};

std::string CardLines(const CardRecord &card);

// A PC/SC reader's card in the one card model: its UID and memory, and as
// its page writes the UPDATE BINARY APDUs among `calls` that it took.
serialsim::UltralightCard CardOfPcscReader(const pcscsim::CardScript &card,
                                           const std::vector<pcscsim::Received> &calls);

// The page write that an UPDATE BINARY APDU (FF D6 00 <page> 04 <4 bytes>)
// makes on a writable card; nullopt for any other APDU and for the four
// header pages, which the card refuses.
std::optional<serialsim::UltralightCard::PageWrite> UpdateBinaryWrite(const pcscsim::Bytes &apdu);

} // namespace stationsim
