/*
 * Runs the sweep_station_run program from the build tree once per seed, up to twelve at a time,
 * and expects each run to exit with status 0 within five minutes. The seeds are consecutive from a
 * first one, taken from SWEEP_PROPERTY_SEED or drawn at random. The range is printed, so a failing
 * seed can be rerun alone.
 */
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A few dozen stations in an ordinary run; SWEEP_PROPERTY_STATIONS asks for
// more (hundreds for a long run) and SWEEP_PROPERTY_SEED replays a failure.
constexpr unsigned kStations = 24;
// Stations swept at the same time: the sweeps mostly wait out reply limits.
constexpr unsigned kSideBySide = 12;

unsigned FromEnvironment(const char *name, unsigned fallback) {
    const char *value = std::getenv(name);
    // An unset or empty variable gives the fallback; text that strtoul cannot read gives 0.
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

std::uint64_t FirstSeed() {
    if (const char *value = std::getenv("SWEEP_PROPERTY_SEED"); value && *value)
        return std::strtoull(value, nullptr, 10);
    // A random first seed below one billion, printed with the range below so the run can be
    // repeated.
    return std::random_device{}() % 1000000000u;
}

std::filesystem::path Runner() {
    const char *build = std::getenv("KIT_BUILD_DIR");
    if (!build)
        return {};
    return std::filesystem::path(build) / "tests" / "station" / "sweep_station_run";
}

TEST(SweepProperty, ParallelSweepLeavesWhatTheSequentialSweepLeaves) {
    const std::filesystem::path runner = Runner();
    ASSERT_FALSE(runner.empty()) << "KIT_BUILD_DIR names the build tree";
    const unsigned stations = FromEnvironment("SWEEP_PROPERTY_STATIONS", kStations);
    const std::uint64_t first = FirstSeed();
    std::printf("seeds %llu to %llu\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + stations - 1));

    // Starts a whole batch before waiting for any of it, so the runs of a batch go on side by
    // side; 24 stations make two batches of 12.
    for (unsigned batch = 0; batch < stations; batch += kSideBySide) {
        std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
        for (unsigned i = batch; i < stations && i < batch + kSideBySide; ++i) {
            testsupport::ChildOptions options;
            options.argv = {runner.string(), std::to_string(first + i)};
            options.errors = testsupport::ErrorOutput::Inherited;
            options.limit = std::chrono::minutes(5);
            runs.push_back(std::make_unique<testsupport::ChildProcess>(options));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // The same seed that was given to the i-th run of this batch.
            const std::uint64_t seed = first + batch + i;
            const testsupport::ChildResult result = runs[i]->Finish();
            EXPECT_TRUE(result.status == 0 && !result.hung)
                << "seed " << seed << " (again: SWEEP_PROPERTY_SEED=" << seed
                << " SWEEP_PROPERTY_STATIONS=1), status " << result.status
                << (result.hung ? ", hung" : "") << "\n"
                << result.out;
        }
    }
}

} // namespace
