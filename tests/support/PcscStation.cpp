/*
 * Sets up and tears down a private pcscd with simulated readers for tests. StationDir claims the
 * one per-process directory, guarded by an atomic flag, and the simulator and pcscd are built
 * inside it. PCSCLITE_CSOCK_NAME is then pointed at pcscd's socket, and the constructor waits
 * until pcscd lists every reader with its scripted card state. Later changes to a card or reader
 * wait the same way for pcscd to report them, and every failed wait throws through Fail with
 * pcscd's log.
 */
#include "tests/support/PcscStation.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace testsupport {

namespace {

// True while a StationDir exists; exchange checks and claims it in one step.
std::atomic<bool> stationAlive{false};

// One path per process: libpcsclite keeps the first PCSCLITE_CSOCK_NAME it reads.
std::filesystem::path ProcessStationDir() {
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, giving /tmp/kit-pcscd-4242 for pid 4242.
    return std::filesystem::path(base && *base ? base : "/tmp") /
           ("kit-pcscd-" + std::to_string(getpid()));
}

std::vector<std::string> FriendlyNames(const pcscsim::Simulator &sim) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sim.ReaderCount(); ++i)
        names.push_back(sim.Script(i).friendlyName);
    return names;
}

} // namespace

std::filesystem::path IfdSimDriverPath() {
    return pcscsim::DefaultDriverPath();
}

bool HasCcidDriver() {
    return access(pcscsim::CcidDriverPath().c_str(), R_OK) == 0 &&
           access(pcscsim::CcidInfoPlistPath().c_str(), R_OK) == 0;
}

PcscStation::StationDir::StationDir() : path(ProcessStationDir()) {
    // Thrown before any file work, so a second station never removes the first one's directory.
    if (stationAlive.exchange(true))
        throw std::runtime_error("PcscStation: only one station per process at a time");
    std::error_code ec;
    std::filesystem::remove_all(path, ec); // left by an earlier process with our pid
    // Only the outcome of create_directories decides here, since the error_code overload clears ec
    // when it succeeds.
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // Released before throwing, because the destructor does not run for an object whose
        // constructor throws.
        stationAlive = false;
        throw std::runtime_error("PcscStation: cannot create " + path.string() + ": " +
                                 ec.message());
    }
}

PcscStation::StationDir::~StationDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Cleared only after removal, so a new station cannot start while the directory is still being
    // deleted.
    stationAlive = false;
}

PcscStation::PcscStation(std::vector<pcscsim::ReaderScript> readers)
    : dir_(), sim_(dir_.path, std::move(readers)), pcscd_(dir_.path) {
    // If this throws, the members already built are destroyed, which also removes the station
    // directory.
    if (sim_.ReaderCount() == 0 || sim_.ReaderCount() > 16)
        throw std::runtime_error("PcscStation: pcscd serves 1 to 16 readers");
    // Set before the waits below, which reach pcscd through libpcsclite, and libpcsclite reads
    // this name only once per process.
    setenv("PCSCLITE_CSOCK_NAME", pcscd_.SocketPath().c_str(), 1);

    std::string why;
    if (!sim_.Start(&why))
        throw std::runtime_error("PcscStation: simulator: " + why);
    if (!pcscd_.Start(sim_, IfdSimDriverPath(), &why))
        throw std::runtime_error("PcscStation: pcscd: " + why);
    // names_ receives pcscd's names in the simulator's reader order, the order the per-reader
    // waits below index by.
    if (!pcscsim::WaitForReaders(FriendlyNames(sim_), &names_, pcscsim::kPcscdWaitLimit, &why))
        Fail(why);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const auto state = sim_.Script(i).card.present ? pcscsim::SeenState::CardPresent
                                                       : pcscsim::SeenState::CardAbsent;
        if (!pcscsim::WaitForReaderState(names_[i], state, pcscsim::kPcscdWaitLimit, &why))
            Fail(why);
    }
}

PcscStation::~PcscStation() {
    // pcscd stops before the simulator it talks to, and dir_, the first member, is destroyed last
    // of all.
    pcscd_.Stop();
    sim_.Stop();
}

void PcscStation::Fail(const std::string &what) {
    std::string how;
    std::string message = "PcscStation: " + what;
    // A client sees pcscd's end (its socket closing) just before pcscd can be reaped.
    if (pcscd_.Exited(&how, std::chrono::seconds(1)))
        message += "; " + how;
    message += "\n---- pcscd log ----\n" + pcscd_.Log();
    throw std::runtime_error(message);
}

void PcscStation::SetCardPresent(std::size_t reader, bool present) {
    // The simulator changes at once; the wait covers pcscd noticing the change.
    sim_.SetCardPresent(reader, present);
    std::string why;
    if (!pcscsim::WaitForReaderState(names_.at(reader),
                                     present ? pcscsim::SeenState::CardPresent
                                             : pcscsim::SeenState::CardAbsent,
                                     pcscsim::kPcscdWaitLimit, &why))
        Fail(why);
}

void PcscStation::SetGone(std::size_t reader) {
    sim_.SetGone(reader);
    std::string why;
    if (!pcscsim::WaitForReaderState(names_.at(reader), pcscsim::SeenState::Unavailable,
                                     pcscsim::kPcscdWaitLimit, &why))
        Fail(why);
}

void PcscStation::StopPcscd() {
    pcscd_.Stop();
}

} // namespace testsupport
