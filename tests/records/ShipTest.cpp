/*
 * Runs the program's ship, status and report commands against a per-test database. Each test
 * checks that every record lands once, whatever happens to the files or to the process. Lines
 * makes numbered records with id TestUuid(n) and PSN n, so ExpectRecordsOnce can compare the table
 * with exactly the ids 1..n. The tests grow, replace, cut, duplicate, corrupt or share files, run
 * ships side by side or kill them, and stop the server. They then compare each file's summary
 * line, the messages on stderr and the rows stored.
 */
#include "records/NameUuid.h"
#include "tests/records/RecordsFixture.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using testsupport::ChildResult;

std::string Lines(int from, int to, const std::string &station = "bench-1") {
    std::string text;
    for (int n = from; n <= to; ++n) {
        TestRecordLine r;
        r.id = TestUuid(n);
        r.station = station;
        // One PSN per record, so each record is its reader's first test.
        r.psn = std::to_string(n);
        text += RecordJson(r) + "\n";
    }
    return text;
}

std::string Describe(const ChildResult &r) {
    return "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
}

class ShipTest : public RecordsTest {
  protected:
    std::string Count() const { return Sql("SELECT count(*) FROM test_record"); }
    // Every record once: as many rows as distinct ids, and the ids 1..n.
    void ExpectRecordsOnce(int n) const {
        EXPECT_EQ(Count(), std::to_string(n) + "\n");
        std::string ids;
        for (int i = 1; i <= n; ++i)
            ids += TestUuid(i) + "\n";
        // TestUuid pads its number to a fixed width, so ordering by id also orders by number.
        EXPECT_EQ(Sql("SELECT DISTINCT id FROM test_record ORDER BY id"), ids);
    }
};

TEST_F(ShipTest, ShippingTwiceOrAGrownFileStoresEachRecordOnce) {
    Append("tavisto-records.jsonl", Lines(1, 3));
    // With no file named, the program ships tavisto-records.jsonl from its work directory.
    ChildResult r = Ship({});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out,
              "tavisto-records.jsonl: 3 new, 0 already shipped, 0 bad lines, 0 duplicates\n");
    // The stored position means nothing is read again: not even "already shipped" is counted.
    r = Ship({"tavisto-records.jsonl"});
    EXPECT_EQ(r.out,
              "tavisto-records.jsonl: 0 new, 0 already shipped, 0 bad lines, 0 duplicates\n");
    Append("tavisto-records.jsonl", Lines(4, 5));
    r = Ship({});
    EXPECT_EQ(r.out, "tavisto-records.jsonl: 2 new, 0 already shipped, 0 bad lines, 0 duplicates\n")
        << r.err;
    ExpectRecordsOnce(5);
    // Each migration leaves its version row, and a fresh database gets all four.
    EXPECT_EQ(Sql("SELECT version FROM records_schema ORDER BY 1"), "1\n2\n3\n4\n");
    // Named twice in one ship: the second is read ahead from where the file
    // was before the first, and read again from where the first left it.
    Append("tavisto-records.jsonl", Lines(6, 7));
    r = Ship({"tavisto-records.jsonl", "tavisto-records.jsonl"});
    EXPECT_EQ(r.out, "tavisto-records.jsonl: 2 new, 0 already shipped, 0 bad lines, 0 duplicates\n"
                     "tavisto-records.jsonl: 0 new, 0 already shipped, 0 bad lines, 0 duplicates\n")
        << r.err;
    ExpectRecordsOnce(7);
    // One row per file, holding the byte position at its end and the seven lines shipped.
    EXPECT_EQ(Sql("SELECT position, line FROM shipped_file"),
              std::to_string(std::filesystem::file_size(work_ / "tavisto-records.jsonl")) + "|7\n");
}

