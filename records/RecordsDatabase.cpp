/*
 * Keeps the records and each file's shipped position in PostgreSQL through libpq, and reads the
 * yield numbers back from its views. Every statement is a constant at the top: Exec runs those
 * without parameters, Query runs those with text parameters and returns every value as a string,
 * and Copy streams records with COPY. A ship calls Connect and Migrate once, then for each batch
 * BeginFile, StoreRecords, SavePosition and Commit, or Rollback on failure. Connect creates a
 * per-session temporary staging table whose rows go at each commit; StoreRecords falls back to it
 * when the direct COPY meets ids already stored.
 */
#include "records/RecordsDatabase.h"

#include "records/Migrations.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

namespace {

// Deleter for Result, so each PGresult is cleared with PQclear on every return path, including the
// early ones.
struct ResultFree {
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// All statements of the program, in one place.
constexpr char kSchemaTable[] = "CREATE TABLE IF NOT EXISTS records_schema ("
                                "version integer PRIMARY KEY, name text NOT NULL, "
                                "applied timestamptz NOT NULL DEFAULT now())";
// One number for the lock of the schema and one space of numbers for files.
constexpr char kLockSchema[] = "SELECT pg_advisory_xact_lock(7405611, 0)";
// The aggregate always yields one row, and coalesce makes an empty table read as version 0, so a
// fresh database takes every migration above 0.
constexpr char kSchemaVersion[] = "SELECT coalesce(max(version), 0) FROM records_schema";
constexpr char kNoteMigration[] = "INSERT INTO records_schema (version, name) VALUES ($1, $2)";
// The lock is transaction-scoped, so COMMIT or ROLLBACK frees it; sources whose hashtext values
// are equal share one lock.
constexpr char kLockFile[] = "SELECT pg_advisory_xact_lock(7405612, hashtext($1))";
// The column order is the one ReadPosition reads by index, 0 to 5.
constexpr char kReadPosition[] =
    "SELECT device, inode, position, line, last_line_start, last_line_sha1 "
    "FROM shipped_file WHERE source = $1";
// Keyed on source; the update reuses the insert's parameters, so one call serves a first ship and
// every later one.
constexpr char kSavePosition[] =
    "INSERT INTO shipped_file (source, device, inode, position, line, last_line_start, "
    "last_line_sha1) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (source) DO UPDATE SET device = $2, inode = $3, position = $4, line = $5, "
    "last_line_start = $6, last_line_sha1 = $7, updated = now()";
// Created once per session by Connect, with no IF NOT EXISTS, so a second create on the same
// session would fail; ON COMMIT DELETE ROWS empties it at each commit.
constexpr char kMakeStaging[] =
    "CREATE TEMP TABLE record_batch (line bigint, id uuid, station text, kind text, "
    "started timestamptz, passed boolean, psn text, doc jsonb) ON COMMIT DELETE ROWS";
// line comes first here, matching Copy with withLine true.
constexpr char kCopyStaging[] =
    "COPY record_batch (line, id, station, kind, started, passed, psn, doc) FROM STDIN";
// Records new to the database go straight in (triggers keep reader_first
// and the day sums), under a savepoint: when an id is there after all, the
// batch takes the staged way.
constexpr char kFreshSavepoint[] = "SAVEPOINT fresh_records";
// Releasing keeps the copied rows in the batch's transaction.
constexpr char kFreshRelease[] = "RELEASE SAVEPOINT fresh_records";
// Discards the failed COPY alone and leaves the outer transaction usable for the staged way.
constexpr char kFreshUndo[] = "ROLLBACK TO SAVEPOINT fresh_records";
// No line column: Copy is called with withLine false for this statement.
constexpr char kCopyFresh[] =
    "COPY test_record (id, station, kind, started, passed, psn, doc) FROM STDIN";
// Compared with the SQLSTATE that Copy reports; only this failure falls back to staging, and any
// other fails the batch.
constexpr char kUniqueViolation[] = "23505";
// Of two lines with one id the first is kept; in the order of the ids, so
// that ships of files that share records, running at once, take their locks
// in one order and never deadlock.
constexpr char kInsertStaged[] =
    "INSERT INTO test_record (id, station, kind, started, passed, psn, doc) "
    "SELECT id, station, kind, started, passed, psn, doc FROM record_batch ORDER BY id, line "
    "ON CONFLICT (id) DO NOTHING";
// Lines whose id is stored with a different doc; a line that repeats a stored record exactly is no
// duplicate. Within one batch, the later of two lines with one id shows up here when its doc
// differs from the kept first.
constexpr char kDuplicates[] = "SELECT b.line, b.id FROM record_batch b "
                               "JOIN test_record t ON t.id = b.id WHERE t.doc <> b.doc "
                               "ORDER BY b.line";

// The page's numbers; $1 a UTC date or '' (from that day on), $2 a station
// or '' (every station).
// The first-pass view sorts every tested record by reader: in memory, not
// in files on disk, for this session only.
constexpr char kReportMemory[] = "SET work_mem = '256MB'";
// The records, tested and passed from the day sums, not from every record.
constexpr char kYieldTotals[] = R"(
SELECT coalesce(sum(records), 0), coalesce(sum(tested), 0), coalesce(sum(passed), 0)
FROM yield_day
WHERE day >= coalesce(nullif($1, '')::date, '-infinity'::date)
  AND (nullif($2, '') IS NULL OR station = $2))";
// In each yield query, nullif turns '' into NULL, so an empty $1 becomes '-infinity' and an empty
// $2 lets every station through.
constexpr char kYieldFirstPass[] = R"(
SELECT day::text, coalesce(kind, ''), sum(readers), sum(passed_first) FROM first_pass_daily
WHERE day >= coalesce(nullif($1, '')::date, '-infinity'::date)
  AND (nullif($2, '') IS NULL OR station = $2)
GROUP BY 1, 2 ORDER BY 1, 2)";
// untested is filled in afterwards by ReadYield from kUntestedByStation.
constexpr char kYieldStations[] = R"(
SELECT station, sum(tested), sum(passed) FROM yield_daily
WHERE day >= coalesce(nullif($1, '')::date, '-infinity'::date)
  AND (nullif($2, '') IS NULL OR station = $2)
