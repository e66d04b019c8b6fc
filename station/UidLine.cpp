/*
 * Writes the UID line into the station's Status text and notes the UID, or its absence, in the run
 * facts.
 */
#include "station/UidLine.h"

#include "common/FixedText.h"
#include "common/HexText.h"
#include "station/StationState.h"
#include "station/TestRunFacts.h"

namespace {
constexpr std::string_view kPrefix = " UID: ";
constexpr std::string_view kCutMark = "...";
} // namespace

std::string UidHex(const std::uint8_t *uid, std::size_t length) {
    return text::HexText({uid, length});
}

void SetUidLine(std::string_view hexDigits) {
    NoteUid(hexDigits);
    constexpr std::size_t room = sizeof Station().statusText / sizeof(char16_t) - 1;
    std::string line(kPrefix);
    if (kPrefix.size() + hexDigits.size() <= room) {
        line += hexDigits;
    } else {
        // The cut keeps an even number of digits so it ends on a whole byte: with the field's 27
        // characters, keep is 27 - 6 - 3 = 18 digits, nine bytes.
        std::size_t keep = room - kPrefix.size() - kCutMark.size();
        keep -= keep % 2;
        line += hexDigits.substr(0, keep);
        line += kCutMark;
    }
    text::Utf8ToWide(line.data(), line.size(), Station().statusText,
                     sizeof Station().statusText / sizeof(char16_t));
}

void SetUidErrorLine() {
    NoteUid({});
    text::CopyWide(kUidErrorLine, Station().statusText);
}
