#pragma once

// A T=1 block (ISO/IEC 7816-3), as a TPDU-level CCID reader passes it between
// the driver and the card:
//
//   NAD | PCB | LEN | INF (LEN bytes, at most 254) | LRC
//
//   LRC = XOR of NAD..INF (the card's ATR chooses LRC, not CRC).
//   PCB  0 N(S) M x xxxx     I-block: N(S) sequence bit (40h), M more data follows (20h)
//        1 0 N(R) 0 00 ee    R-block: N(R) the I-block expected next (10h), ee error
//        1 1 R type(5 bits)  S-block: R = response (20h); 0 RESYNCH, 1 IFS, 2 ABORT, 3 WTX

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ccidsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kPcbNs = 0x40;
inline constexpr std::uint8_t kPcbMore = 0x20;
inline constexpr std::uint8_t kPcbR = 0x80;
inline constexpr std::uint8_t kPcbNr = 0x10;
inline constexpr std::uint8_t kPcbS = 0xC0;
inline constexpr std::uint8_t kPcbSResponse = 0x20;
inline constexpr std::uint8_t kSResynch = 0x00;
inline constexpr std::uint8_t kSIfs = 0x01;
inline constexpr std::uint8_t kSAbort = 0x02;
inline constexpr std::uint8_t kREdcError = 0x01;
inline constexpr std::size_t kMaxInf = 254;

struct T1Block {
    enum class Kind { I, R, S };
    Kind kind = Kind::I;
    std::uint8_t nad = 0;
    std::uint8_t pcb = 0;
    Bytes inf;

    bool Ns() const { return pcb & kPcbNs; }
    bool More() const { return pcb & kPcbMore; }
    bool Nr() const { return pcb & kPcbNr; }
    std::uint8_t SType() const { return pcb & 0x1F; }
};

// Nothing when the length or the LRC does not add up.
std::optional<T1Block> ParseT1Block(const Bytes &bytes);
Bytes BuildT1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes &inf);

} // namespace ccidsim
