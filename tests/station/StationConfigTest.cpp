/*
 * Tests four things: how station.conf text becomes a StationConfig, how a second parse fills only
 * the keys the first left unset, how LoadStationConfig reports a config path that is a FIFO or a
 * directory, and which line RecordsCheck gives for each records state.
 */
#include "station/StationConfig.h"
#include "station/RecordsCheck.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(StationConfig, KeysValuesCommentsAndProblems) {
    StationConfig config;
    ParseStationConfig("# bench by the window\n"
                       "  name =  bench-3 \r\n"
                       "\n"
                       "database = host=db1 dbname=line user=bench\n"
                       "colour = blue\n"
                       "name\n",
                       "station.conf", &config);
    EXPECT_EQ(config.name, "bench-3");
    EXPECT_EQ(config.database, "host=db1 dbname=line user=bench");
    ASSERT_EQ(config.problems.size(), 2u);
    EXPECT_EQ(config.problems[0], "station.conf:5: unknown key \"colour\" (name, database)");
    EXPECT_EQ(config.problems[1], "station.conf:6: not \"key = value\"");
}

// A key set by an earlier parse is kept, so the text parsed first wins every key it sets: name
// stays "mine" while database comes from the second text.
TEST(StationConfig, TheUsersValueOfAKeyWins) {
    StationConfig config;
    ParseStationConfig("name = mine\n", "user", &config);
    ParseStationConfig("name = station\ndatabase = postgresql:///line\n", "etc", &config);
    EXPECT_EQ(config.name, "mine");
    EXPECT_EQ(config.database, "postgresql:///line");
    EXPECT_EQ(StationName(config), "mine");
}

// A FIFO or a directory where the user's station.conf belongs is named as
// such and never opened: an open of a FIFO would hold the station.
TEST(StationConfig, AFileThatIsNoRegularFileIsReportedNotRead) {
    testsupport::TempDir dir("station-conf");
    std::filesystem::create_directories(dir / "reader-kit");
    const std::string file = (dir / "reader-kit/station.conf").string();
    const char *saved = std::getenv("XDG_CONFIG_HOME");
    const std::string before = saved ? saved : "";
    // LoadStationConfig is expected to look for reader-kit/station.conf under this variable, as
    // the problem texts built from that path show. The old value is put back after the loop.
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    const struct {
        bool fifo;
        std::string problem;
    } cases[] = {{true, file + ": cannot be read (a FIFO), ignored"},
                 {false, file + ": cannot be read (a directory), ignored"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.problem);
        // Clears what the previous case left, so the FIFO and the directory each stand alone at
        // the same path.
        std::filesystem::remove(file);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            std::filesystem::create_directory(file);
        const StationConfig config = LoadStationConfig();
        // Other problems may be reported too, so the test looks only for this one and prints the
        // whole list when it is missing.
        EXPECT_NE(std::find(config.problems.begin(), config.problems.end(), c.problem),
                  config.problems.end())
            << testing::PrintToString(config.problems);
    }
    if (saved)
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// Each state is a copy of "named" with a few fields changed. Only the start of each line is
// compared, so where an expected prefix ends at "fix:" the fix text after it is not pinned.
TEST(RecordsCheck, OneLinePerState) {
    RecordsFacts named;
    named.station = "bench-3";
    named.named = true;
    RecordsFacts problem = named;
    problem.problem = "station.conf:2: not \"key = value\"";
    RecordsFacts reached = named;
    reached.databaseSet = reached.asked = true;
    reached.exitStatus = 0;
    reached.waiting = 0;
    RecordsFacts backlog = reached;
    backlog.waiting = 4;
    RecordsFacts down = named;
    down.databaseSet = down.asked = true;
    down.exitStatus = 1;
    down.error = "tavisto-records: cannot reach the database: connection refused";
    const struct {
        RecordsFacts facts;
        const char *line;
    } cases[] = {
        {named, "ok   records: station bench-3 (station.conf); records stay in "
                "tavisto-records.jsonl (no database in station.conf)"},
        {problem, "warn records: station bench-3 (station.conf); station.conf:2: not \"key = "
                  "value\"; fix:"},
        {reached, "ok   records: station bench-3 (station.conf); records reach the database, 0 "
                  "waiting"},
        {backlog, "warn records: station bench-3 (station.conf); records reach the database, 4 "
                  "waiting; fix: run tavisto-records ship"},
        {down, "warn records: station bench-3 (station.conf); the records do not reach the "
               "database: tavisto-records: cannot reach the database: connection refused; fix:"},
    };
    for (const auto &c : cases) {
        const std::string line = FormatCheckLine(RecordsCheck(c.facts));
        EXPECT_TRUE(line.starts_with(c.line)) << line;
    }
}

} // namespace
