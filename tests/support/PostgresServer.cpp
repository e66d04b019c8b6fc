/*
 * Runs a private PostgreSQL server for tests. The constructor picks the installed binaries, runs
 * initdb into a temporary directory and starts the server on a Unix socket in that directory; the
 * destructor stops it before the directory is removed. initdb, pg_ctl and createdb all go through
 * RunTool, which runs them as user_ with libpq's PG* variables removed. Nothing here throws:
 * failures are kept in error_, and Running() tells whether the last Start or Stop left a server
 * up.
 */
#include "tests/support/PostgresServer.h"

#include "tests/support/ChildProcess.h"

#include <pwd.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The server cannot run as root, so when this process is root the data directory is handed to this
// user and every tool runs as it.
constexpr char kRootReplacement[] = "nobody";

} // namespace

fs::path PostgresServer::BinDir() {
    const fs::path root = "/usr/lib/postgresql";
    std::error_code ec;
    fs::path best;
    // Of the version directories that hold both initdb and pg_ctl, the greatest name by string
    // comparison wins, so "16" beats "15". A root that is missing or unreadable leaves ec set and
    // the loop empty, which yields an empty path.
    for (const fs::directory_entry &entry : fs::directory_iterator(root, ec))
        if (fs::exists(entry.path() / "bin/initdb") && fs::exists(entry.path() / "bin/pg_ctl") &&
            (best.empty() || entry.path().filename().string() > best.filename().string()))
            best = entry.path();
    return best.empty() ? fs::path() : best / "bin";
}

PostgresServer::PostgresServer(bool durable) : durable_(durable) {
    data_ = dir_ / "data";
    socket_ = dir_.Path();
    // data_ and socket_ are set before this check, so ConnInfo still gives a string when the
    // install is missing and only error_ reports it.
    if (BinDir().empty()) {
        error_ = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
        return;
    }
    // chown gives the whole temporary directory to kRootReplacement, because initdb, now running
    // as that user through user_, must create data_ inside it.
    if (geteuid() == 0) {
        user_ = kRootReplacement;
        const passwd *user = getpwnam(user_.c_str());
        if (!user || chown(dir_.Path().c_str(), user->pw_uid, user->pw_gid) != 0) {
            error_ = "cannot hand the server's directory to the user " + user_;
            return;
        }
    }
    std::string output;
    // Trust authentication lets the postgres superuser connect without a password, and --no-sync
    // skips flushing the new cluster to disk.
    if (!RunTool("initdb",
                 {"-D", data_.string(), "-U", "postgres", "-A", "trust", "-E", "UTF8",
                  "--no-locale", "--no-sync"},
                 &output)) {
        error_ = "initdb failed: " + output;
        return;
    }
    Start();
}

PostgresServer::~PostgresServer() {
    // Immediate mode skips the shutdown checkpoint. The data is worthless here because dir_, a
    // member, is removed only after this body has run.
    if (running_)
        RunTool("pg_ctl", {"-D", data_.string(), "-m", "immediate", "-w", "stop"});
}

bool PostgresServer::RunTool(const std::string &tool, const std::vector<std::string> &args,
                             std::string *output) const {
    ChildOptions options;
    options.argv = {(BinDir() / tool).string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.user = user_;
    options.workDir = dir_.Path();
    options.errors = ErrorOutput::Merged;
    // The tools and libpq read these variables. Removing them keeps the caller's environment from
    // pointing a tool at another server or database.
    options.unset = {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGSERVICE", "PGOPTIONS"};
    const ChildResult result = RunChild(options);
    if (output)
        *output = result.out;
    return result.status == 0;
}

// Needs the data directory initdb made. The -o options go to the server itself: an empty
// listen_addresses turns TCP off, -k puts the socket in dir_, and -F turns fsync off unless
// durable_. The server's log goes to server.log in dir_.
bool PostgresServer::Start() {
    std::string output;
    // -w: pg_ctl itself waits until the server accepts connections.
    running_ =
        RunTool("pg_ctl",
                {"-D", data_.string(), "-l", (dir_ / "server.log").string(), "-w", "-o",
                 "-c listen_addresses= -k " + socket_.string() + (durable_ ? "" : " -F"), "start"},
                &output);
    if (!running_)
        error_ = "pg_ctl start failed: " + output;
    return running_;
}

bool PostgresServer::Stop() {
    if (!running_)
        return true;
    // Fast mode lets the server shut down cleanly with a checkpoint, so a later Start finds its
    // data as it was. If pg_ctl fails, running_ stays true.
    running_ = !RunTool("pg_ctl", {"-D", data_.string(), "-m", "fast", "-w", "stop"});
    return !running_;
}

std::string PostgresServer::ConnInfo(const std::string &database) const {
    return "host=" + socket_.string() + " user=postgres dbname=" + database;
}

// Runs psql as this process and with its environment, since the connection string names socket,
// user and database. -X skips psqlrc and -A -t give unaligned rows only. ON_ERROR_STOP ends psql
// on the first SQL error. The exit status is dropped, and errors arrive merged into the returned
// text.
std::string PostgresServer::Psql(const std::string &database, const std::string &sql) const {
    ChildOptions options;
    options.argv = {
        (BinDir() / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
        ConnInfo(database),           "-c", sql};
    options.errors = ErrorOutput::Merged;
    return RunChild(options).out;
}

std::string PostgresServer::NewDatabase(const std::string &name) {
    // createdb quotes the name itself; a failure shows in Error() and in
    // the connection to the database that is not there.
    std::string output;
    // -h with the socket directory reaches this server. The connection string is returned whether
    // or not createdb succeeded.
    if (!RunTool("createdb", {"-h", socket_.string(), "-U", "postgres", name}, &output))
        error_ = "createdb " + name + " failed: " + output;
    return ConnInfo(name);
}

} // namespace testsupport
