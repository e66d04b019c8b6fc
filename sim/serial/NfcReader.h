#pragma once

#include "sim/serial/SimulatedReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serialsim {

struct NfcConfig {
    char versionMajor = '1'; // the two version digits of the version reply
    char versionMinor = '2';
    std::string psn = "1A2B3C4D";
};

// The NFC serial reader: ASCII commands, no terminator, replies
// "FF0000" + LL (two hex digits) + LL payload characters + CR LF.
//
// Commands: "0av" version (payload "010M0m"), "0asn" PSN (payload: the PSN),
// "0s" UID (an acknowledgement "FF000000\r\n", then with a card the payload
// "410000440000" + 2 hex digits of the UID length + the UID in hex, most
// significant byte first; without a card nothing more), "0rPP" read from
// page PP (acknowledgement, then "41ss" + 16 bytes in hex), "0wNPP" + 2N hex
// digits write N bytes to page PP (acknowledgement, then "41ss"; only N = 4
// is accepted), "0apcPPMM" configure output pin PP, "0apwPPLL" set output pin
// PP to level LL (an acknowledgement each). Status ss: 00 done, 01 no card,
// 02 refused (read-only card, wrong page or size).
//
// Command names: GetVersion, GetPsn, GetUid, ReadPage, WritePage,
// OutputConfig, OutputLevel.
class NfcReader : public SimulatedReader {
  public:
    NfcReader(const std::filesystem::path &link, unsigned baudRate, NfcConfig config = {});
    NfcReader(std::unique_ptr<SerialLine> line, unsigned baudRate, NfcConfig config = {});

    NfcConfig Config() const;
    void SetConfig(NfcConfig config);
    // The last value each pin was configured to / set to.
    std::map<std::uint8_t, std::uint8_t> OutputConfigs() const;
    std::map<std::uint8_t, std::uint8_t> OutputLevels() const;

    std::vector<std::string> KnownCommands() const override;

  protected:
    std::optional<Answer> Feed(std::uint8_t byte) override;
    bool HasPartial() const override { return !command_.empty(); }
    void DropPartial() override { command_.clear(); }
    void SetStatus(std::string &frame, std::uint8_t status) const override;
    void CorruptChecksum(std::string &frame) const override;

  private:
    enum class Parse { Invalid, More, Complete };
    Parse Check(std::string &name) const;
    Answer Execute(const std::string &name);

    NfcConfig config_;
    std::map<std::uint8_t, std::uint8_t> outputConfigs_;
    std::map<std::uint8_t, std::uint8_t> outputLevels_;
    std::string command_;
};

} // namespace serialsim
