#pragma once

#include "sim/serial/SimulatedReader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serialsim {

struct VarnexConfig {
    bool loaderMode = false; // false: the application runs ("functional mode")
    std::uint8_t fwMajor = 0x01;
    std::uint8_t fwMinor = 0x05;
    std::string psn = "00A1B2C3";                     // 8 characters
    std::string name = "Varnex Series Serial Reader"; // up to 32, padded with blanks
    std::array<std::uint8_t, 8> hardwareVersion{'V', 'X', 'S', '-', 'H', 'W', '0', '2'};
};

// What the loader took in since it started (EnterDownload or loader mode
// from the start).
struct VarnexDownload {
    std::string image;                      // the accepted blocks, in order, 256 bytes each
    std::vector<std::uint16_t> blocks;      // the index of every WriteBlock frame received
    unsigned refused = 0;                   // blocks refused for a wrong DCS or index
    std::optional<std::uint16_t> endBlocks; // the index EndBlocks carried
    bool finished = false;                  // Finish was accepted
};

// A Varnex Series serial reader.
//
// Functional mode answers the identity query (80), the card commands
// (ActivateCard 01 00, DeactivateCard 02 00, APDUs after 04 00: GET DATA UID,
// READ BINARY, UPDATE BINARY), ReadVersion (85 01 00 00) and EnterDownload
// (C1), after whose reply it runs the loader. Loader mode answers the
// identity query with "RKT" as the last three payload bytes, ReadVersion
// (01 00 00), WriteBlock (C2 with index and 256 bytes), EndBlocks (C2 with
// index only) and Finish (C0); an accepted Finish starts the application
// again. Every other frame with valid checksums gets a reply with status 01.
//
// Every 16 bytes of a frame and the frame's last byte are acknowledged
// (0D 0A 01 00 FF FF 01); a complete command then gets its reply. A block
// with a wrong DCS (status 02) or an index other than the next one (status
// 03) is refused and not kept. Finish is accepted (status 00) when at least
// one block came, none was refused, and EndBlocks carried the block count
// plus one; else status 01.
//
// At power-up (PowerCycle) the application runs again, unless the loader
// was running without an accepted Finish: the image is then incomplete and
// the loader starts over, waiting for block 0.
//
// An 8-byte UID goes out least significant byte first, as this firmware
// sends it; other lengths most significant byte first.
//
// Command names: GetInfo (also the download tool's Identify), ActivateCard,
// DeactivateCard, GetUid, ReadPage, WritePage, Apdu (any other APDU),
// ReadVersion, EnterDownload, WriteBlock, EndBlocks, Finish, Unknown.
class VarnexReader : public SimulatedReader {
  public:
    VarnexReader(const std::filesystem::path &link, unsigned baudRate, VarnexConfig config = {});
    VarnexReader(std::unique_ptr<SerialLine> line, unsigned baudRate, VarnexConfig config = {});

    VarnexConfig Config() const;
    void SetConfig(VarnexConfig config);
    bool LoaderMode() const;
    VarnexDownload Download() const;

    std::vector<std::string> KnownCommands() const override;

  protected:
    std::optional<Answer> Feed(std::uint8_t byte) override;
    bool HasPartial() const override { return !frame_.empty(); }
    void DropPartial() override { frame_.clear(); }
    void SetStatus(std::string &frame, std::uint8_t status) const override;
    void CorruptChecksum(std::string &frame) const override;
    void OnPowerUp() override;

  private:
    std::optional<Answer> Step(std::uint8_t byte);
    std::string Classify() const;
    std::string Execute(const std::string &command, const std::string &data);
    std::string Apdu(const std::string &command, const std::string &apdu);
    std::string WriteBlock(const std::string &data);
    std::string Finish();

    VarnexConfig config_;
    VarnexDownload download_;
    std::string frame_;
};

} // namespace serialsim
