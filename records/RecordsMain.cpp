/*
 * Runs the command line: RecordsMain checks the command, ParseOptions fills Options, then Ship,
 * Report or Status runs and its result becomes the exit status, 0, 1 or 2. Ship connects and
 * migrates once, then spreads the files over up to --jobs threads, each on a RecordsDatabase of
 * its own, printing each file's totals through ShipFiles. Report builds YieldNumbers from the
 * database's views or from the records read from the files, and writes one page. Status counts the
 * lines each file holds past its shipped position. Reasons go to standard error, and bad lines are
 * noted and skipped.
 */
#include "records/RecordsMain.h"

#include "records/LineReader.h"
#include "records/RecordsDatabase.h"
#include "records/Ship.h"
#include "records/YieldPage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kProgram[] = "tavisto-records";
constexpr char kDefaultFile[] = "tavisto-records.jsonl";
// The exit statuses the usage text promises.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

constexpr char kUsage[] = R"(Usage: tavisto-records ship [--db CONNINFO] [FILE...]
       tavisto-records report [--db CONNINFO] [--since DATE] [--station NAME] [FILE...] -o PAGE.html
       tavisto-records status [--db CONNINFO] [FILE...]
       tavisto-records --help | --version

ship    puts every complete record of the files (default ./tavisto-records.jsonl)
        into PostgreSQL, each once; lines that are no record are reported as
        FILE:LINE: reason on standard error and skipped.
report  writes one self-contained HTML page of the yield: from the FILEs, or
        with --db (and no FILE) from the database's views.
status  prints for each file how many complete lines wait to be shipped.

  --db CONNINFO   a libpq connection string or URI; without it libpq's
                  environment (PGHOST, PGDATABASE, ...) and service file apply
  --since DATE    only records started on this UTC date (2026-03-04) or later
  --station NAME  only the records of this station
  -o PAGE.html    the page to write
  --batch N       ship: records per transaction (default 10000)
  --jobs N        ship: files shipped at once, each on a connection of its
                  own (default 1; of two records with one id in different
                  files, the one that reaches the database first is kept)

Exit status: 0 done, 1 the database or a file failed (nothing of a failed
batch is marked as shipped), 2 wrong arguments.
)";

// dbGiven tells "--db ''", meaning libpq's own defaults, apart from no --db at all, which decides
// where report reads.
struct Options {
    std::string command;
    std::string db;
    bool dbGiven = false;
    YieldFilter filter;
    std::string output;
    // The defaults of batch and jobs are what ParseOptions takes as not given.
    std::size_t batch = 10000;
    std::size_t jobs = 1;
    std::vector<std::string> files;
};

