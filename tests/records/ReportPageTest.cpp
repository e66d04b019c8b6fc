/*
 * Writes a known set of records and has the program render its report page, once from the file and
 * once from the database. Each page is loaded in headless Chromium, and its tables and chart are
 * compared with counts the test kept while writing. WriteRecords appends the lines and fills an
 * Expected through Note. Dom returns the DOM the browser built, and TableRows cuts it into cells
 * with regular expressions. Every test skips when Chromium is missing, and the database server is
 * then never started.
 */
#include "tests/records/RecordsFixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
using testsupport::ChildResult;

const char *const kChromium = "/usr/bin/chromium";

// The cells of each row of the table with this id, as the browser has it.
std::vector<std::vector<std::string>> TableRows(const std::string &dom, const std::string &id) {
    std::vector<std::vector<std::string>> rows;
    const std::size_t start = dom.find("<table id=\"" + id + "\">");
    // The end is searched from the table's start, so it is this table's own </table>. A missing
    // table gives no rows.
    const std::size_t end = dom.find("</table>", start);
    if (start == std::string::npos || end == std::string::npos)
        return rows;
    const std::string table = dom.substr(start, end - start);
    static const std::regex row("<tr>(.*?)</tr>");
    // Only td cells are taken, so a header row of th cells yields none and is dropped.
    static const std::regex cell("<td[^>]*>(.*?)</td>");
    for (std::sregex_iterator r(table.begin(), table.end(), row), none; r != none; ++r) {
        const std::string text = (*r)[1];
        std::vector<std::string> cells;
        for (std::sregex_iterator c(text.begin(), text.end(), cell); c != none; ++c)
            cells.push_back((*c)[1]);
        if (!cells.empty())
            rows.push_back(cells);
    }
    return rows;
}

// What the test wrote, counted as it wrote it.
struct Expected {
    std::map<std::pair<std::string, std::string>, std::pair<int, int>> firstPass; // readers, first
    std::map<std::string, std::pair<int, int>> stations;                          // tested, passed
    std::map<std::string, int> steps;
    // records counts every line written. tested leaves out the run that tested nothing, and passed
    // counts retests too.
    int records = 0, tested = 0, passed = 0;
    // Kept while writing, so the check does not depend on how the page orders its latest rows.
    std::string newestFailingPsn;
};

class ReportPageTest : public RecordsTest {
  protected:
    // Without the browser every test skips: no server to start for them.
    static void SetUpTestSuite() {
        if (fs::exists(kChromium))
            RecordsTest::SetUpTestSuite();
    }

    void SetUp() override {
        if (!fs::exists(kChromium))
            GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
        RecordsTest::SetUp();
    }

