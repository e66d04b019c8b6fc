/*
 * Turns one JSONL line into a ShipRecord or a reason. Cheap checks run first: the size limit, NUL
 * bytes, then a bracket scan that decides whether the parse needs the depth callback. The parsed
 * value must be an object with nothing PostgreSQL would refuse, and ReadFields then checks the
 * format, the required host and start, the optional strings, summary and steps, in that order. The
 * first failure wins, and its message becomes the result's reason. A line without an id gets one
 * derived from its exact bytes, and an empty station falls back to host.
 */
#include "records/RecordLine.h"

#include "records/NameUuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;

// Requires from + count <= text.size(); IsUtcTime checks the size before every call.
bool IsDigits(std::string_view text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int Number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// month must be 1 to 12. 2000 is leap, 1900 is not, so 1900-02-29 is rejected.
int DaysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// What PostgreSQL cannot hold in a jsonb (a NUL in a string) or holds as
// something else (a number beyond double's range); the first one found.
std::string Unstorable(const Json &value) {
    // Recursion is bounded because ReadRecordLine has already limited nesting before this runs.
    // Only floats are checked, since integers parse into integer types.
    switch (value.type()) {
    case Json::value_t::string:
        if (value.get_ref<const std::string &>().find('\0') != std::string::npos)
            return "a string holds a NUL character (\\u0000)";
        return {};
    case Json::value_t::number_float:
        return std::isfinite(value.get<double>()) ? "" : "a number is out of range";
    case Json::value_t::object:
        for (const auto &[key, member] : value.items()) {
            if (key.find('\0') != std::string::npos)
                return "a key holds a NUL character (\\u0000)";
            if (std::string why = Unstorable(member); !why.empty())
                return why;
        }
        return {};
    case Json::value_t::array:
        for (const Json &member : value)
            if (std::string why = Unstorable(member); !why.empty())
                return why;
        return {};
    default:
        return {};
    }
}

// The text of an optional member that may be null; false with the reason
// when it is there with another type.
bool OptionalText(const Json &object, const char *name, std::string *text, std::string *why) {
    // A missing or null member leaves *text untouched, so ShipRecord's fields stay empty.
    const auto member = object.find(name);
    if (member == object.end() || member->is_null())
        return true;
    if (!member->is_string()) {
        *why = std::string("\"") + name + "\" is not a string";
        return false;
    }
    *text = member->get<std::string>();
    return true;
}

bool RequiredText(const Json &object, const char *name, std::string *text, std::string *why) {
    const auto member = object.find(name);
    if (member == object.end()) {
        *why = std::string("no \"") + name + "\"";
        return false;
    }
    // null, numbers and "" are all rejected with the same reason.
    if (!member->is_string() || member->get_ref<const std::string &>().empty()) {
        *why = std::string("\"") + name + "\" is not a non-empty string";
        return false;
    }
    *text = member->get<std::string>();
    return true;
}

bool ReadFormat(const Json &object, std::string *why) {
    const auto format = object.find("format");
    if (format == object.end()) {
        *why = "no \"format\"";
        return false;
    }
    // 1.0 and "1" both fail here; only an integer literal passes.
    if (!format->is_number_integer()) {
        *why = "\"format\" is not an integer";
        return false;
    }
    // dump() prints the value as written, e.g. "format 2 is not known (this program reads format
    // 1)".
    if (format->get<std::int64_t>() != kKnownRecordFormat) {
        *why = "format " + format->dump() + " is not known (this program reads format " +
               std::to_string(kKnownRecordFormat) + ")";
        return false;
    }
    return true;
}

bool ReadSummary(const Json &object, ShipRecord &record, std::string *why) {
    const auto summary = object.find("summary");
    if (summary == object.end()) {
        *why = "no \"summary\"";
        return false;
    }
    // The key must exist, but null leaves passed as nullopt.
    if (summary->is_null())
        return true;
    // A non-string never compares equal, so it falls through to the error.
    if (*summary == "PASS" || *summary == "FAIL") {
        record.passed = *summary == "PASS";
        return true;
    }
    *why = "\"summary\" is not \"PASS\", \"FAIL\" or null";
    return false;
}

bool ReadSteps(const Json &object, ShipRecord &record, std::string *why) {
    const auto steps = object.find("steps");
    if (steps == object.end())
        return true;
    if (!steps->is_array()) {
        *why = "\"steps\" is not an array";
        return false;
    }
    // Every step is validated, even after failedStep is set. For example, steps A PASS, Summary
    // FAIL, B FAIL, C FAIL give "B".
    for (const Json &step : *steps) {
        const auto name = step.is_object() ? step.find("name") : step.end();
        const auto outcome = step.is_object() ? step.find("outcome") : step.end();
        if (!step.is_object() || name == step.end() || !name->is_string() ||
            outcome == step.end() || !outcome->is_string()) {
            *why = "a step is not an object with a string \"name\" and \"outcome\"";
            return false;
        }
        if (record.failedStep.empty() && *outcome == "FAIL" && *name != "Summary")
            record.failedStep = name->get<std::string>();
    }
    return true;
}

bool ReadFields(const Json &object, std::string_view line, ShipRecord &record, std::string *why) {
    // The format comes first, so a line of an unknown format is reported as such before any other
    // field.
    if (!ReadFormat(object, why))
        return false;
    std::string host;
    if (!RequiredText(object, "host", &host, why) ||
        !RequiredText(object, "start", &record.start, why))
        return false;
    // Also fills record.day with the first 10 characters of start.
    if (!IsUtcTime(record.start, &record.day)) {
        *why = "\"start\" is not a UTC time (2026-03-04T05:06:07.089Z)";
        return false;
    }
    if (!OptionalText(object, "id", &record.id, why) ||
        !OptionalText(object, "station", &record.station, why) ||
        !OptionalText(object, "kind", &record.kind, why) ||
        !OptionalText(object, "psnHex", &record.psnHex, why) ||
        !OptionalText(object, "reason", &record.reason, why) || !ReadSummary(object, record, why) ||
        !ReadSteps(object, record, why))
        return false;
    // A given id must already be lower-case; upper-case is rejected, not folded.
    if (object.contains("id") && !IsUuidText(record.id)) {
        *why = "\"id\" is not a lower-case UUID";
        return false;
    }
    if (record.id.empty()) {
        // Hashes the line exactly as read, so the same line always gets the same id, while one
        // changed byte, whitespace included, gives another.
        record.id = NameUuid(kRecordLineNamespace, line);
        record.idDerived = true;
    }
    if (record.station.empty())
        record.station = host;
    return true;
}

} // namespace

