#include "fuzz/Harness.h"
#include "serial/PortMap.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// The bytes are a port map file. Whatever they hold, every entry is a COM
// number from 1 with an absolute device path of one word; every problem
// names a line of the file; the entries written out again as a map read back
// as the same entries without a problem; and the problems' list is only a
// report: the map is the same without it.

namespace {

void CheckEntries(const PortMap &map) {
    for (const auto &[number, device] : map.Entries()) {
        FUZZ_CHECK(number >= 1);
        FUZZ_CHECK(!device.empty() && device.front() == '/');
        FUZZ_CHECK(device.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(map.Lookup(number) == device);
    }
    FUZZ_CHECK(!map.Lookup(0).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::size_t lines =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

    std::vector<PortMapProblem> problems;
    const PortMap map = PortMap::Parse(text, &problems);
    CheckEntries(map);
    for (const PortMapProblem &problem : problems)
        FUZZ_CHECK(problem.line >= 1 && problem.line <= lines && !problem.what.empty());
    FUZZ_CHECK(PortMap::Parse(text).Entries() == map.Entries());

    std::string written;
    for (const auto &[number, device] : map.Entries())
        written += "COM" + std::to_string(number) + " " + device + "\n";
    std::vector<PortMapProblem> again;
    FUZZ_CHECK(PortMap::Parse(written, &again).Entries() == map.Entries());
    FUZZ_CHECK(again.empty());
    return 0;
}