    // Three days, two kinds, three stations. Per day and kind, 3 + day
    // readers; every third one fails its first test (Connect Card or Get
    // UID by turns) and passes a retest an hour later.
    Expected WriteRecords() {
        Expected e;
        int n = 0;
        const char *kinds[] = {"nfc-usb", "legic-serial"};
        std::string newestFail;
        for (int day = 1; day <= 3; ++day) {
            for (const char *kind : kinds) {
                const std::string date = "2026-03-0" + std::to_string(day);
                for (int reader = 0; reader < 3 + day; ++reader) {
                    TestRecordLine r;
                    r.id = TestUuid(++n);
                    // n also counts retests, so stations rotate over every line written rather
                    // than per reader.
                    r.station = "bench-" + std::to_string(n % 3 + 1);
                    r.kind = kind;
                    // The kind's first letter followed by day*100+reader: reader 3 of nfc-usb on
                    // day 2 gives n203, one PSN per reader.
                    r.psn = std::string(kind).substr(0, 1) + std::to_string(day * 100 + reader);
                    r.start = date + "T08:" + (reader < 10 ? "0" : "") + std::to_string(reader) +
                              ":00.000Z";
                    // With 3+day readers numbered from zero, readers 0 and 3 fail. Per kind, that
                    // gives first-pass yields of 2 of 4, 3 of 5 and 4 of 6.
                    const bool fails = reader % 3 == 0;
                    r.passed = !fails;
                    if (fails) {
                        // Reader 0 fails Connect Card and reader 3 fails Get UID, so each step
                        // fails once per day and kind: six of each.
                        r.failedStep = reader % 2 ? "Get UID" : "Connect Card";
                        r.reason = "reason of " + r.psn;
                        ++e.steps[r.failedStep];
                        // Starts compare as text. On a tie the later line wins, so the newest
                        // failure is legic-serial's reader 3 on day 3, PSN l303.
                        newestFail = r.start > newestFail ? r.start : newestFail;
                        if (r.start == newestFail)
                            e.newestFailingPsn = r.psn;
                    }
                    auto &fp = e.firstPass[{date, kind}];
                    ++fp.first;
                    fp.second += fails ? 0 : 1;
                    Note(r, e);
                    // The retest passes under a new id with the same PSN, an hour later. It adds
                    // to tested, passed and its station, but leaves the first-pass counts alone.
                    if (fails) {
                        TestRecordLine retest = r;
                        retest.id = TestUuid(++n);
                        retest.passed = true;
                        retest.failedStep.clear();
                        retest.reason.clear();
                        retest.start = date + "T09:00:00.000Z";
                        Note(retest, e);
                    }
                }
            }
        }
        // A run that tested nothing counts as a record only.
        TestRecordLine none;
        none.id = TestUuid(++n);
        none.station = "bench-1";
        // Empty kind and PSN and no verdict put null kind, psnHex and summary in the line.
        none.kind.clear();
        none.psn.clear();
        none.passed.reset();
        none.reason = "the reader scan detected no reader";
        Append("bench.jsonl", RecordJson(none) + "\n");
        ++e.records;
        return e;
    }

    void Note(const TestRecordLine &r, Expected &e) {
        Append("bench.jsonl", RecordJson(r) + "\n");
        ++e.records;
        ++e.tested;
        auto &s = e.stations[r.station];
        ++s.first;
        if (*r.passed) {
            ++e.passed;
            ++s.second;
        }
    }

