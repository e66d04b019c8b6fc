// Shipping test records into PostgreSQL, measured side by side in one run:
// tavisto-records ship (COPY, batches of one transaction) against one INSERT
// per record (each its own transaction, as a naive client does), and the time
// of a yield page made from the database's views over all the records.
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

    const std::string copyDb = server.NewDatabase("by_copy");
    std::vector<std::string> args{"ship", "--db", copyDb};
    args.insert(args.end(), paths.begin(), paths.end());
    const Clock::time_point shipStart = Clock::now();
    const testsupport::ChildResult shipped = RunRecords(args);
    const double shipSeconds = Seconds(Clock::now() - shipStart);
    if (shipped.status != 0) {
        std::fprintf(stderr, "records_bench: ship failed: %s\n", shipped.err.c_str());
        return 1;
    }

    // One INSERT per record, each committed on its own, through the same
    // schema.
    const std::string insertDb = server.NewDatabase("by_insert");
    RecordsDatabase db;
    std::string why;
    if (!db.Connect(insertDb, &why) || !db.Migrate(&why)) {
        std::fprintf(stderr, "records_bench: %s\n", why.c_str());
        return 1;
    }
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

    const Clock::time_point reportStart = Clock::now();
    const testsupport::ChildResult report =
        RunRecords({"report", "--db", copyDb, "-o", (dir / "page.html").string()});
    const double reportSeconds = Seconds(Clock::now() - reportStart);

    const double copyRate = records / shipSeconds;
    const double insertRate = static_cast<double>(sample.size()) / insertSeconds;
    std::printf("records: %ld in %d files\n", records, files);
    std::printf("%-36s %12s %10s %14s\n", "method", "records", "seconds", "records/s");
    std::printf("%-36s %12ld %10.2f %14.0f\n", "tavisto-records ship (COPY, batches)", records,
                shipSeconds, copyRate);
    std::printf("%-36s %12zu %10.2f %14.0f\n", "one INSERT per record", sample.size(),
                insertSeconds, insertRate);
    std::printf("ship / single INSERTs: %.1f times the records per second\n",
                copyRate / insertRate);
    std::printf("report --db over %ld records: %.2f s (exit %d)\n", records, reportSeconds,
                report.status);
    return report.status == 0 ? 0 : 1;
}
