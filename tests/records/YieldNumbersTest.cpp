/*
 * Checks that GatherYield reduces a list of ShipRecord values to totals, first-pass counts per day
 * and reader kind, per-station counts, failed steps and the latest failures. It also checks that
 * YieldPage renders those numbers as an escaped, self-contained HTML page. Both GatherYield tests
 * share one record list whose last entry repeats an id, and the page test extends a copy of it.
 */
#include "records/YieldNumbers.h"
#include "records/YieldPage.h"

#include <gtest/gtest.h>

namespace {

ShipRecord Rec(std::string id, std::string station, std::string start, std::string kind,
               std::string psn, std::optional<bool> passed, std::string step = {},
               std::string reason = {}) {
    ShipRecord r;
    r.id = std::move(id);
    r.station = std::move(station);
    r.start = std::move(start);
    // The day is the first ten characters of the timestamp, so "2026-03-01T08:00:00.000Z" gives
    // "2026-03-01", the day that firstPass groups by.
    r.day = r.start.substr(0, 10);
    r.kind = std::move(kind);
    r.psnHex = std::move(psn);
    r.passed = passed;
    r.failedStep = std::move(step);
    r.reason = std::move(reason);
    return r;
}

const std::vector<ShipRecord> kRecords = {
    // Reader A fails first, then passes: not a first pass.
    Rec("1", "s1", "2026-03-01T08:00:00.000Z", "nfc-usb", "A", false, "Connect Card", "No card"),
    Rec("2", "s1", "2026-03-01T08:05:00.000Z", "nfc-usb", "A", true),
    Rec("3", "s2", "2026-03-01T09:00:00.000Z", "nfc-usb", "B", true),
    Rec("4", "s2", "2026-03-02T09:00:00.000Z", "legic-serial", "C", false, "Get UID", "UID"),
    Rec("5", "s2", "2026-03-02T10:00:00.000Z", "", "", std::nullopt, "", "no reader"),
    // The same id again: counted once.
    Rec("3", "s2", "2026-03-01T09:00:00.000Z", "nfc-usb", "B", true),
};

TEST(YieldNumbers, FirstPassStationsStepsAndLatestFailures) {
    const YieldNumbers n = GatherYield(kRecords, {});
    // The count is five, not six, because the repeated id 3 is counted once. Record 5 has no pass
    // result, so four are tested, and two of those (2 and 3) passed.
    EXPECT_EQ(n.records, 5);
    EXPECT_EQ(n.tested, 4);
    EXPECT_EQ(n.passed, 2);
    ASSERT_EQ(n.firstPass.size(), 2u);
    EXPECT_EQ(n.firstPass[0].day, "2026-03-01");
    EXPECT_EQ(n.firstPass[0].kind, "nfc-usb");
    // Readers A and B were tested as nfc-usb on 2026-03-01. Only B passed at its first attempt,
    // because A failed before it passed.
    EXPECT_EQ(n.firstPass[0].readers, 2);
    EXPECT_EQ(n.firstPass[0].passedFirst, 1);
    EXPECT_EQ(n.firstPass[1].kind, "legic-serial");
    EXPECT_EQ(n.firstPass[1].passedFirst, 0);
    ASSERT_EQ(n.stations.size(), 2u);
    EXPECT_EQ(n.stations[1].station, "s2");
    EXPECT_EQ(n.stations[1].tested, 2);
    EXPECT_EQ(n.stations[1].passed, 1);
    // Station s2 holds records 3, 4 and 5: record 3 passed, record 4 failed and record 5 has no
    // result.
    EXPECT_EQ(n.stations[1].untested, 1);
    ASSERT_EQ(n.steps.size(), 2u);
    ASSERT_EQ(n.latest.size(), 2u);
    // The newest failure, reader C on 2026-03-02, comes first, and A's "No card" failure from the
    // day before follows it.
    EXPECT_EQ(n.latest[0].psn, "C");
    EXPECT_EQ(n.latest[1].reason, "No card");
}

TEST(YieldNumbers, FilteredBySinceAndStation) {
    // Records 4 and 5 are the only ones from 2026-03-02 on, and records 1 and 2 the only ones at
    // s1, so the two filters together match nothing. An empty field, as in the unfiltered call,
    // leaves that filter off.
    EXPECT_EQ(GatherYield(kRecords, {"2026-03-02", ""}).records, 2);
    EXPECT_EQ(GatherYield(kRecords, {"", "s1"}).records, 2);
    EXPECT_EQ(GatherYield(kRecords, {"2026-03-02", "s1"}).records, 0);
}

TEST(YieldPage, SelfContainedAndEscaped) {
    std::vector<ShipRecord> records = kRecords;
    records.push_back(Rec("9", "<b>&", "2026-03-03T00:00:00.000Z", "nfc-usb", "D", false, "Write",
                          "\"quoted\" <reason>"));
    const std::string page = YieldPage(GatherYield(records, {}), "Yield", "made now");
    // The page must need nothing from outside: it has no scripts and no src attributes, and its
    // first http text is the SVG namespace.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://www.w3.org/2000/svg\""), page.find("http"));
    EXPECT_EQ(page.find("src="), std::string::npos);
    // The station and reason of record 9 may appear only in escaped form.
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;"), std::string::npos);
    EXPECT_NE(page.find("&quot;quoted&quot; &lt;reason&gt;"), std::string::npos);
    EXPECT_NE(page.find("class=\"bar\""), std::string::npos);
}

} // namespace
