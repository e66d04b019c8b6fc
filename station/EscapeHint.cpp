/*
 * Builds one operator message for each PC/SC reader of the station's last discovery whose CCID
 * driver forbade the escape command. Each message ends with the fixed sentence that
 * ForbiddenEscapeFix returns.
 */
#include "station/EscapeHint.h"

#include "common/FixedText.h"
#include "readers/PcscReader.h"
#include "station/StationState.h"

std::vector<std::string> ForbiddenEscapeHints() {
    const StationState &station = Station();
    std::vector<std::string> hints;
    for (std::uint32_t i = 0; i < station.pcscReaderCount; ++i) {
        const ReaderRecord &record = station.pcscReaders[i];
        // Only records whose escapeRoad byte equals CcidEscapeForbidden get a hint; any other road
        // is skipped.
        if (record.escapeRoad != static_cast<std::uint8_t>(EscapeRoad::CcidEscapeForbidden))
            continue;
        hints.push_back("reader \"" + text::Narrow(text::View(record.name)) +
                        "\" cannot be identified: its CCID driver forbids the escape command; " +
                        ForbiddenEscapeFix());
    }
    return hints;
}

std::string ForbiddenEscapeFix() {
    return "set ifdDriverOptions to 0x0001 in the driver's Info.plist "
           "(/etc/libccid_Info.plist on Debian) and restart pcscd";
}
