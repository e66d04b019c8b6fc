// Shipping test records into PostgreSQL, measured side by side in one run:
// tavisto-records ship (COPY, batches of one transaction), on one connection
// and with --jobs 2, against one INSERT per record (each its own
// transaction, as a naive client does), and the time of a yield page made
// from the database's views over all the records. Each line shows the
// machine's load average (1 minute) when it started: the machine may be
// shared.
//
//   records_bench [RECORDS [FILES [INSERTS]]]
//     RECORDS  records in all (default 1000000), spread over FILES station
//              files (default 100)
//     INSERTS  records sent one INSERT at a time (default 50000: at the
//              speed of single INSERTs the whole million takes minutes)
//
// A throwaway PostgreSQL is started for the run (as for the tests, but with
// fsync on).

#include "records/RecordLine.h"
#include "records/RecordsDatabase.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A record as a station writes it: pass or fail at one of the steps, over
// thirty days, five kinds, and each file one station.
std::string Record(long n, int station) {
    static const char *kinds[] = {"varnex-usb", "varnex-serial", "nfc-usb", "nfc-serial",
                                  "legic-serial"};
    const bool pass = n % 17 != 0;
    const char *failing = n % 2 ? "Connect Card" : "Get UID";
    char id[40], start[40];
    std::snprintf(id, sizeof id, "%08lx-0000-4000-8000-%012lx", n, n * 7919);
    std::snprintf(start, sizeof start, "2026-03-%02ldT%02ld:%02ld:%02ld.%03ldZ", 1 + n % 30,
                  n / 30 % 24, n / 720 % 60, n % 60, n % 1000);
    auto step = [&](const char *name) {
        const bool failed = !pass && std::string(name) == failing;
        return std::string("{\"name\":\"") + name + "\",\"ticked\":true,\"enabled\":true," +
               "\"outcome\":\"" + (failed ? "FAIL" : "PASS") +
               "\",\"durationMs\":" + std::to_string(10 + n % 90) + "}";
    };
    return std::string("{\"format\":1,\"id\":\"") + id + "\",\"station\":\"bench-" +
           std::to_string(station) + "\",\"start\":\"" + start + "\",\"end\":\"" + start +
           "\",\"host\":\"host-" + std::to_string(station) +
           "\",\"program\":\"Tavisto\",\"version\":\"1.9.4.0\",\"kind\":\"" + kinds[n % 5] +
           "\",\"psnHex\":\"" + std::to_string(10000000 + n) + "\",\"steps\":[" +
           step("FW Version") + "," + step("Connect Card") + "," + step("Get UID") + "," +
           step("Summary") + "],\"summary\":\"" + (pass ? "PASS" : "FAIL") +
           "\",\"reason\":" + (pass ? "null" : "\"Test FAIL\"") + "}";
}

// The 1-minute load average, as uptime shows it.
std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string load;
    in >> load;
    return load;
}

testsupport::ChildResult RunRecords(const std::vector<std::string> &args) {
    testsupport::ChildOptions options;
    options.argv = {std::string(KIT_BUILD_DIR) + "/records/tavisto-records"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.limit = std::chrono::hours(1);
    return testsupport::RunChild(options);
}

} // namespace

int main(int argc, char **argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100;
    const long inserts = argc > 3 ? std::atol(argv[3]) : 50000;
    std::printf("load before the run: %s\n", Load().c_str());
    // Every commit flushed, as on a real server: what a commit per record costs.
    testsupport::PostgresServer server(true);
    if (!server.Running()) {
        std::fprintf(stderr, "records_bench: no PostgreSQL: %s\n", server.Error().c_str());
        return 1;
    }
    testsupport::TempDir dir("kit-records-bench");
    std::vector<std::string> paths;
    std::vector<std::string> sample;
    for (int f = 0; f < files; ++f) {
        paths.push_back((dir / ("station-" + std::to_string(f) + ".jsonl")).string());
        std::ofstream out(paths.back(), std::ios::binary);
        for (long n = f; n < records; n += files) {
            const std::string line = Record(n, f);
            out << line << '\n';
            if (static_cast<long>(sample.size()) < inserts)
                sample.push_back(line);
        }
    }

    // ship over every file into a database of its own; its seconds, or -1.
    auto ship = [&](const std::string &database, const std::vector<std::string> &options,
                    std::string *load) {
        std::vector<std::string> args{"ship", "--db", database};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), paths.begin(), paths.end());
        *load = Load();
        const Clock::time_point start = Clock::now();
        const testsupport::ChildResult shipped = RunRecords(args);
        const double seconds = Seconds(Clock::now() - start);
        if (shipped.status != 0) {
            std::fprintf(stderr, "records_bench: ship failed: %s\n", shipped.err.c_str());
            return -1.0;
        }
        return seconds;
    };
    const std::string copyDb = server.NewDatabase("by_copy");
    std::string shipLoad, jobsLoad, insertLoad, reportLoad;
    const double shipSeconds = ship(copyDb, {}, &shipLoad);
    const double jobsSeconds = ship(server.NewDatabase("by_jobs"), {"--jobs", "2"}, &jobsLoad);
    if (shipSeconds < 0 || jobsSeconds < 0)
        return 1;

    // One INSERT per record, each committed on its own, through the same
    // schema.
    const std::string insertDb = server.NewDatabase("by_insert");
    RecordsDatabase db;
    std::string why;
    if (!db.Connect(insertDb, &why) || !db.Migrate(&why)) {
        std::fprintf(stderr, "records_bench: %s\n", why.c_str());
        return 1;
    }
    insertLoad = Load();
    const Clock::time_point insertStart = Clock::now();
    for (const std::string &line : sample) {
        const ShipRecord r = *ReadRecordLine(line).record;
        if (!db.Query("INSERT INTO test_record (id, station, kind, started, passed, psn, doc) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING",
                      {r.id, r.station, r.kind, r.start, *r.passed ? "t" : "f", r.psnHex, line},
                      nullptr, &why)) {
            std::fprintf(stderr, "records_bench: %s\n", why.c_str());
            return 1;
        }
    }
    const double insertSeconds = Seconds(Clock::now() - insertStart);

    reportLoad = Load();
    const Clock::time_point reportStart = Clock::now();
    const testsupport::ChildResult report =
        RunRecords({"report", "--db", copyDb, "-o", (dir / "page.html").string()});
    const double reportSeconds = Seconds(Clock::now() - reportStart);

    const double copyRate = records / shipSeconds;
    const double jobsRate = records / jobsSeconds;
    const double insertRate = static_cast<double>(sample.size()) / insertSeconds;
    std::printf("records: %ld in %d files\n", records, files);
    std::printf("%-38s %10s %8s %10s %6s\n", "method", "records", "seconds", "records/s", "load");
    std::printf("%-38s %10ld %8.2f %10.0f %6s\n", "tavisto-records ship (COPY, batches)", records,
                shipSeconds, copyRate, shipLoad.c_str());
    std::printf("%-38s %10ld %8.2f %10.0f %6s\n", "tavisto-records ship --jobs 2", records,
                jobsSeconds, jobsRate, jobsLoad.c_str());
    std::printf("%-38s %10zu %8.2f %10.0f %6s\n", "one INSERT per record", sample.size(),
                insertSeconds, insertRate, insertLoad.c_str());
    std::printf("ship / single INSERTs: %.1f times the records per second (--jobs 2: %.1f)\n",
                copyRate / insertRate, jobsRate / insertRate);
    std::printf("report --db over %ld records: %.2f s (exit %d, load %s)\n", records, reportSeconds,
                report.status, reportLoad.c_str());
    return report.status == 0 ? 0 : 1;
}