GROUP BY 1 ORDER BY 1)";
// Not ordered: ReadYield matches these rows to the stations by name.
constexpr char kUntestedByStation[] = R"(
SELECT station, sum(records - tested) FROM yield_day
WHERE day >= coalesce(nullif($1, '')::date, '-infinity'::date)
  AND (nullif($2, '') IS NULL OR station = $2)
GROUP BY 1)";
// Most failures first; equal counts fall back to the step name so the order holds from run to run.
constexpr char kYieldSteps[] = R"(
SELECT step, sum(failed) FROM failures_by_step
WHERE day >= coalesce(nullif($1, '')::date, '-infinity'::date)
  AND (nullif($2, '') IS NULL OR station = $2)
GROUP BY 1 ORDER BY 2 DESC, 1)";
// The 20 newest failures; id orders equal start times. The since date is taken as midnight UTC,
// and times are printed as UTC with milliseconds.
constexpr char kYieldLatest[] = R"(
SELECT to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'), station,
       coalesce(kind, ''), coalesce(psn, ''), coalesce(step, ''), coalesce(reason, '')
FROM failed_test
WHERE started >= coalesce(nullif($1, '')::date, '-infinity'::date)::timestamp AT TIME ZONE 'UTC'
  AND (nullif($2, '') IS NULL OR station = $2)
ORDER BY started DESC, id DESC LIMIT 20)";

// libpq's messages end in a newline; trailing newlines and spaces go, and a null message gives "".
std::string Trimmed(const char *message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// COPY's text format: backslash, tab, newline and carriage return escaped;
// the runs between them appended whole.
void AppendCopyField(std::string &out, std::string_view value) {
    // run is where the stretch not yet appended starts. For a, tab, b: "a" is appended, then the
    // escape, run becomes 2, and the tail "b" follows at the end.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char *escaped = nullptr;
        switch (value[i]) {
        case '\\':
            escaped = "\\\\";
            break;
        case '\t':
            escaped = "\\t";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        default:
            // Any other byte stays in the current run.
            continue;
        }
        out.append(value.substr(run, i - run));
        out += escaped;
        run = i + 1;
    }
    // The part after the last escaped byte, or the whole value when none was escaped.
    out.append(value.substr(run));
}

// An empty value is written as \N, SQL NULL, so an empty kind or psn is stored as NULL, never ''.
void AppendCopyNullable(std::string &out, const std::string &value) {
    if (value.empty())
        out += "\\N";
    else
        AppendCopyField(out, value);
}

} // namespace

// PQconnectdb gives a connection object even when connecting fails, so a failed Connect's object
// is finished here too.
RecordsDatabase::~RecordsDatabase() {
    if (connection_)
        PQfinish(connection_);
}

bool RecordsDatabase::Connect(const std::string &conninfo, std::string *why) {
    connection_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    // The records are UTF-8 JSON whatever the server's default.
    if (PQsetClientEncoding(connection_, "UTF8") != 0) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    // The staging table of the batches lives as long as the session.
    return Exec("SET client_min_messages = warning", why) && Exec(kMakeStaging, why);
}

// PGRES_TUPLES_OK counts as success because the advisory locks run through here are SELECTs that
// return a row.
bool RecordsDatabase::Exec(const char *sql, std::string *why) {
    Result result(PQexec(connection_, sql));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    *why = Trimmed(PQerrorMessage(connection_));
    return false;
}

