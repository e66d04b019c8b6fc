/*
 * Reads and appends the unrestored-page file: UnrestoredPageIn replays its lines for one UID,
 * UnrestoredPageLine forms one line, and UnrestoredPageOf and NoteUnrestoredPage do the same on
 * the file in the current directory, appending through AppendWhole.
 */
#include "station/UnrestoredPages.h"

#include "common/HexText.h"
#include "common/RegularFile.h"
#include "station/TestRecordData.h"
#include "station/WholeAppend.h"

#include <chrono>
#include <vector>

namespace {

constexpr char kBackOnCard[] = "-";

} // namespace

std::optional<PageBytes> UnrestoredPageIn(std::string_view fileText, std::string_view uid) {
    std::optional<PageBytes> kept;
    while (!fileText.empty()) {
        const std::size_t end = fileText.find('\n');
        if (end == std::string_view::npos)
            break; // a line still being written, or cut: not a change
        const std::string_view line = fileText.substr(0, end);
        fileText.remove_prefix(end + 1);

        const std::size_t tab = line.find('\t');
        const std::size_t tab2 = tab == std::string_view::npos ? tab : line.find('\t', tab + 1);
        // Lines with fewer than two tabs or with another UID are passed over; the UID must match
        // exactly, case included.
        if (tab2 == std::string_view::npos || line.substr(0, tab) != uid)
            continue;
        const std::string_view bytes = line.substr(tab + 1, tab2 - tab - 1);
        std::vector<std::uint8_t> parsed;
        // Lines are replayed in order, so the last line of the UID holds: "-" drops what was kept,
        // and bytes that do not parse to exactly kPageSize leave it unchanged.
        if (bytes == kBackOnCard)
            kept.reset();
        else if (text::ParseHexBytes(bytes, &parsed) && parsed.size() == kPageSize)
            kept = PageBytes{parsed[0], parsed[1], parsed[2], parsed[3]};
    }
    return kept;
}

std::string UnrestoredPageLine(std::string_view uid, const std::optional<PageBytes> &saved,
                               std::string_view when) {
    std::string line(uid);
    line += '\t';
    line += saved ? text::HexText(*saved) : std::string(kBackOnCard);
    line += '\t';
    line += when;
    line += '\n';
    return line;
}

std::optional<PageBytes> UnrestoredPageOf(std::string_view uid, std::string *why) {
    std::string fileText;
    std::string reason;
    // Any state but Unreadable parses whatever text was read; why is set only for an unreadable
    // file.
    if (ReadRegularFile(kUnrestoredPagesFileName, fileText, reason) ==
        RegularFileState::Unreadable) {
        *why = std::string(kUnrestoredPagesFileName) + " cannot be read: " + reason;
        return std::nullopt;
    }
    return UnrestoredPageIn(fileText, uid);
}

bool NoteUnrestoredPage(std::string_view uid, const std::optional<PageBytes> &saved,
                        std::string *why) {
    // The line is stamped with the current UTC time and appended whole or not at all.
    return AppendWhole(kUnrestoredPagesFileName,
                       UnrestoredPageLine(uid, saved, UtcText(std::chrono::system_clock::now())),
                       why);
}
