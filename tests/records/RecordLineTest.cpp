/*
 * Checks three things: how one record line is read into its fields or a reason, the UTC time
 * check, and the name-based UUIDs that records without an id get. It also checks the reader that
 * cuts a file into lines. ReadRecordLine returns a result whose record is set on success and whose
 * reason says why otherwise. The failing cases match that reason by substring. The LineReader test
 * checks offsets and line numbers byte by byte, because a reader that stops at a half line must
 * resume from the end of the last complete line.
 */
#include "records/RecordLine.h"
#include "records/LineReader.h"
#include "records/NameUuid.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A full record that names its own id and station, so neither is taken from the line's bytes or
// its host.
constexpr char kGood[] =
    R"({"format":1,"id":"0b6c1a54-2f3e-4c5d-8e9f-0a1b2c3d4e5f","station":"bench-3","host":"h1",)"
    R"("start":"2026-03-04T05:06:07.089Z","kind":"nfc-usb","psnHex":"12AB34CD",)"
    R"("steps":[{"name":"FW Version","outcome":"PASS"},{"name":"Connect Card","outcome":"FAIL"},)"
    R"({"name":"Summary","outcome":"FAIL"}],"summary":"FAIL","reason":"No card"})";

TEST(RecordLine, AGoodRecordGivesItsFields) {
    const RecordLineResult r = ReadRecordLine(kGood);
    ASSERT_TRUE(r.record) << r.reason;
    EXPECT_EQ(r.record->id, "0b6c1a54-2f3e-4c5d-8e9f-0a1b2c3d4e5f");
    EXPECT_FALSE(r.record->idDerived);
    EXPECT_EQ(r.record->station, "bench-3");
    EXPECT_EQ(r.record->kind, "nfc-usb");
    EXPECT_EQ(r.record->start, "2026-03-04T05:06:07.089Z");
    EXPECT_EQ(r.record->day, "2026-03-04");
    EXPECT_EQ(r.record->passed, std::optional<bool>(false));
    // Both Connect Card and Summary say FAIL, and the failed step given is Connect Card.
    EXPECT_EQ(r.record->failedStep, "Connect Card");
    EXPECT_EQ(r.record->reason, "No card");
    EXPECT_EQ(r.record->psnHex, "12AB34CD");
}

TEST(RecordLine, ARecordWithoutIdGetsANameUuidOfItsBytesAndItsHostAsStation) {
    const std::string line =
        R"({"format":1,"host":"old-bench","start":"2025-12-31T23:59:59.999Z","kind":null,"summary":"PASS"})";
    const RecordLineResult r = ReadRecordLine(line);
    ASSERT_TRUE(r.record) << r.reason;
    EXPECT_TRUE(r.record->idDerived);
    // The id hashes the line's exact bytes in the records' namespace, so the same line always
    // gives the same id. A null kind is accepted here, while a null id is refused further down.
    EXPECT_EQ(r.record->id, NameUuid(kRecordLineNamespace, line));
    EXPECT_EQ(r.record->station, "old-bench");
    EXPECT_EQ(r.record->passed, std::optional<bool>(true));
    // One byte more is another record.
    EXPECT_NE(ReadRecordLine(line + " ").record->id, r.record->id);
}

TEST(RecordLine, NothingTestedHasNoVerdict) {
    const RecordLineResult r = ReadRecordLine(
        R"({"format":1,"host":"h","start":"2026-01-01T00:00:00Z","summary":null,"reason":"no reader"})");
    ASSERT_TRUE(r.record) << r.reason;
    // With a null summary, passed holds no value at all, neither true nor false, yet the reason is
    // still kept.
    EXPECT_FALSE(r.record->passed.has_value());
    EXPECT_EQ(r.record->reason, "no reader");
}

