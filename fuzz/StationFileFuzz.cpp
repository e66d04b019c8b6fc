#include "fuzz/Harness.h"
#include "sim/station/StationFile.h"

#include <algorithm>
#include <set>
#include <string>

// The bytes are a station file. A parse that succeeds yields a station the
// simulators can bring up: at most the readers pcscd lists, COM numbers in
// range and each used once, baud rates a reader runs at, UIDs, PSNs and names
// within their sizes, distinct USB reader names that are file names, and
// each entry's line in the file. A parse that fails names a line of the file
// and leaves the caller's description as it was.

namespace {

constexpr char kSource[] = "fuzz.station";

void CheckLine(int line, int lines) {
    FUZZ_CHECK(line >= 1 && line <= lines);
}

void CheckUid(const std::vector<std::uint8_t> &uid) {
    FUZZ_CHECK(uid.size() >= 4 && uid.size() <= 10);
}

void CheckSerial(const stationsim::SerialReaderEntry &reader, int lines) {
    CheckLine(reader.line, lines);
    FUZZ_CHECK(reader.com >= 1 && reader.com <= stationsim::kMaxCom);
    static const std::set<unsigned> rates = {9600, 19200, 38400, 57600, 115200};
    FUZZ_CHECK(rates.count(reader.baudRate) == 1);
    CheckUid(reader.card.uid);
    if (const auto *varnex = std::get_if<serialsim::VarnexConfig>(&reader.config)) {
        FUZZ_CHECK(reader.family == stationsim::SerialFamily::Varnex);
        FUZZ_CHECK(varnex->name.size() <= 32 && varnex->psn.size() == 8);
    } else if (const auto *nfc = std::get_if<serialsim::NfcConfig>(&reader.config)) {
        FUZZ_CHECK(reader.family == stationsim::SerialFamily::Nfc);
        FUZZ_CHECK(nfc->psn.size() == 8);
    } else {
        FUZZ_CHECK(reader.family == stationsim::SerialFamily::Legic);
    }
}

void CheckStation(const stationsim::StationDescription &station, int lines) {
    FUZZ_CHECK(station.source == kSource);
    FUZZ_CHECK(station.pcsc.size() <= stationsim::kMaxPcscReaders);
    for (const auto &reader : station.pcsc) {
        CheckLine(reader.line, lines);
        FUZZ_CHECK(reader.script.friendlyName.find('"') == std::string::npos);
        CheckUid(reader.script.card.uid);
    }
    std::set<unsigned> ports;
    for (const auto &reader : station.serial) {
        CheckSerial(reader, lines);
        FUZZ_CHECK(ports.insert(reader.com).second);
    }
    std::set<std::string> names;
    for (const auto &reader : station.usb) {
        CheckLine(reader.line, lines);
        FUZZ_CHECK(!reader.name.empty() && reader.name != "." && reader.name != "..");
        FUZZ_CHECK(reader.name.find('/') == std::string::npos);
        FUZZ_CHECK(names.insert(reader.name).second);
    }
}

void CheckError(const std::string &error, int lines) {
    const std::string lead = std::string(kSource) + ":";
    FUZZ_CHECK(error.starts_with(lead));
    const std::size_t colon = error.find(": ", lead.size());
    FUZZ_CHECK(colon != std::string::npos && colon > lead.size() && colon - lead.size() <= 9);
    const std::string number = error.substr(lead.size(), colon - lead.size());
    FUZZ_CHECK(
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
    CheckLine(std::stoi(number), lines);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;

    stationsim::StationDescription station;
    station.source = "untouched";
    std::string error;
    if (stationsim::ParseStation(text, kSource, &station, &error)) {
        CheckStation(station, lines);
    } else {
        CheckError(error, lines);
        FUZZ_CHECK(station.source == "untouched" && station.pcsc.empty() &&
                   station.serial.empty() && station.usb.empty());
    }
    return 0;
}
