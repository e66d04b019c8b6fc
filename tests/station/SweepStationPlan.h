#pragma once

#include "sim/serial/LegicModule.h"
#include "sim/serial/NfcReader.h"
#include "sim/serial/SimulatedReader.h"
#include "sim/serial/VarnexReader.h"
#include "tests/support/SerialStation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sweepplan {

// COM1 to kPlannedPorts are planned; a port may also be left out.
inline constexpr unsigned kPlannedPorts = 7;

struct SilentPort {};

struct PlannedPort {
    unsigned com = 0;
    std::variant<SilentPort, serialsim::VarnexConfig, serialsim::NfcConfig, serialsim::LegicConfig>
        reader;
    unsigned baudRate = 9600;
    std::optional<serialsim::Fault> fault;
    std::string faultText; // how the fault reads in a station file
};

// A station drawn from a seed: each port absent, silent or a reader of one of
// the three families at either rate, with its own identity and often a
// scripted fault of its probes; and the state an earlier scan left behind.
struct SweepStationPlan {
    std::uint64_t seed = 0;
    std::vector<PlannedPort> ports;
};

SweepStationPlan PlanStation(std::uint64_t seed);
// One line per port, in the form of a station file's sections.
std::string Describe(const SweepStationPlan &plan);
void BringUp(const SweepStationPlan &plan, testsupport::SerialStation &station);
// Fills the station state and the three drivers with what an earlier scan
// and test might have left (every byte drawn from the seed).
void LeaveEarlierState(std::uint64_t seed);
// The complete state the sweep leaves (every slot, the flags, the three
// drivers' fields) and what every planned port received, at which rate.
std::string DumpAfterSweep(const SweepStationPlan &plan, const testsupport::SerialStation &station);

} // namespace sweepplan