// The parameter types are left to the server to infer, and results come back as text; PQgetvalue
// gives "" for NULL. rows may be null when only success matters.
bool RecordsDatabase::Query(const char *sql, const std::vector<std::string> &params,
                            std::vector<std::vector<std::string>> *rows, std::string *why) {
    std::vector<const char *> values;
    for (const std::string &p : params)
        values.push_back(p.c_str());
    Result result(PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    if (rows) {
        rows->clear();
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(result.get()); ++c)
                row.emplace_back(PQgetvalue(result.get(), r, c));
            rows->push_back(std::move(row));
        }
    }
    return true;
}

// -1 on failure, which Migrate treats as failing.
int RecordsDatabase::SchemaVersion(std::string *why) {
    std::vector<std::vector<std::string>> rows;
    if (!Query(kSchemaVersion, {}, &rows, why))
        return -1;
    return std::atoi(rows.at(0).at(0).c_str());
}

// Each migration takes its own transaction: lock, create the table if needed, read the version,
// apply only if newer. With the database at 3 and migrations 1 to 5, the first three transactions
// just commit, and 4 and 5 run and are noted. A concurrent ship waits on the lock, then reads the
// new version and skips.
bool RecordsDatabase::Migrate(std::string *why) {
    for (const Migration &migration : Migrations()) {
        if (!Exec("BEGIN", why))
            return false;
        // Locking before CREATE TABLE keeps two first ships from racing to create records_schema.
        bool done = Exec(kLockSchema, why) && Exec(kSchemaTable, why);
        const int version = done ? SchemaVersion(why) : -1;
        if (version < 0) {
            Rollback();
            return false;
        }
        if (version < migration.version)
            done = Exec(migration.sql, why) &&
                   Query(kNoteMigration, {std::to_string(migration.version), migration.name},
                         nullptr, why);
        if (!done) {
            *why = std::string(migration.name) + ": " + *why;
            Rollback();
            return false;
        }
        if (!Commit(why))
            return false;
    }
    return true;
}

bool RecordsDatabase::ReadPosition(const std::string &source, std::optional<FilePosition> *position,
                                   std::string *why) {
    std::vector<std::vector<std::string>> rows;
    if (!Query(kReadPosition, {source}, &rows, why))
        return false;
    // Cleared only once the query succeeded, so a failure leaves *position as it was.
    position->reset();
    if (rows.empty())
        return true;
    const std::vector<std::string> &row = rows[0];
    FilePosition p;
    p.device = std::atoll(row[0].c_str());
    p.inode = std::atoll(row[1].c_str());
    p.position = std::atoll(row[2].c_str());
    p.line = std::atoll(row[3].c_str());
    p.lastLineStart = std::atoll(row[4].c_str());
    p.lastLineSha1 = row[5];
    *position = p;
    return true;
}

// The lock is taken before the position is read, so a second ship of the same source waits here
// and then sees the position the first one committed. Any failure rolls back, so the connection
// never stays in a failed transaction.
bool RecordsDatabase::BeginFile(const std::string &source, std::optional<FilePosition> *position,
                                std::string *why) {
    if (!Exec("BEGIN", why))
        return false;
    if (Query(kLockFile, {source}, nullptr, why) && ReadPosition(source, position, why))
        return true;
    Rollback();
    return false;
}

