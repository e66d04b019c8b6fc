#pragma once

#include <string>
#include <string_view>

// Name-based UUIDs (version 5, SHA-1) for the records written before they
// carried an id: the same bytes always give the same id, so shipping an old
// file twice stores its records once.

// The namespace of test-record lines.
constexpr char kRecordLineNamespace[] = "e3542192-55b0-4963-85cf-48b5449266cb";

// The version 5 UUID of `name` in the namespace `nameSpace` (a UUID text),
// lower-case.
std::string NameUuid(std::string_view nameSpace, std::string_view name);

// The SHA-1 of bytes as 40 lower-case hex digits.
std::string Sha1Hex(std::string_view bytes);
