#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One line of a station's tavisto-records.jsonl read as a record to ship, or
// the reason it is none. Pure: the same bytes always give the same answer,
// and a line the reader accepts is one PostgreSQL stores as jsonb and
// timestamptz without complaint (so a batch never fails on a record).
//
// A record is a JSON object of a format this program knows (1) with at least
//   "host"    string, the station's host name
//   "start"   string, UTC: 2026-03-04T05:06:07.089Z (fraction optional)
//   "summary" "PASS", "FAIL", or null when nothing was tested
// and, where present, "id" (a lower-case UUID), "station", "kind", "psnHex",
// "reason" (strings or null) and "steps" (an array of {"name", "outcome"}).

constexpr std::size_t kMaxRecordLineBytes = 64 * 1024;
constexpr int kMaxRecordNesting = 16;
constexpr int kKnownRecordFormat = 1;

struct ShipRecord {
    std::string id;             // lower-case RFC 9562 text
    bool idDerived = false;     // no "id": a name-based UUID of the line's bytes
    std::string station;        // "station", else "host"
    std::string kind;           // empty when null
    std::string start;          // as written
    std::string day;            // its UTC date, 2026-03-04
    std::optional<bool> passed; // nullopt: nothing was tested
    std::string failedStep;     // the first step with outcome FAIL other than Summary
    std::string reason;         // "reason", empty when null or absent
    std::string psnHex;         // empty when null
};

struct RecordLineResult {
    std::optional<ShipRecord> record;
    std::string reason; // why the line is no record
};

RecordLineResult ReadRecordLine(std::string_view line);

// Whether text is a UUID in its lower-case RFC 9562 form.
bool IsUuidText(std::string_view text);
// Whether text is a UTC time as the records write it; its date in *day.
bool IsUtcTime(std::string_view text, std::string *day);