TEST(RecordLine, LinesThatAreNoRecordSayWhy) {
    // Forty opening then forty closing brackets: balanced JSON, so only the depth limit can refuse
    // it.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string base =
        R"("format":1,"host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS")";
    const struct {
        std::string line;
        const char *reason;
    } cases[] = {
        {"", "not JSON"},
        {"not json", "not JSON"},
        {"{\"format\":1", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {std::string("{\"format\":1,\0}", 14), "a NUL byte at byte 13"},
        {R"({"format":2,"host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS"})",
         "format 2 is not known"},
        {R"({"format":"1","host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS"})",
         "\"format\" is not an integer"},
        {R"({"host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS"})", "no \"format\""},
        {R"({"format":1,"start":"2026-01-01T00:00:00Z","summary":"PASS"})", "no \"host\""},
        {R"({"format":1,"host":7,"start":"2026-01-01T00:00:00Z","summary":"PASS"})",
         "\"host\" is not a non-empty string"},
        {R"({"format":1,"host":"h","start":"2026-02-30T00:00:00Z","summary":"PASS"})",
         "\"start\" is not a UTC time"},
        {R"({"format":1,"host":"h","start":"2026-01-01T00:00:00+01:00","summary":"PASS"})",
         "\"start\" is not a UTC time"},
        {R"({"format":1,"host":"h","start":"2026-01-01T00:00:00Z","summary":"pass"})",
         "\"summary\" is not \"PASS\", \"FAIL\" or null"},
        {R"({"format":1,"host":"h","start":"2026-01-01T00:00:00Z"})", "no \"summary\""},
        {"{" + base + R"(,"id":"0B6C1A54-2F3E-4C5D-8E9F-0A1B2C3D4E5F"})",
         "\"id\" is not a lower-case UUID"},
        {"{" + base + R"(,"id":null})", "\"id\" is not a lower-case UUID"},
        {"{" + base + R"(,"station":["a"]})", "\"station\" is not a string"},
        {"{" + base + R"(,"steps":{"name":"x"}})", "\"steps\" is not an array"},
        {"{" + base + R"(,"steps":[{"name":"x"}]})", "a step is not an object"},
        {"{" + base + R"(,"reason":"a\u0000b"})", "a string holds a NUL character"},
        {"{" + base + R"(,"x":1e999})", "not JSON"},
        {"{" + base + R"(,"x":)" + deep + "}", "nested deeper than 16 levels"},
        {"{" + base + R"(,"x":")" + std::string(kMaxRecordLineBytes, 'a') + "\"}",
         "longer than 65536 bytes"},
        {"{" + base + ",\"x\":\"\xC3\x28\"}", "not JSON"},
    };
    for (const auto &c : cases) {
        const RecordLineResult r = ReadRecordLine(c.line);
        // Messages cut each line to 80 bytes, since one case is over 64 KiB.
        EXPECT_FALSE(r.record) << c.line.substr(0, 80);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos)
            << c.line.substr(0, 80) << ": " << r.reason;
    }
}

// The nesting limit counts objects and arrays, not brackets in strings
// (escaped quotes and backslashes included); exactly the limit is a record.
TEST(RecordLine, NestingCountsObjectsAndArraysNotBracketsInStrings) {
    // Each case closes the object opened here, which is itself one level. Fifteen arrays inside it
    // make sixteen levels and pass; sixteen arrays make seventeen and fail.
    const std::string base =
        R"({"format":1,"host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS","x":)";
    const std::string brackets = std::string(40, '[') + std::string(40, '{');
    // The last two cases stay balanced only if strings are skipped as strings. In the fifth, the
    // "]" inside a string must not close the outer array. In the sixth, the string ends after an
    // escaped backslash, so the brackets after it count. Either way the outer array plus fifteen
    // reach seventeen levels.
    const struct {
        std::string x;
        bool record;
    } cases[] = {
        {"\"" + brackets + "\"", true},
        {R"("a\"b\\)" + brackets + "\"", true},
        {std::string(15, '[') + std::string(15, ']'), true},
        {std::string(16, '[') + std::string(16, ']'), false},
        {"[\"]\"," + std::string(15, '[') + std::string(16, ']'), false},
        {R"(["a\\",)" + std::string(15, '[') + std::string(16, ']'), false},
    };
    for (const auto &c : cases) {
        const RecordLineResult r = ReadRecordLine(base + c.x + "}");
        EXPECT_EQ(r.record.has_value(), c.record) << c.x << ": " << r.reason;
        if (!c.record) {
            // Here the reason must equal this text exactly, not merely contain it.
            EXPECT_EQ(r.reason, "nested deeper than 16 levels") << c.x;
        }
    }
}

