#include "fuzz/Harness.h"
#include "records/NameUuid.h"
#include "records/RecordLine.h"
#include "records/YieldNumbers.h"
#include "records/YieldPage.h"

#include <string>
#include <string_view>

// The bytes are one line of a station's tavisto-records.jsonl. Whatever they
// hold, the reader gives a record or a reason, never both; a record has a
// lower-case UUID (the line's name-based one when it carries none), a station,
// a UTC start whose date is its day, and no NUL anywhere near it; the same
// bytes give the same answer; and the yield page of the record shows its
// texts escaped, so no field can open a tag.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    const RecordLineResult result = ReadRecordLine(line);
    FUZZ_CHECK(result.record.has_value() == result.reason.empty());
    if (!result.record)
        return 0;
    const ShipRecord &r = *result.record;
    FUZZ_CHECK(line.find('\0') == std::string_view::npos);
    FUZZ_CHECK(line.size() <= kMaxRecordLineBytes);
    FUZZ_CHECK(IsUuidText(r.id));
    FUZZ_CHECK(!r.idDerived || r.id == NameUuid(kRecordLineNamespace, line));
    FUZZ_CHECK(!r.station.empty());
    std::string day;
    FUZZ_CHECK(IsUtcTime(r.start, &day) && day == r.day);
    const RecordLineResult again = ReadRecordLine(line);
    FUZZ_CHECK(again.record && again.record->id == r.id && again.record->station == r.station);

    const YieldNumbers numbers = GatherYield({r}, {});
    FUZZ_CHECK(numbers.records == 1 && numbers.tested == (r.passed ? 1 : 0));
    const std::string page = YieldPage(numbers, "Yield", "fuzz");
    FUZZ_CHECK(page.find("<script") == std::string::npos);
    FUZZ_CHECK(page.find("<x") == std::string::npos);
    return 0;
}
