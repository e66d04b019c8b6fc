/*
 * Builds the record lines the tests write, and runs each test against a fresh database on one
 * PostgreSQL server shared by the suite. SetUpTestSuite starts nothing when the PostgreSQL
 * binaries are absent, and SetUp then skips every test. Otherwise SetUp restarts a stopped server
 * and creates a new database. Ship hands that database's conninfo to the program, which runs as a
 * child process in the test's work directory.
 */
#include "tests/records/RecordsFixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

std::unique_ptr<testsupport::PostgresServer> RecordsTest::server_;

namespace {

// Empty text becomes JSON null. Other text is quoted without escaping, so it lands in the line
// byte for byte.
std::string Quoted(const std::string &text) {
    return text.empty() ? "null" : "\"" + text + "\"";
}

std::string Step(const char *name, const char *outcome) {
    return std::string("{\"name\":\"") + name +
           "\",\"ticked\":true,\"enabled\":true,\"outcome\":\"" + outcome + "\",\"durationMs\":12}";
}

} // namespace

// The number fills the last group as 12 lower-case hex digits, so ids sort as their numbers do:
// TestUuid(255) ends in 0000000000ff.
std::string TestUuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return text;
}

std::string RecordJson(const TestRecordLine &r) {
    std::string json = "{\"format\":1";
    // A record without an id gets no station field either, as in lines written before ids, so the
    // reader falls back to its host.
    if (!r.id.empty())
        json += ",\"id\":\"" + r.id + "\",\"station\":\"" + r.station + "\"";
    json += ",\"start\":\"" + r.start + "\",\"end\":\"" + r.start + "\",\"host\":\"" + r.host +
            "\",\"program\":\"Tavisto\",\"version\":\"1.9.4.0\",\"kind\":" + Quoted(r.kind) +
            ",\"psnHex\":" + Quoted(r.psn) + ",\"steps\":[";
    // An empty passed compares unequal to false. A run that tested nothing therefore has every
    // step PASS, and only its summary is null.
    const bool failed = r.passed == false;
    json += Step("FW Version", "PASS") + "," +
            Step("Connect Card", failed && r.failedStep == "Connect Card" ? "FAIL" : "PASS") + "," +
            Step("Get UID", failed && r.failedStep == "Get UID" ? "FAIL" : "PASS") + "," +
            Step("Summary", failed ? "FAIL" : "PASS");
    json += "],\"summary\":" +
            std::string(!r.passed   ? "null"
                        : *r.passed ? "\"PASS\""
                                    : "\"FAIL\"") +
            ",\"reason\":" + Quoted(r.reason) + "}";
    return json;
}

void RecordsTest::SetUpTestSuite() {
    if (testsupport::PostgresServer::BinDir().empty())
        return;
    server_ = std::make_unique<testsupport::PostgresServer>();
}

void RecordsTest::TearDownTestSuite() {
    server_.reset();
}

void RecordsTest::SetUp() {
    // No PostgreSQL binaries: server_ was never made, so every test of the suite skips here.
    if (!server_)
        GTEST_SKIP() << "PostgreSQL is not installed (apt-get install postgresql)";
    if (!server_->Running()) {
        ASSERT_TRUE(server_->Start()) << server_->Error();
    }
    // Counted across the whole process, which gives databases t1, t2 and so on, one per test.
    static int count = 0;
    // Piece by piece: "t" + a number trips GCC 12's -Wrestrict at -O2.
    database_ = std::to_string(++count);
    database_.insert(0, 1, 't');
    conninfo_ = server_->NewDatabase(database_);
}

testsupport::ChildOptions RecordsTest::RecordsOptions(const std::vector<std::string> &args) const {
    testsupport::ChildOptions options;
    options.argv = {std::string(std::getenv("KIT_BUILD_DIR")) + "/records/tavisto-records"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Relative file names in the arguments resolve inside this test's own temporary directory.
    options.workDir = work_.Path();
    // Without these variables, libpq takes the connection only from --db and not from the
    // machine's environment.
    options.unset = {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGSERVICE"};
    return options;
}

testsupport::ChildResult RecordsTest::Records(const std::vector<std::string> &args) {
    return testsupport::RunChild(RecordsOptions(args));
}

testsupport::ChildResult RecordsTest::Ship(const std::vector<std::string> &files,
                                           const std::vector<std::string> &more) {
    std::vector<std::string> args{"ship", "--db", conninfo_};
    args.insert(args.end(), more.begin(), more.end());
    // Options come before the files, so a test's extra options never read as file names.
    args.insert(args.end(), files.begin(), files.end());
    return Records(args);
}

std::string RecordsTest::Sql(const std::string &sql) const {
    return server_->Psql(database_, sql);
}

void RecordsTest::Append(const std::string &file, const std::string &bytes) const {
    // Appends and creates the file if needed. No newline is added, which lets tests write half
    // lines.
    std::ofstream out(work_ / file, std::ios::binary | std::ios::app);
    out << bytes;
}