    // The page as headless Chromium has it after loading it.
    std::string Dom(const fs::path &page, const std::string &screenshot = {}) {
        // A fresh profile for each run, so no browser state carries from one load to the next.
        testsupport::TempDir profile("kit-chromium");
        testsupport::ChildOptions options;
        options.argv = {kChromium,
                        "--headless",
                        "--no-sandbox",
                        "--disable-gpu",
                        "--disable-quic",
                        "--no-first-run",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--user-data-dir=" + profile.Path().string()};
        // Either the DOM printed to stdout, or a PNG of a 1000 by 1500 window written to the given
        // path.
        if (screenshot.empty()) {
            options.argv.push_back("--dump-dom");
        } else {
            options.argv.push_back("--screenshot=" + screenshot);
            options.argv.push_back("--window-size=1000,1500");
            options.argv.push_back("--hide-scrollbars");
        }
        options.argv.push_back("file://" + page.string());
        options.limit = std::chrono::seconds(120);
        const ChildResult r = testsupport::RunChild(options);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    void ExpectPage(const std::string &dom, const Expected &e) {
        // The page states the record count in a data-v attribute: 43 here, that is 42 tested lines
        // plus the run that tested nothing.
        EXPECT_NE(dom.find("<b data-v=\"" + std::to_string(e.records) + "\">"), std::string::npos);
        const auto firstPass = TableRows(dom, "first-pass");
        ASSERT_EQ(firstPass.size(), e.firstPass.size()) << dom.substr(0, 3000);
        std::size_t i = 0;
        // The page orders kinds by name within a day, as the map does.
        for (const auto &[key, counts] : e.firstPass) {
            SCOPED_TRACE(key.first + " " + key.second);
            ASSERT_GE(firstPass[i].size(), 4u);
            EXPECT_EQ(firstPass[i][0], key.first);
            EXPECT_EQ(firstPass[i][1], key.second);
            EXPECT_EQ(firstPass[i][2], std::to_string(counts.first));
            EXPECT_EQ(firstPass[i][3], std::to_string(counts.second));
            ++i;
        }
        const auto stations = TableRows(dom, "stations");
        ASSERT_EQ(stations.size(), e.stations.size());
        i = 0;
        for (const auto &[name, counts] : e.stations) {
            EXPECT_EQ(stations[i][0], name);
            EXPECT_EQ(stations[i][1], std::to_string(counts.first));
            EXPECT_EQ(stations[i][2], std::to_string(counts.second));
            ++i;
        }
        // bench-1 sorts first among the stations, and its fifth cell must count that one run
        // without a verdict.
        EXPECT_EQ(stations[0][4], "1") << "bench-1's run that tested nothing";
        const auto steps = TableRows(dom, "steps");
        ASSERT_EQ(steps.size(), e.steps.size());
        // Rows are looked up by step name, so the page may order steps freely. An unexpected name
        // throws from at().
        for (const auto &row : steps)
            EXPECT_EQ(row[1], std::to_string(e.steps.at(row[0]))) << row[0];
        const auto latest = TableRows(dom, "latest");
        ASSERT_FALSE(latest.empty());
        // Row 0 of latest must be the newest failure, with its PSN in cell 3 and its reason in
        // cell 5.
        EXPECT_EQ(latest[0][3], e.newestFailingPsn);
        EXPECT_EQ(latest[0][5], "reason of " + e.newestFailingPsn);
        // The chart: one bar per day and kind, each as tall as its yield.
        static const std::regex bar("<rect class=\"bar\"[^>]*data-readers=\"(\\d+)\" "
                                    "data-passed-first=\"(\\d+)\"[^>]* height=\"(\\d+)\"");
        std::size_t bars = 0;
        for (std::sregex_iterator b(dom.begin(), dom.end(), bar), none; b != none; ++b) {
            ++bars;
            const int readers = std::stoi((*b)[1]), passed = std::stoi((*b)[2]);
            // The bar is 200 times the yield, rounded to nearest. 2 of 4 gives (400+2)/4 = 100; 4
            // of 6 gives (800+3)/6 = 133.
            EXPECT_EQ(std::stoi((*b)[3]), (200 * passed + readers / 2) / readers);
        }
        EXPECT_EQ(bars, e.firstPass.size());
    }
};

TEST_F(ReportPageTest, ThePageOfFilesAndOfTheDatabaseShowsTheRecordsWritten) {
    const Expected e = WriteRecords();
    // From the file alone, with no database. The same expectations then hold for the page built
    // from the database after shipping.
    ChildResult r = Records({"report", "bench.jsonl", "-o", "files.html"});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        SCOPED_TRACE("from the file");
        ExpectPage(Dom(work_ / "files.html"), e);
    }
    ASSERT_EQ(Ship({"bench.jsonl"}).status, 0);
    r = Records({"report", "--db", conninfo_, "-o", "db.html"});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        SCOPED_TRACE("from the database");
        ExpectPage(Dom(work_ / "db.html"), e);
    }
    // The picture of the README.
    const fs::path picture = fs::path(std::getenv("KIT_BUILD_DIR")) / "records-report.png";
    Dom(work_ / "db.html", picture.string());
    // The first four bytes of the PNG signature.
    EXPECT_EQ(testsupport::ReadFile(picture).substr(0, 4), "\x89PNG");
}

TEST_F(ReportPageTest, SinceAndStationNarrowThePage) {
    WriteRecords();
    ASSERT_EQ(Ship({"bench.jsonl"}).status, 0);
    // Both sources must narrow alike: only the last day's records at bench-2 remain.
    for (const std::vector<std::string> &source :
         {std::vector<std::string>{"bench.jsonl"}, std::vector<std::string>{"--db", conninfo_}}) {
        std::vector<std::string> args{"report",  "--since", "2026-03-03", "--station",
                                      "bench-2", "-o",      "p.html"};
        args.insert(args.end(), source.begin(), source.end());
        const ChildResult r = Records(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string dom = Dom(work_ / "p.html");
        const auto stations = TableRows(dom, "stations");
        ASSERT_EQ(stations.size(), 1u) << source[0];
        EXPECT_EQ(stations[0][0], "bench-2");
        for (const auto &row : TableRows(dom, "first-pass"))
            EXPECT_EQ(row[0], "2026-03-03") << source[0];
    }
}

} // namespace