// Dashes only at indexes 8, 13, 18 and 23, and lower-case hex everywhere else; the version and
// variant digits are not checked.
bool IsUuidText(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Size 20 has no fraction and size 27 has six digits; size 21 would be a '.' directly before the
// Z, which is rejected. For example, "…07.089Z" is 24 long, with fraction digits at indexes 20 to
// 22.
bool IsUtcTime(std::string_view text, std::string *day) {
    // 2026-03-04T05:06:07Z or with a fraction of 1 to 6 digits before the Z.
    if (text.size() < 20 || text.size() > 27 || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z')
        return false;
    if (!IsDigits(text, 0, 4) || !IsDigits(text, 5, 2) || !IsDigits(text, 8, 2) ||
        !IsDigits(text, 11, 2) || !IsDigits(text, 14, 2) || !IsDigits(text, 17, 2))
        return false;
    if (text.size() > 20 &&
        (text[19] != '.' || text.size() == 21 || !IsDigits(text, 20, text.size() - 21)))
        return false;
    const int year = Number(text, 0, 4), month = Number(text, 5, 2), date = Number(text, 8, 2);
    // Seconds stop at 59 and years start at 0001.
    if (year < 1 || month < 1 || month > 12 || date < 1 || date > DaysIn(year, month) ||
        Number(text, 11, 2) > 23 || Number(text, 14, 2) > 59 || Number(text, 17, 2) > 59)
        return false;
    *day = std::string(text.substr(0, 10));
    return true;
}

namespace {

// The deepest nesting of objects and arrays, strings skipped. On the bytes
// before the parser's first error it is the parser's own depth, so a line
// it finds no deeper than the limit never trips the parser's depth guard,
// and can be parsed without it (a callback on every value: a third of the
// parse).
int Nesting(std::string_view line) {
    // A backslash skips the next character, so \" does not end a string. Closing brackets only
    // lower level; deepest records the maximum reached.
    int level = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++level);
        } else if (c == '}' || c == ']') {
            --level;
        }
    }
    return deepest;
}

} // namespace

RecordLineResult ReadRecordLine(std::string_view line) {
    RecordLineResult result;
    // Checked first, so an oversized line is never scanned.
    if (line.size() > kMaxRecordLineBytes) {
        result.reason = "longer than " + std::to_string(kMaxRecordLineBytes) + " bytes";
        return result;
    }
    // The reported position counts from 1: "ab" followed by a NUL gives byte 3.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        result.reason = "a NUL byte at byte " + std::to_string(nul + 1);
        return result;
    }
    bool tooDeep = false;
    // Returning false discards the value being opened; tooDeep records why, so that the reason
    // names the nesting rather than "not JSON".
    const Json::parser_callback_t depthGuard = [&tooDeep](int depth, Json::parse_event_t event,
                                                          Json &) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxRecordNesting) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // The last argument turns exceptions off: invalid JSON yields a discarded value instead of
    // throwing.
    const Json object = Nesting(line) > kMaxRecordNesting
                            ? Json::parse(line.begin(), line.end(), depthGuard, false)
                            : Json::parse(line.begin(), line.end(), nullptr, false);
    // Tested before is_discarded, since a guarded rejection may also leave the result discarded.
    if (tooDeep) {
        result.reason = "nested deeper than " + std::to_string(kMaxRecordNesting) + " levels";
        return result;
    }
    if (object.is_discarded()) {
        result.reason = "not JSON";
        return result;
    }
    if (!object.is_object()) {
        result.reason = "not a JSON object";
        return result;
    }
    if (std::string why = Unstorable(object); !why.empty()) {
        result.reason = why;
        return result;
    }
    ShipRecord record;
    // On failure ReadFields has already written its reason into result.reason, and record stays
    // empty.
    if (!ReadFields(object, line, record, &result.reason))
        return result;
    result.record = std::move(record);
    return result;
}
