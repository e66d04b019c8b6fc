#pragma once

#include "tests/support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A throwaway PostgreSQL for one test suite: initdb and pg_ctl on a Unix
// socket in a temporary directory, no TCP port. As root the server runs as
// the user "nobody" (PostgreSQL refuses to run as root). Stopped and removed
// with the fixture.
class PostgresServer {
  public:
    // durable: the server flushes every commit to disk, as a real one does
    // (the benchmark); tests need no durability and go without (fsync off).
    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // The directory of initdb and pg_ctl; empty when PostgreSQL is not
    // installed (then the tests that need it are skipped).
    static std::filesystem::path BinDir();

    bool Running() const { return running_; }
    // Why it did not start.
    const std::string &Error() const { return error_; }

    bool Start();
    bool Stop();
    // A new empty database; its libpq connection string.
    std::string NewDatabase(const std::string &name);
    std::string ConnInfo(const std::string &database = "postgres") const;
    // Runs SQL through psql; its output (unaligned, tuples only).
    std::string Psql(const std::string &database, const std::string &sql) const;

  private:
    bool RunTool(const std::string &tool, const std::vector<std::string> &args,
                 std::string *output = nullptr) const;

    TempDir dir_{"kit-pg"};
    std::filesystem::path data_, socket_;
    std::string user_; // empty: this process's
    bool durable_ = false;
    bool running_ = false;
    std::string error_;
};

} // namespace testsupport