// Written as is, for FILE:LINE reasons; Error adds the program's name.
void Note(const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Error(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// A whole number from 1 to max, the option's value.
bool ParseCount(const char *option, const char *text, long max, std::size_t *count) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Empty text, trailing characters or a value out of range fail: "12x" stops strtol at x, and
    // "--jobs 0" is below 1.
    if (*text == '\0' || *end != '\0' || value < 1 || value > max) {
        Error(std::string(option) + " " + text + " is not a number from 1 to " +
              std::to_string(max));
        return false;
    }
    *count = static_cast<std::size_t>(value);
    return true;
}

std::string HostName() {
    char host[256] = {};
    // One byte short of the zeroed buffer, so the name ends in a terminator even if cut short.
    gethostname(host, sizeof host - 1);
    return host;
}

bool IsDate(const std::string &text) {
    std::string day;
    // Ten characters that read as midnight UTC through IsUtcTime.
    return text.size() == 10 && IsUtcTime(text + "T00:00:00Z", &day);
}

// The options after the command; false with the reason on standard error.
bool ParseOptions(int argc, char **argv, Options *options) {
    static const option kLong[] = {{"db", required_argument, nullptr, 'd'},
                                   {"since", required_argument, nullptr, 's'},
                                   {"station", required_argument, nullptr, 'n'},
                                   {"output", required_argument, nullptr, 'o'},
                                   {"batch", required_argument, nullptr, 'b'},
                                   {"jobs", required_argument, nullptr, 'j'},
                                   {nullptr, 0, nullptr, 0}};
    // With opterr 0 and the leading ':' in the option string, getopt_long prints nothing and
    // returns ':' for a missing value, so both errors get this program's wording.
    opterr = 0;
    // Skips the program name and the command that RecordsMain has already checked.
    optind = 2; // after the command
    for (int c; (c = getopt_long(argc, argv, ":o:", kLong, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            options->db = optarg;
            options->dbGiven = true;
            break;
        case 's':
            options->filter.since = optarg;
            break;
        case 'n':
            options->filter.station = optarg;
            break;
        case 'o':
            options->output = optarg;
            break;
        case 'b':
            if (!ParseCount("--batch", optarg, 1000000, &options->batch))
                return false;
            break;
        case 'j':
            if (!ParseCount("--jobs", optarg, 64, &options->jobs))
                return false;
            break;
        case ':':
            Error(std::string(argv[optind - 1]) + " needs a value");
            return false;
        default:
            Error(std::string("unknown option ") + argv[optind - 1]);
            return false;
        }
    }
    for (int i = optind; i < argc; ++i)
        options->files.emplace_back(argv[i]);
    const bool report = options->command == "report";
    // Checked by value, so an option left at or given its default passes with any command.
    if (options->command != "ship" && (options->batch != 10000 || options->jobs != 1)) {
        Error("--batch and --jobs are options of ship");
        return false;
    }
    if (!report && (!options->filter.since.empty() || !options->filter.station.empty() ||
                    !options->output.empty())) {
        Error("--since, --station and -o are options of report");
        return false;
    }
    if (report && options->output.empty()) {
        Error("report needs -o PAGE.html");
        return false;
    }
    if (!options->filter.since.empty() && !IsDate(options->filter.since)) {
        Error("--since " + options->filter.since + " is not a date (2026-03-04)");
        return false;
    }
    if (report && options->dbGiven && !options->files.empty()) {
        Error("report reads either FILEs or the database (--db), not both");
        return false;
    }
    // Every command except report from the database gets at least one file, so ship and status
    // always have one.
    if (options->files.empty() && !(report && options->dbGiven))
        options->files.emplace_back(kDefaultFile);
    return true;
}

bool Connect(RecordsDatabase &db, const Options &options) {
    std::string why;
    if (!db.Connect(options.db, &why)) {
        Error("cannot reach the database: " + why);
        return false;
    }
    if (!db.Migrate(&why)) {
        Error("cannot bring the database's schema up to date: " + why);
        return false;
    }
    return true;
}

// Ships the files of `indexes`, each file's line on standard output as it is
// done: a watcher learns how far a ship went.
bool ShipFiles(RecordsDatabase &db, const ShipOptions &ship, const Options &options,
               const std::vector<std::size_t> &indexes) {
    std::vector<std::string> files;
    for (const std::size_t i : indexes)
        files.push_back(options.files[i]);
    // Shipper gets only this share, so i indexes the share, not options.files.
    Shipper shipper(db, ship, files);
    bool allShipped = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ShipTotals totals;
        std::string why;
        const bool ok = shipper.Ship(i, &totals, &why);
        // Printed even when the file failed, with whatever totals it reached; the flush lets a
        // watcher see each line at once.
        std::printf("%s: %lld new, %lld already shipped, %lld bad lines, %lld duplicates\n",
                    files[i].c_str(), static_cast<long long>(totals.added),
                    static_cast<long long>(totals.already), static_cast<long long>(totals.bad),
                    static_cast<long long>(totals.duplicates));
        std::fflush(stdout);
        if (!ok) {
            Error(why);
            allShipped = false;
        }
    }
    return allShipped;
}

int Ship(const Options &options) {
    RecordsDatabase db;
    if (!Connect(db, options))
        return kExitFailed;
    ShipOptions ship;
    ship.host = HostName();
    ship.note = Note;
    ship.batch = options.batch;
    // Never more jobs than files; ParseOptions leaves at least one file, so jobs is at least 1.
    const std::size_t jobs = std::min(options.jobs, options.files.size());
    // Job j ships every jobs-th file from the j-th on, on its own connection
    // (the first on the one that migrated the schema).
    std::vector<std::vector<std::size_t>> shares(jobs);
    // File i goes to job i % jobs: 5 files on 2 jobs give 0, 2, 4 and 1, 3.
    for (std::size_t i = 0; i < options.files.size(); ++i)
        shares[i % jobs].push_back(i);
    // char, not bool: each thread writes a byte of its own, where vector<bool> packs bits into
    // shared words. A job that cannot connect leaves its 0, so the exit is 1.
    std::vector<char> shipped(jobs, 0);
    std::vector<std::thread> others;
    for (std::size_t j = 1; j < jobs; ++j)
        others.emplace_back([&, j] {
            // Only connects: the schema was migrated on the first connection before any thread
            // started.
            RecordsDatabase own;
            std::string why;
            if (!own.Connect(options.db, &why)) {
                Error("cannot reach the database: " + why);
                return;
            }
            shipped[j] = ShipFiles(own, ship, options, shares[j]);
        });
    shipped[0] = ShipFiles(db, ship, options, shares[0]);
    for (std::thread &other : others)
        other.join();
    return std::all_of(shipped.begin(), shipped.end(), [](char ok) { return ok != 0; })
               ? kExitOk
               : kExitFailed;
}

// Every record of a file, for a report without a database.
bool ReadRecords(const std::string &path, std::vector<ShipRecord> *records) {
    // O_NONBLOCK keeps opening a FIFO from hanging; the S_ISREG check then refuses anything not a
    // regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        Error(path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file"));
        if (fd >= 0)
            close(fd);
        return false;
    }
    LineReader reader(fd, 0, 0, kMaxRecordLineBytes);
    std::string line;
    for (LineReader::Got got; (got = reader.Next(&line)) != LineReader::Got::End;) {
        const std::string at = path + ":" + std::to_string(reader.LineNumber());
        if (got == LineReader::Got::Error) {
            Error(path + ": " + std::strerror(reader.Errno()));
            close(fd);
            return false;
        }
        // A last line without its end is taken as the end of the file, not as a bad line.
        if (got == LineReader::Got::Partial)
            break;
        // Too long lines are noted and skipped, and reading goes on.
        if (got == LineReader::Got::TooLong) {
            Note(at + ": longer than " + std::to_string(kMaxRecordLineBytes) + " bytes");
            continue;
        }
        RecordLineResult read = ReadRecordLine(line);
        if (read.record)
            records->push_back(std::move(*read.record));
        else
            Note(at + ": " + read.reason);
    }
    close(fd);
    return true;
}

