#include "station/UidLine.h"

#include "common/FixedText.h"
#include "station/StationState.h"
#include "station/TestRunFacts.h"

#include <cstdio>

namespace {
constexpr std::string_view kPrefix = " UID: ";
constexpr std::string_view kCutMark = "...";
} // namespace

std::string UidHex(const std::uint8_t *uid, std::size_t length) {
    std::string hex;
    hex.reserve(length * 2);
    char digits[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%.2X", uid[i]);
        hex += digits;
    }
    return hex;
}

void SetUidLine(std::string_view hexDigits) {
    NoteUid(hexDigits);
    constexpr std::size_t room = sizeof Station().statusText / sizeof(char16_t) - 1;
    std::string line(kPrefix);
    if (kPrefix.size() + hexDigits.size() <= room) {
        line += hexDigits;
    } else {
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
