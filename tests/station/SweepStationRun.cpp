// Runs the serial sweep both ways over the station drawn from one seed and
// compares everything they leave: "same" and status 0, or the station, the
// lines that differ and status 1. The sweep property test runs many of these
// side by side, since each one waits out real reply limits.

#include "station/SerialSweep.h"
#include "tests/station/SweepStationPlan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string SweepOnce(const sweepplan::SweepStationPlan &plan, SweepMode mode) {
    testsupport::SerialStation station;
    sweepplan::BringUp(plan, station);
    sweepplan::LeaveEarlierState(plan.seed);
    SweepSerialPortsWith(mode);
    return sweepplan::DumpAfterSweep(plan, station);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void PrintDifferences(const std::string &sequential, const std::string &parallel) {
    const std::vector<std::string> a = Lines(sequential), b = Lines(parallel);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string &left = i < a.size() ? a[i] : "(nothing)";
        const std::string &right = i < b.size() ? b[i] : "(nothing)";
        if (left != right)
            std::printf("sequential: %s\nparallel:   %s\n", left.c_str(), right.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED\n", argv[0]);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const sweepplan::SweepStationPlan plan = sweepplan::PlanStation(seed);
    const std::string sequential = SweepOnce(plan, SweepMode::Sequential);
    const std::string parallel = SweepOnce(plan, SweepMode::Parallel);
    if (sequential == parallel) {
        std::printf("same\n");
        return 0;
    }
    std::printf("%s", sweepplan::Describe(plan).c_str());
    PrintDifferences(sequential, parallel);
    return 1;
}