std::string Generated(const Options &options) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
    std::string text = std::string("Made ") + when + " from " +
                       (options.dbGiven && options.files.empty()
                            ? "the database"
                            : std::to_string(options.files.size()) + " file(s)");
    if (!options.filter.since.empty())
        text += ", since " + options.filter.since;
    if (!options.filter.station.empty())
        text += ", station " + options.filter.station;
    return text;
}

bool WritePage(const std::string &path, const std::string &page) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    const bool ok = file && std::fwrite(page.data(), 1, page.size(), file) == page.size();
    // A failed fclose fails the write even when fwrite got every byte out.
    if (file && std::fclose(file) != 0)
        return false;
    return ok;
}

int Report(const Options &options) {
    YieldNumbers numbers;
    // The same test as in Generated: database only without FILEs.
    if (options.dbGiven && options.files.empty()) {
        RecordsDatabase db;
        std::string why;
        if (!Connect(db, options))
            return kExitFailed;
        if (!db.ReadYield(options.filter, &numbers, &why)) {
            Error("cannot read the yield: " + why);
            return kExitFailed;
        }
    } else {
        std::vector<ShipRecord> records;
        for (const std::string &file : options.files)
            if (!ReadRecords(file, &records))
                return kExitFailed;
        // The filter is applied to the records read from the files.
        numbers = GatherYield(records, options.filter);
    }
    if (!WritePage(options.output, YieldPage(numbers, "Yield of the line", Generated(options)))) {
        Error(options.output + ": " + std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

// The complete lines after the shipped position of each file.
int Status(const Options &options) {
    RecordsDatabase db;
    if (!Connect(db, options))
        return kExitFailed;
    int status = kExitOk;
    for (const std::string &file : options.files) {
        std::optional<FilePosition> known;
        std::string why;
        // A failure to read the position stops status for all the remaining files.
        if (!db.ReadPosition(FileSource(HostName(), file), &known, &why)) {
            Error(why);
            return kExitFailed;
        }
        const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        // A file that cannot be opened, or is no regular file, reports 0 waiting and does not
        // change the exit status.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::printf("%s: 0 waiting\n", file.c_str());
            if (fd >= 0)
                close(fd);
            continue;
        }
        const bool same = known && SameFile(fd, st, *known);
        // The reader starts at the shipped position only when SameFile says it is the same file;
        // otherwise every line counts from the start.
        LineReader reader(fd, same ? known->position : 0, 0, kMaxRecordLineBytes);
        std::string line;
        LineReader::Got got;
        // Passes every whole line, too long ones included, and stops at the end, at a partial last
        // line or on an error.
        while ((got = reader.Next(&line)) == LineReader::Got::Line ||
               got == LineReader::Got::TooLong) {
        }
        close(fd);
        if (got == LineReader::Got::Error) {
            Error(file + ": " + std::strerror(reader.Errno()));
            status = kExitFailed;
            continue;
        }
        std::printf("%s: %lld waiting\n", file.c_str(),
                    static_cast<long long>(reader.LineNumber()));
    }
    return status;
}

} // namespace

int RecordsMain(int argc, char **argv) {
    // Without a command the usage goes to standard error with the usage exit; --help sends it to
    // standard output with 0.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("tavisto-records %s\n", KIT_VERSION_TEXT);
        return kExitOk;
    }
    Options options;
    options.command = command;
    if (command != "ship" && command != "report" && command != "status") {
        Error("unknown command '" + command + "' (ship, report, status)");
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (!ParseOptions(argc, argv, &options))
        return kExitUsage;
    if (command == "ship")
        return Ship(options);
    if (command == "report")
        return Report(options);
    return Status(options);
}
