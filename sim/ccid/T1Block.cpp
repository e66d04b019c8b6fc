/*
 * Parses and builds T=1 blocks in the layout given in T1Block.h, with the LRC as the last byte.
 */
#include "sim/ccid/T1Block.h"

#include "sim/ccid/Lrc.h"

namespace ccidsim {

namespace {
constexpr std::size_t kPrologue = 3;
} // namespace

std::optional<T1Block> ParseT1Block(const Bytes &bytes) {
    // The length byte must be at most 254 and must match the block exactly: LEN 5 needs 3 + 5 + 1
    // = 9 bytes.
    if (bytes.size() < kPrologue + 1 || bytes[2] > kMaxInf ||
        bytes.size() != kPrologue + bytes[2] + 1)
        return std::nullopt;
    if (Lrc(bytes) != 0)
        return std::nullopt;
    T1Block block;
    block.nad = bytes[0];
    block.pcb = bytes[1];
    block.inf.assign(bytes.begin() + kPrologue, bytes.end() - 1);
    // Bit 7 clear marks an I-block. Bits 7 and 6 set to 10 mark an R-block, and 11 an S-block.
    if ((block.pcb & 0x80) == 0)
        block.kind = T1Block::Kind::I;
    else if ((block.pcb & 0xC0) == kPcbR)
        block.kind = T1Block::Kind::R;
    else
        block.kind = T1Block::Kind::S;
    return block;
}

Bytes BuildT1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes &inf) {
    // Room first, as for the CCID frame (GCC 12's -Warray-bounds at -O2).
    Bytes block;
    block.reserve(3 + inf.size() + 1);
    // LEN is the size of inf taken as a single byte.
    for (const std::uint8_t byte : {nad, pcb, static_cast<std::uint8_t>(inf.size())})
        block.push_back(byte);
    block.insert(block.end(), inf.begin(), inf.end());
    block.push_back(Lrc(block));
    return block;
}

} // namespace ccidsim
