// The reader scan of the default simulated station (PC/SC discovery, then
// the serial sweep), with 0, 3 and 10 silent ports added after its readers,
// swept one port at a time and side by side. Prints the wall time of each
// scan, the CPU time this process spent meanwhile (the scan and the serial
// simulators; pcscd is a process of its own) and the ratio of the two modes.
// It runs for about two minutes: the reply limits are real. The port
// directories it makes live in the station's directory, which goes with it.

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "sim/station/SimStation.h"
#include "station/PcscDiscovery.h"
#include "station/SerialSweep.h"
#include "station/StationState.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Timing {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Timing Scan(SweepMode mode) {
    ResetStation();
    Station().scanState = Scanning;
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    DiscoverPcscReaders();
    SweepSerialPortsWith(mode);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), CpuSeconds() - cpuBefore};
}

void PutEnvironment(const std::vector<std::string> &entries) {
    for (const std::string &entry : entries) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

// A port directory with the station's readers and the first `silent` of its
// silent ports, so one station (one pcscd per process) serves every count.
std::filesystem::path PortDirWith(const std::filesystem::path &stationPorts,
                                  const stationsim::StationDescription &description,
                                  unsigned silent) {
    const std::filesystem::path dir =
        stationPorts.parent_path() / ("com-" + std::to_string(silent));
    std::filesystem::create_directory(dir);
    std::vector<unsigned> coms;
    for (const auto &reader : description.serial)
        coms.push_back(reader.com);
    for (unsigned i = 0; i < silent; ++i)
        coms.push_back(description.silent[i].com);
    for (unsigned com : coms) {
        const std::string name = "COM" + std::to_string(com);
        std::filesystem::create_symlink(std::filesystem::read_symlink(stationPorts / name),
                                        dir / name);
    }
    return dir;
}

} // namespace

int main() {
    dlg::TheDialog().SetMessageBoxHandler([](std::u16string_view text, dlg::MessageIcon) {
        std::fprintf(stderr, "message box: %s\n", text::Narrow(text).c_str());
    });
    constexpr unsigned kFirstSilentPort = 5; // after the default station's COM1, COM3, COM4
    constexpr unsigned kMostSilentPorts = 10;
    stationsim::StationDescription description = stationsim::DefaultStation();
    for (unsigned i = 0; i < kMostSilentPorts; ++i)
        description.silent.push_back({0, kFirstSilentPort + i});
    stationsim::SimStation station(description);
    std::string why;
    if (!station.Start(&why)) {
        std::fprintf(stderr, "the station does not start: %s\n", why.c_str());
        return 1;
    }
    PutEnvironment(station.Environment());

    std::printf("%-13s %12s %12s %7s %16s %16s\n", "silent ports", "sequential", "parallel",
                "ratio", "CPU sequential", "CPU parallel");
    for (unsigned silent : {0u, 3u, kMostSilentPorts}) {
        const std::filesystem::path ports = PortDirWith(station.Dir() / "com", description, silent);
        setenv("COM_PORT_DIR", ports.c_str(), 1);
        const Timing sequential = Scan(SweepMode::Sequential);
        const Timing parallel = Scan(SweepMode::Parallel);
        std::printf("%-13u %10.2f s %10.2f s %7.2f %14.3f s %14.3f s\n", silent,
                    sequential.wallSeconds, parallel.wallSeconds,
                    parallel.wallSeconds / sequential.wallSeconds, sequential.cpuSeconds,
                    parallel.cpuSeconds);
        std::fflush(stdout);
    }
    return 0;
}
