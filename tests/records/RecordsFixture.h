#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the tests of tavisto-records share: one throwaway PostgreSQL for the
// suite, a fresh database and work directory per test, the program run as a
// process, and record lines as a station writes them.

struct TestRecordLine {
    std::string id; // empty: none (a record written before ids)
    std::string station = "bench-1";
    std::string host = "host-1";
    std::string start = "2026-03-01T08:00:00.000Z";
    std::string kind = "nfc-usb";
    std::string psn = "12AB34CD";
    std::optional<bool> passed = true;
    std::string failedStep; // with passed == false
    std::string reason;
};

// The record as one JSON line, without its newline.
std::string RecordJson(const TestRecordLine &r);
// A lower-case UUID made from a number, distinct per number.
std::string TestUuid(int n);

class RecordsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    testsupport::ChildResult Records(const std::vector<std::string> &args);
    // ship with the test's database.
    testsupport::ChildResult Ship(const std::vector<std::string> &files,
                                  const std::vector<std::string> &more = {});
    testsupport::ChildOptions RecordsOptions(const std::vector<std::string> &args) const;
    std::string Sql(const std::string &sql) const;
    void Append(const std::string &file, const std::string &bytes) const;

    static std::unique_ptr<testsupport::PostgresServer> server_;
    std::string database_, conninfo_;
    testsupport::TempDir work_{"kit-records"};
};