bool RecordsDatabase::Copy(const char *statement, const std::vector<StagedRecord> &records,
                           const std::vector<std::size_t> &order, bool withLine,
                           std::string *sqlState, std::string *why) {
    // The statement must put the server into COPY IN; any other status means it failed before data
    // was sent.
    Result start(PQexec(connection_, statement));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    // The whole batch becomes one buffer of tab-separated lines sent in one PQputCopyData: [line],
    // id, station, kind, start, passed, psn, doc. id and start go unescaped.
    std::string rows;
    for (const std::size_t index : order) {
        const StagedRecord &staged = records[index];
        const ShipRecord &r = staged.record;
        if (withLine)
            rows += std::to_string(staged.line) + '\t';
        rows += r.id + '\t';
        AppendCopyField(rows, r.station);
        rows += '\t';
        AppendCopyNullable(rows, r.kind);
        rows += '\t' + r.start + '\t';
        // Empty optional gives NULL, true gives t, false gives f.
        rows += !r.passed ? "\\N" : *r.passed ? "t" : "f";
        rows += '\t';
        AppendCopyNullable(rows, r.psnHex);
        rows += '\t';
        AppendCopyField(rows, staged.doc);
        rows += '\n';
    }
    if (PQputCopyData(connection_, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(connection_, nullptr) != 1) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    bool ok = true;
    // Bad rows are only reported after PQputCopyEnd, as a result here; every result is read until
    // null, as the connection takes no new command before that.
    while (PGresult *raw = PQgetResult(connection_)) {
        Result end(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
            *why = Trimmed(PQerrorMessage(connection_));
            const char *state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
            *sqlState = state ? state : "";
            ok = false;
        }
    }
    return ok;
}

bool RecordsDatabase::StoreRecords(const std::vector<StagedRecord> &records, std::int64_t *added,
                                   std::vector<DuplicateRecord> *duplicates, std::string *why) {
    *added = 0;
    duplicates->clear();
    if (records.empty())
        return true;
    // In the order of the ids, so that ships of files that share records,
    // running at once, take their locks in one order and never deadlock.
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return records[a].record.id < records[b].record.id;
    });
    const bool repeats =
        std::adjacent_find(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return records[a].record.id == records[b].record.id;
        }) != order.end();
    std::string sqlState;
    if (!repeats) {
        if (!Exec(kFreshSavepoint, why))
            return false;
        if (Copy(kCopyFresh, records, order, false, &sqlState, why)) {
            *added = static_cast<std::int64_t>(records.size());
            return Exec(kFreshRelease, why);
        }
        // Any failure but a unique violation fails the batch, which the caller rolls back.
        if (sqlState != kUniqueViolation || !Exec(kFreshUndo, why))
            return false;
    }
    if (!Copy(kCopyStaging, records, order, true, &sqlState, why))
        return false;
    Result inserted(PQexec(connection_, kInsertStaged));
    if (PQresultStatus(inserted.get()) != PGRES_COMMAND_OK) {
        *why = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    *added = std::atoll(PQcmdTuples(inserted.get()));
    // Only ids that were there already can come with other content.
    if (*added == static_cast<std::int64_t>(records.size()))
        return true;
    std::vector<std::vector<std::string>> rows;
    if (!Query(kDuplicates, {}, &rows, why))
        return false;
    for (const auto &row : rows)
        duplicates->push_back({std::atoll(row[0].c_str()), row[1]});
    return true;
}

// Runs in the batch's transaction, so the position and the records commit or roll back together.
bool RecordsDatabase::SavePosition(const std::string &source, const FilePosition &p,
                                   std::string *why) {
    return Query(kSavePosition,
                 {source, std::to_string(p.device), std::to_string(p.inode),
                  std::to_string(p.position), std::to_string(p.line),
                  std::to_string(p.lastLineStart), p.lastLineSha1},
                 nullptr, why);
}

bool RecordsDatabase::Commit(std::string *why) {
    return Exec("COMMIT", why);
}

// The error is dropped so that *why keeps the first failure's reason, given before Rollback is
// called.
void RecordsDatabase::Rollback() {
    std::string ignored;
    Exec("ROLLBACK", &ignored);
}

// Runs outside any explicit transaction, so SET work_mem lasts for the rest of the session. Query
// clears rows each time, so one vector serves all six queries, and a failure leaves the numbers
// filled so far.
bool RecordsDatabase::ReadYield(const YieldFilter &filter, YieldNumbers *numbers,
                                std::string *why) {
    const std::vector<std::string> params{filter.since, filter.station};
    std::vector<std::vector<std::string>> rows;
    *numbers = YieldNumbers{};
    if (!Exec(kReportMemory, why))
        return false;
    if (!Query(kYieldTotals, params, &rows, why))
        return false;
    // The totals query always returns one row, so row 0 is there.
    numbers->records = std::atoll(rows[0][0].c_str());
    numbers->tested = std::atoll(rows[0][1].c_str());
    numbers->passed = std::atoll(rows[0][2].c_str());
    if (!Query(kYieldFirstPass, params, &rows, why))
        return false;
    for (const auto &row : rows)
        numbers->firstPass.push_back(
            {row[0], row[1], std::atoll(row[2].c_str()), std::atoll(row[3].c_str())});
    if (!Query(kYieldStations, params, &rows, why))
        return false;
    for (const auto &row : rows)
        numbers->stations.push_back(
            {row[0], std::atoll(row[1].c_str()), std::atoll(row[2].c_str()), 0});
    if (!Query(kUntestedByStation, params, &rows, why))
        return false;
    // A station from kUntestedByStation that is not in stations is dropped; a listed station
    // missing from it keeps 0.
    for (const auto &row : rows)
        for (StationYield &s : numbers->stations)
            if (s.station == row[0])
                s.untested = std::atoll(row[1].c_str());
    if (!Query(kYieldSteps, params, &rows, why))
        return false;
    for (const auto &row : rows)
        numbers->steps.push_back({row[0], std::atoll(row[1].c_str())});
    if (!Query(kYieldLatest, params, &rows, why))
        return false;
    for (const auto &row : rows)
        numbers->latest.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
    return true;
}
