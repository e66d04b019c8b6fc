#pragma once

#include "sim/serial/SimulatedReader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serialsim {

struct LegicConfig {
    std::uint8_t type = 1;     // 1 SM4200, 2 SM4500
    std::uint8_t hardware = 2; // 2 = HW:v00.02
    std::array<std::uint8_t, 4> firmware{1, 2, 3, 4};
    std::array<std::uint8_t, 2> outputConfig{0x07, 0x03}; // as the station wants it
};

// A LEGIC SM4200/SM4500 module: frames LEN CMD DATA CRC-hi CRC-lo with
// CRC-16/MCRF4XX over LEN..DATA; replies LEN echo STATUS DATA CRC.
//
// Commands: GetInfo (0A 00) → 00 09 type hw 00 00 00 fw0 fw1 fw2 fw3;
// GetOutputConfig (0C) → the two configuration bytes and 00;
// SetOutputs (0B 07 v) and SetOutputsEx (09 01 02 07 v) → no data;
// DetectCard (00 02) → 00 with a card, 01 without;
// GetUid (01 02) → 01 L UID (least significant byte first), 00 without a card.
// A frame with a wrong CRC is ignored; an unknown command gets STATUS 01.
//
// Command names: GetInfo, GetOutputConfig, SetOutputs, SetOutputsEx,
// DetectCard, GetUid, Unknown.
class LegicModule : public SimulatedReader {
  public:
    LegicModule(const std::filesystem::path &link, unsigned baudRate, LegicConfig config = {});
    LegicModule(std::unique_ptr<SerialLine> line, unsigned baudRate, LegicConfig config = {});

    LegicConfig Config() const;
    void SetConfig(LegicConfig config);
    // The value of the last SetOutputs / SetOutputsEx, if any came.
    std::optional<std::uint8_t> Outputs() const;
    std::optional<std::uint8_t> OutputsEx() const;

    std::vector<std::string> KnownCommands() const override;

  protected:
    std::optional<Answer> Feed(std::uint8_t byte) override;
    bool HasPartial() const override { return !frame_.empty(); }
    void DropPartial() override { frame_.clear(); }
    void SetStatus(std::string &frame, std::uint8_t status) const override;
    void CorruptChecksum(std::string &frame) const override;

  private:
    Answer Execute();

    LegicConfig config_;
    std::optional<std::uint8_t> outputs_;
    std::optional<std::uint8_t> outputsEx_;
    std::string frame_;
};

// CRC-16/MCRF4XX as the module computes it.
std::uint16_t LegicCrc(std::string_view bytes);

} // namespace serialsim