// Leap days follow the year, and hours stop at 23 and minutes at 59. Year zero and month 13 are
// refused. A fraction needs at least one digit, and seven digits are too many. Date and time must
// be joined by T.
TEST(RecordLine, UtcTimes) {
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"2024-02-29T23:59:59Z", true},   {"2023-02-29T00:00:00Z", false},
        {"2026-12-31T00:00:00.5Z", true}, {"2026-12-31T00:00:00.1234567Z", false},
        {"2026-12-31T24:00:00Z", false},  {"2026-12-31T00:60:00Z", false},
        {"0000-01-01T00:00:00Z", false},  {"2026-13-01T00:00:00Z", false},
        {"2026-12-31T00:00:00.Z", false}, {"2026-12-31 00:00:00Z", false},
    };
    for (const auto &c : cases) {
        std::string day;
        EXPECT_EQ(IsUtcTime(c.text, &day), c.ok) << c.text;
    }
}

TEST(NameUuid, KnownVersion5Values) {
    // RFC 9562's DNS namespace example, and one of the records' namespace.
    EXPECT_EQ(NameUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    // Pins the records' namespace: with another namespace, every record without an id would get a
    // new id, and those already stored would ship again as new rows.
    EXPECT_EQ(NameUuid(kRecordLineNamespace, R"({"format":1})"),
              "ba99621f-2961-5ea6-ac92-20c232ce4b5e");
}

// A file read as its writer left it: complete lines, a skipped long line,
// and a half line at the end that is not taken.
TEST(LineReader, CompleteLinesOnlyAndLongLinesSkipped) {
    testsupport::TempDir dir;
    const std::string longLine(300, 'x');
    testsupport::WriteFile(dir / "f", "one\n" + longLine + "\n\ntwo\nhal");
    const int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reads from the file's start. The 300-byte line is over this reader's limit of 100, so it
    // comes back as TooLong with its line number but not its text.
    LineReader reader(fd, 0, 0, 100);
    std::string line;
    EXPECT_EQ(reader.Next(&line), LineReader::Got::Line);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(reader.Next(&line), LineReader::Got::TooLong);
    EXPECT_EQ(reader.LineNumber(), 2);
    EXPECT_EQ(reader.Next(&line), LineReader::Got::Line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(reader.Next(&line), LineReader::Got::Line);
    EXPECT_EQ(line, "two");
    // two starts after "one\n" (4 bytes), the long line with its newline (301) and the empty line
    // (1), which puts it at byte 306.
    EXPECT_EQ(reader.LineStart(), 4 + 301 + 1);
    EXPECT_EQ(reader.Next(&line), LineReader::Got::Partial);
    // The half line "hal" is not consumed. The offset stays at 310, the end of "two\n", and the
    // line count stays at four, so a later read takes the whole line once its newline is written.
    EXPECT_EQ(reader.Offset(), 4 + 301 + 1 + 4);
    EXPECT_EQ(reader.LineNumber(), 4);

    // A long half line is not taken either, and the reader starts again where it stopped.
    testsupport::WriteFile(dir / "g", "a\n" + longLine);
    const int fd2 = open((dir / "g").c_str(), O_RDONLY);
    // Resumes after "a\n" at byte 2, with one line already behind it. The 300-byte tail has no
    // newline, so it is Partial rather than TooLong, and the offset does not move.
    LineReader again(fd2, 2, 1, 100);
    EXPECT_EQ(again.Next(&line), LineReader::Got::Partial);
    EXPECT_EQ(again.Offset(), 2);
    close(fd);
    close(fd2);
}

} // namespace
