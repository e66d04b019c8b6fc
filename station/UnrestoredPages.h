#pragma once

#include "station/PageTest.h"

#include <optional>
#include <string>
#include <string_view>

// The page 9 bytes a test saved and could not write back (the reader was
// pulled out, the card taken away mid-test), kept by the card's UID until a
// later test of that card at this station writes them back. Without them
// the card's next test would take the pattern it still holds for its own
// content and "restore" that: the card's bytes would be lost for good.
//
// The file lives beside LogQVO.txt and is only ever appended to, one whole
// line per change, "UID<TAB>BYTES<TAB>WHEN" to keep bytes and
// "UID<TAB>-<TAB>WHEN" once they are back on the card; the last line of a
// UID holds.
constexpr char kUnrestoredPagesFileName[] = "tavisto-unrestored-pages.txt";

// The bytes the file keeps for uid (upper-case hex digits) in its text;
// lines that are not whole or not of that form are passed over.
std::optional<PageBytes> UnrestoredPageIn(std::string_view fileText, std::string_view uid);
// The line that keeps `saved` for uid, or (nullopt) says they are back.
std::string UnrestoredPageLine(std::string_view uid, const std::optional<PageBytes> &saved,
                               std::string_view when);

// The same on the file in the current directory. A file that cannot be read
// keeps nothing; why says why.
std::optional<PageBytes> UnrestoredPageOf(std::string_view uid, std::string *why);
bool NoteUnrestoredPage(std::string_view uid, const std::optional<PageBytes> &saved,
                        std::string *why);