// A database whose schema is versions behind (here the first, with its
// records) is brought up to date by the next ship, its records included:
// the readers' first tests and the day sums, which migrations 3 and 4
// gather from the records already there.
TEST_F(ShipTest, AnOlderSchemaIsMigratedWithTheRecordsItHolds) {
    TestRecordLine failed;
    failed.id = TestUuid(7);
    failed.passed = false;
    failed.failedStep = "Get UID";
    // The fifth line fails Get UID and keeps the default PSN. After the two lines added below
    // there are seven readers, six of them passing their first test.
    Append("f.jsonl", Lines(1, 4) + RecordJson(failed) + "\n");
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    // Removes what migrations 2 to 4 made, along with their version rows, leaving the first schema
    // with its records.
    Sql("DROP FUNCTION test_record_changed CASCADE;"
        "DROP TABLE reader_first, yield_day, step_failures_day CASCADE;"
        "DROP VIEW IF EXISTS yield_daily, failures_by_step, first_pass_daily, failed_test;"
        "DELETE FROM records_schema WHERE version >= 2");
    Append("f.jsonl", Lines(5, 6));
    const ChildResult r = Ship({"f.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Sql("SELECT max(version) FROM records_schema"), "4\n");
    EXPECT_EQ(Sql("SELECT sum(readers), sum(passed_first) FROM first_pass_daily"), "7|6\n");
    EXPECT_EQ(Sql("SELECT sum(tested), sum(passed) FROM yield_daily"), "7|6\n");
    EXPECT_EQ(Sql("SELECT step, failed FROM failures_by_step"), "Get UID|1\n");
}

// The views read sums kept per day; whoever deletes or changes records
// (a purge of old ones, a fix by hand in psql) finds them in step with the
// records, as if counted from them.
TEST_F(ShipTest, TheViewsFollowRecordsDeletedOrChanged) {
    std::string lines;
    for (int n = 1; n <= 12; ++n) {
        TestRecordLine r;
        r.id = TestUuid(n);
        r.start = "2026-03-0" + std::to_string(1 + n % 3) + "T08:00:00.000Z";
        // Every fourth record has no kind and every sixth no verdict; the other odd ones fail.
        // PSNs repeat every five, so several records share a reader and the first-test view has to
        // pick one of them.
        r.kind = n % 4 ? "nfc-usb" : "";
        r.psn = std::to_string(n % 5);
        if (n % 6 == 0)
            r.passed.reset();
        else if (n % 2)
            r.passed = false, r.failedStep = n % 3 ? "Get UID" : "Connect Card";
        lines += RecordJson(r) + "\n";
    }
    Append("f.jsonl", lines);
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    // The views as they were before the sums: counted from the records.
    const std::string counted =
        "SELECT 'y', (started AT TIME ZONE 'UTC')::date, station, kind, count(passed), "
        "count(*) FILTER (WHERE passed), NULL FROM test_record GROUP BY 2, 3, 4 "
        "UNION ALL SELECT 'f', (r.started AT TIME ZONE 'UTC')::date, r.station, r.kind, "
        "count(*), NULL, s->>'name' FROM test_record r, jsonb_array_elements(r.doc->'steps') s "
        "WHERE r.passed = false AND s->>'outcome' = 'FAIL' AND s->>'name' <> 'Summary' "
        "GROUP BY 2, 3, 4, 7 "
        "UNION ALL SELECT 'r', (started AT TIME ZONE 'UTC')::date, station, kind, count(*), "
        "count(*) FILTER (WHERE passed), NULL FROM (SELECT DISTINCT ON (kind, coalesce(psn, "
        "id::text)) * FROM test_record WHERE passed IS NOT NULL ORDER BY kind, "
        "coalesce(psn, id::text), started, id) first GROUP BY 2, 3, 4 ORDER BY 1, 2, 3, 4, 7";
    const std::string viewed =
        "SELECT 'y', day, station, kind, tested, passed, NULL FROM yield_daily "
        "UNION ALL SELECT 'f', day, station, kind, failed, NULL, step FROM failures_by_step "
        "UNION ALL SELECT 'r', day, station, kind, readers, passed_first, NULL "
        "FROM first_pass_daily ORDER BY 1, 2, 3, 4, 7";
    EXPECT_EQ(Sql(viewed), Sql(counted));
    // Each change hits the sums differently: a reader's first test removed, a verdict flipped, the
    // records of PSN 2 moved to other days and another station, and whole days deleted.
    const std::vector<std::string> changes{
        // The first test of reader 1 goes: its second becomes its first.
        "DELETE FROM test_record WHERE id = '" + TestUuid(1) + "'",
        "UPDATE test_record SET passed = true WHERE id = '" + TestUuid(3) + "'",
        "UPDATE test_record SET started = started - interval '2 days', station = 'bench-2' "
        "WHERE psn = '2'",
        "DELETE FROM test_record WHERE started < '2026-03-02'",
    };
    for (const std::string &change : changes) {
        SCOPED_TRACE(change);
        Sql(change);
        EXPECT_EQ(Sql(viewed), Sql(counted));
    }
    Sql("TRUNCATE test_record");
    // Emptying the table has to empty the per-day sums too.
    EXPECT_EQ(Sql(viewed), "");
}

TEST_F(ShipTest, TheFilesOfSeveralStationsInOneShip) {
    Append("a.jsonl", Lines(1, 4, "bench-a"));
    Append("b.jsonl", Lines(5, 6, "bench-b"));
    Append("c.jsonl", Lines(7, 9, "bench-c"));
    const ChildResult r = Ship({"a.jsonl", "b.jsonl", "c.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectRecordsOnce(9);
    EXPECT_EQ(Sql("SELECT station, count(*) FROM test_record GROUP BY 1 ORDER BY 1"),
              "bench-a|4\nbench-b|2\nbench-c|3\n");
}

// --jobs: the files shipped at once on connections of their own, each
// file's line as it is done; a grown file again sends only its new records.
TEST_F(ShipTest, JobsShipSeveralFilesAtOnceEachRecordOnce) {
    // Small batches make each file take many round trips, so the three jobs overlap.
    std::vector<std::string> args{"--batch", "50", "--jobs", "3"};
    for (int f = 0; f < 5; ++f) {
        args.push_back("s" + std::to_string(f) + ".jsonl");
        Append(args.back(), Lines(f * 300 + 1, f * 300 + 300, "bench-" + std::to_string(f)));
    }
    ChildResult r = Records([&] {
        std::vector<std::string> all{"ship", "--db", conninfo_};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }());
    ASSERT_EQ(r.status, 0) << Describe(r);
    // Files finish in any order, so each summary line is searched for rather than the whole output
    // compared.
    for (int f = 0; f < 5; ++f)
        EXPECT_NE(r.out.find("s" + std::to_string(f) +
                             ".jsonl: 300 new, 0 already shipped, 0 bad lines, 0 duplicates\n"),
                  std::string::npos)
            << r.out;
    ExpectRecordsOnce(1500);
    EXPECT_EQ(Sql("SELECT sum(line) FROM shipped_file"), "1500\n");
    // All 1500 PSNs differ, so every record is a reader's first test.
    EXPECT_EQ(Sql("SELECT sum(readers) FROM first_pass_daily"), "1500\n");
    Append("s4.jsonl", Lines(1501, 1600, "bench-4"));
    // s3 has nothing new, and the 100 records appended to s4 ship alone.
    r = Records({"ship", "--db", conninfo_, "--jobs", "2", "s3.jsonl", "s4.jsonl"});
    EXPECT_NE(r.out.find("s4.jsonl: 100 new, 0 already shipped"), std::string::npos) << r.out;
    ExpectRecordsOnce(1600);
}

// Two ships at once, of the same file and of a file that shares records
// with it in another order: each record once, neither ship fails.
TEST_F(ShipTest, ShipsRunningAtOnceStoreEachRecordOnce) {
    Append("a.jsonl", Lines(1, 600));
    std::string reversed;
    // Records 301 to 600, shared with a.jsonl, in reverse order; then 601 to 900, which only
    // b.jsonl holds.
    for (int n = 600; n >= 301; --n)
        reversed += Lines(n, n);
    Append("b.jsonl", reversed + Lines(601, 900));
    std::vector<std::unique_ptr<testsupport::ChildProcess>> ships;
    // Three processes at once, two on the same file, their batches of 50 racing one another over
    // the same ids.
    for (const char *file : {"a.jsonl", "b.jsonl", "a.jsonl"})
        ships.push_back(std::make_unique<testsupport::ChildProcess>(
            RecordsOptions({"ship", "--db", conninfo_, "--batch", "50", file})));
    for (auto &ship : ships) {
        const ChildResult r = ship->Finish();
        EXPECT_EQ(r.status, 0) << Describe(r);
    }
    ExpectRecordsOnce(900);
    // One reader_first row per reader: concurrent inserts of the same record still count it once.
    EXPECT_EQ(Sql("SELECT count(*) FROM reader_first"), "900\n");
}

TEST_F(ShipTest, AReplacedOrCutFileIsShippedFromItsStartWithoutDoubles) {
    Append("f.jsonl", Lines(1, 4));
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    // Replaced by a file with the first two records and two new ones.
    std::filesystem::remove(work_ / "f.jsonl");
    Append("f.jsonl", Lines(1, 2) + Lines(5, 6));
    ChildResult r = Ship({"f.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("f.jsonl: not the file shipped before up to byte"), std::string::npos)
        << r.err;
    // Read again from byte 0: records 1 and 2 are found already stored, and 5 and 6 are new.
    EXPECT_EQ(r.out, "f.jsonl: 2 new, 2 already shipped, 0 bad lines, 0 duplicates\n");
    // Cut in place (same inode, other bytes where the last line was).
    testsupport::WriteFile(work_ / "f.jsonl", Lines(7, 7));
    r = Ship({"f.jsonl"});
    EXPECT_EQ(r.out, "f.jsonl: 1 new, 0 already shipped, 0 bad lines, 0 duplicates\n") << r.err;
    ExpectRecordsOnce(7);
    // Emptied: noted once, and what is written next ships.
    testsupport::WriteFile(work_ / "f.jsonl", "");
    // The first ship after emptying reports the change. The next one finds a matching position and
    // stays quiet.
    r = Ship({"f.jsonl"});
    EXPECT_NE(r.err.find("not the file shipped before"), std::string::npos) << r.err;
    r = Ship({"f.jsonl"});
    EXPECT_EQ(r.err, "");
    Append("f.jsonl", Lines(8, 8));
    r = Ship({"f.jsonl"});
    EXPECT_EQ(r.out, "f.jsonl: 1 new, 0 already shipped, 0 bad lines, 0 duplicates\n") << r.err;
    ExpectRecordsOnce(8);
}

TEST_F(ShipTest, AHalfLastLineIsShippedOnceItIsComplete) {
    const std::string third = Lines(3, 3);
    // Forty bytes of the third record with no newline after them.
    Append("f.jsonl", Lines(1, 2) + third.substr(0, 40));
    ChildResult r = Ship({"f.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("f.jsonl:3: a half line at the end (no newline yet)"), std::string::npos)
        << r.err;
    // A half line is a warning, not a bad line, and it is not shipped.
    EXPECT_EQ(r.out, "f.jsonl: 2 new, 0 already shipped, 0 bad lines, 0 duplicates\n");
    Append("f.jsonl", third.substr(40));
    r = Ship({"f.jsonl"});
    EXPECT_EQ(r.out, "f.jsonl: 1 new, 0 already shipped, 0 bad lines, 0 duplicates\n") << r.err;
    EXPECT_EQ(r.err, "");
    ExpectRecordsOnce(3);
}

TEST_F(ShipTest, BadLinesAreReportedAsFileLineAndTheOthersShipped) {
    // The NUL line is 13 bytes with the NUL at index 11, reported as byte 12 counting from one.
    // The deep and long lines lack every required field, yet their reason is depth or length.
    const struct {
        std::string line;
        const char *reason;
    } bad[] = {
        {"not json", "not JSON"},
        {std::string("{\"format\":1\0}", 13), "a NUL byte at byte 12"},
        {R"({"format":7,"host":"h","start":"2026-01-01T00:00:00Z","summary":"PASS"})",
         "format 7 is not known"},
        {R"({"format":1,"host":"h","start":"yesterday","summary":"PASS"})",
         "\"start\" is not a UTC time"},
        {R"({"format":1,"host":"h","start":"2026-01-01T00:00:00Z","summary":true})",
         "\"summary\" is not"},
        {"{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", "nested deeper"},
        {"{\"x\":\"" + std::string(70000, 'y') + "\"}", "longer than 65536 bytes"},
    };
    std::string text = Lines(1, 1);
    int n = 1;
    for (const auto &b : bad) {
        ++n;
        text += b.line + "\n" + Lines(n, n);
    }
    Append("f.jsonl", text);
    const ChildResult r = Ship({"f.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    int line = 2;
    for (const auto &b : bad) {
        EXPECT_NE(r.err.find("f.jsonl:" + std::to_string(line) + ": " + b.reason),
                  std::string::npos)
            << b.reason << "\n"
            << r.err.substr(0, 2000);
        line += 2;
    }
    EXPECT_EQ(r.out, "f.jsonl: 8 new, 0 already shipped, 7 bad lines, 0 duplicates\n");
    EXPECT_EQ(Count(), "8\n");
}

TEST_F(ShipTest, TwoRecordsWithOneIdKeepTheFirstAndReportTheSecond) {
    TestRecordLine first, second;
    first.id = second.id = TestUuid(1);
    second.passed = false;
    second.failedStep = "Connect Card";
    Append("a.jsonl", RecordJson(first) + "\n" + Lines(2, 2));
    // b.jsonl holds record 3, then the same id with other content, then the first record again
    // byte for byte.
    Append("b.jsonl", Lines(3, 3) + RecordJson(second) + "\n" + RecordJson(first) + "\n");
    const ChildResult r = Ship({"a.jsonl", "b.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("b.jsonl:2: id " + TestUuid(1) +
                         " is in the database with other content: the first is kept"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("b.jsonl:3"), std::string::npos) << r.err;
    // Both lines carrying the shared id count as already shipped, and only the one with other
    // content is also a duplicate.
    EXPECT_EQ(r.out, "a.jsonl: 2 new, 0 already shipped, 0 bad lines, 0 duplicates\n"
                     "b.jsonl: 1 new, 2 already shipped, 0 bad lines, 1 duplicates\n");
    EXPECT_EQ(Sql("SELECT passed FROM test_record WHERE id = '" + TestUuid(1) + "'"), "t\n");
}

// COPY's text format gives a tab, a backslash and a carriage return a
// meaning of their own: in a record (JSON's whitespace, escapes in its
// strings) they arrive as written.
TEST_F(ShipTest, TabsBackslashesAndCarriageReturnsArriveAsWritten) {
    TestRecordLine r;
    r.id = TestUuid(1);
    r.station = "bench\\t\\\\7\\r\\n"; // JSON escapes: tab, backslash, CR, LF
    std::string line = RecordJson(r);
    // A raw tab after the brace and a CR before the newline are JSON whitespace, and both must
    // reach the parser untouched.
    line.insert(1, "\t");
    line += "\r";
    Append("f.jsonl", line + "\n");
    const ChildResult shipped = Ship({"f.jsonl"});
    ASSERT_EQ(shipped.status, 0) << Describe(shipped);
    // The station decodes to tab, backslash, 7, CR and LF, and matches the stored document. psnHex
    // shows that the whole document was parsed.
    EXPECT_EQ(Sql("SELECT station = E'bench\\t\\\\7\\r\\n', doc->>'station' = station, "
                  "doc->>'psnHex' FROM test_record"),
              "t|t|12AB34CD\n");
}

TEST_F(ShipTest, RecordsWithoutIdGetANameUuidAndTheirHostAsStation) {
    TestRecordLine old;
    old.host = "old-host";
    const std::string line = RecordJson(old);
    Append("f.jsonl", line + "\n");
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    // The second ship finds nothing new. The copy under another name hashes to the same id and
    // adds no row.
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    // A copy of the file elsewhere is the same record.
    Append("copy.jsonl", line + "\n");
    ASSERT_EQ(Ship({"copy.jsonl"}).status, 0);
    EXPECT_EQ(Sql("SELECT id, station FROM test_record"),
              NameUuid(kRecordLineNamespace, line) + "|old-host\n");
}

TEST_F(ShipTest, DatabaseDownExitsNonZeroAndMarksNothing) {
    Append("f.jsonl", Lines(1, 2));
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    Append("f.jsonl", Lines(3, 5));
    // Stopped only after one good ship, so there is a stored position that must survive the
    // failure.
    ASSERT_TRUE(server_->Stop());
    ChildResult r = Ship({"f.jsonl"});
    // Restarted at once, so a failing assertion below does not leave the server down for later
    // tests.
    ASSERT_TRUE(server_->Start()) << server_->Error();
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("tavisto-records: cannot reach the database: "), std::string::npos)
        << r.err;
    // The position still covers two lines: nothing was marked for the failed ship.
    EXPECT_EQ(Sql("SELECT line FROM shipped_file"), "2\n");
    r = Ship({"f.jsonl"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "f.jsonl: 3 new, 0 already shipped, 0 bad lines, 0 duplicates\n");
    ExpectRecordsOnce(5);
}

// Killed while shipping, at a different moment each time: after the k-th of
// six files was done, while the next one's batches go on. Started again, the
// ship leaves every record once.
TEST_F(ShipTest, ASigkilledShipStartedAgainLeavesEveryRecordOnce) {
    std::vector<std::string> files;
    for (int f = 0; f < 6; ++f) {
        files.push_back("s" + std::to_string(f) + ".jsonl");
        Append(files.back(), Lines(f * 300 + 1, f * 300 + 300, "bench-" + std::to_string(f)));
    }
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE("killed after file " + std::to_string(k));
        testsupport::ChildOptions options =
            RecordsOptions({"ship", "--db", conninfo_, "--batch", "7"});
        options.argv.insert(options.argv.end(), files.begin(), files.end());
        testsupport::ChildProcess ship(options);
        ASSERT_TRUE(ship.Started());
        // For k=0 the kill comes right after start; otherwise it comes once file k-1's summary
        // line is out.
        if (k > 0) {
            ASSERT_TRUE(ship.ReadUntil(files[k - 1] + ":")) << ship.Out() << ship.Err();
        }
        ship.Signal(SIGKILL);
        ship.Finish();
        const ChildResult again = Ship(files);
        ASSERT_EQ(again.status, 0) << Describe(again);
        ExpectRecordsOnce(1800);
        EXPECT_EQ(Sql("SELECT sum(line) FROM shipped_file"), "1800\n");
        // Cleared so that the next round ships all six files anew.
        Sql("TRUNCATE test_record, shipped_file");
    }
}

TEST_F(ShipTest, StatusCountsTheLinesThatWait) {
    Append("f.jsonl", Lines(1, 3));
    ASSERT_EQ(Ship({"f.jsonl"}).status, 0);
    Append("f.jsonl", Lines(4, 5) + "half");
    ChildResult r = Records({"status", "--db", conninfo_, "f.jsonl"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    // Two complete lines are waiting, and the half line is not counted.
    EXPECT_EQ(r.out, "f.jsonl: 2 waiting\n");
    ASSERT_TRUE(server_->Stop());
    r = Records({"status", "--db", conninfo_, "f.jsonl"});
    ASSERT_TRUE(server_->Start());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the database"), std::string::npos) << r.err;
}

TEST_F(ShipTest, WrongArgumentsExitWithTwo) {
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{}, "Usage:"},
        {{"send"}, "unknown command 'send'"},
        {{"ship", "--since", "2026-01-01"}, "--since, --station and -o are options of report"},
        {{"report", "f.jsonl"}, "report needs -o PAGE.html"},
        {{"report", "--since", "2026-02-30", "-o", "p.html"}, "is not a date"},
        {{"ship", "--batch", "0"}, "--batch 0 is not a number"},
        {{"ship", "--jobs", "0"}, "--jobs 0 is not a number"},
        {{"report", "--jobs", "2", "-o", "p.html"}, "--batch and --jobs are options of ship"},
        {{"ship", "--db"}, "--db needs a value"},
        {{"ship", "--nope"}, "unknown option --nope"},
    };
    for (const auto &c : cases) {
        const ChildResult r = Records(c.args);
        // Wrong arguments exit with 2; an unreachable database or an unreadable file exits with 1.
        EXPECT_EQ(r.status, 2) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A regular file whose bytes cannot be read (the kernel answers EIO at
// offset 0) must not give a page of what was read before the error.
TEST_F(ShipTest, ReportOfAFileThatCannotBeReadFailsAndWritesNoPage) {
    // /proc/self is the program's own process here, since it is the program that opens the path.
    const ChildResult r = Records({"report", "/proc/self/mem", "-o", "p.html"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("/proc/self/mem: "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work_ / "p.html"));
}

// Nor a count of the lines waiting up to the error.
TEST_F(ShipTest, StatusOfAFileThatCannotBeReadFails) {
    const ChildResult r = Records({"status", "--db", conninfo_, "/proc/self/mem"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("/proc/self/mem: "), std::string::npos) << r.err;
}

} // namespace
