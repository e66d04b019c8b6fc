#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The UID line of the status field: " UID: " and the UID as upper-case hex
// digits, or " UID: ERROR". The field holds 27 characters, enough for the
// longest ISO 14443 UID (10 bytes). A longer UID that a reader reports is cut
// at a whole byte and marked with "..." so the operator sees it was cut.

constexpr char16_t kUidErrorLine[] = u" UID: ERROR";

std::string UidHex(const std::uint8_t *uid, std::size_t length);
void SetUidLine(std::string_view hexDigits);
void SetUidErrorLine();
