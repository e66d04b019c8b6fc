#pragma once

#include "records/RecordLine.h"
#include "records/YieldNumbers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

// The records' PostgreSQL through libpq: the schema brought up to date, the
// shipped position of each file, one batch of records per transaction.
// Every operation returns false with libpq's reason in *why.

struct FilePosition {
    std::int64_t device = 0, inode = 0;
    std::int64_t position = 0, line = 0;
    std::int64_t lastLineStart = 0;
    std::string lastLineSha1;
};

struct StagedRecord {
    std::int64_t line = 0;
    ShipRecord record;
    std::string doc; // the line as written
};

struct DuplicateRecord {
    std::int64_t line = 0;
    std::string id;
};

class RecordsDatabase {
  public:
    RecordsDatabase() = default;
    ~RecordsDatabase();
    RecordsDatabase(const RecordsDatabase &) = delete;
    RecordsDatabase &operator=(const RecordsDatabase &) = delete;

    // conninfo: a libpq connection string or URI; empty: libpq's
    // environment and service file decide, as for psql.
    bool Connect(const std::string &conninfo, std::string *why);
    // Applies the migrations the database has not seen, each in its own
    // transaction; several ships at once apply each one once.
    bool Migrate(std::string *why);
    int SchemaVersion(std::string *why);

    // Opens a batch's transaction, holding the file's lock until its end,
    // and reads how far the file went (nullopt: never shipped).
    bool BeginFile(const std::string &source, std::optional<FilePosition> *position,
                   std::string *why);
    // The batch's records; duplicates: records whose id is in the table with
    // other content (the first is kept).
    bool StoreRecords(const std::vector<StagedRecord> &records, std::int64_t *added,
                      std::vector<DuplicateRecord> *duplicates, std::string *why);
    bool SavePosition(const std::string &source, const FilePosition &position, std::string *why);
    bool Commit(std::string *why);
    void Rollback();

    // Without a transaction, for a look at how far a file went.
    bool ReadPosition(const std::string &source, std::optional<FilePosition> *position,
                      std::string *why);

    // The yield page's numbers from the views.
    bool ReadYield(const YieldFilter &filter, YieldNumbers *numbers, std::string *why);

    // Rows of a query with text parameters, every value as text (null: "").
    bool Query(const char *sql, const std::vector<std::string> &params,
               std::vector<std::vector<std::string>> *rows, std::string *why);

  private:
    bool Exec(const char *sql, std::string *why);
    // COPY of the records in `order`, each with its line number first when
    // withLine; a failure's SQLSTATE in *sqlState.
    bool Copy(const char *statement, const std::vector<StagedRecord> &records,
              const std::vector<std::size_t> &order, bool withLine, std::string *sqlState,
              std::string *why);

    pg_conn *connection_ = nullptr;
};
