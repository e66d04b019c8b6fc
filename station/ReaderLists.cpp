/*
 * Turns two snapshots of one road's reader names into arrival and departure events, and maps a
 * udev device to the COM name the port map gives it; both are plain lookups that keep no state.
 */
#include "station/ReaderWatch.h"

#include <algorithm>

std::vector<ReaderEvent> CompareReaderLists(ReaderRoad road, const std::vector<std::string> &before,
                                            const std::vector<std::string> &after,
                                            LineClock::time_point at) {
    std::vector<ReaderEvent> events;
    const auto has = [](const std::vector<std::string> &list, const std::string &name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // For example, before {A, B} and after {B, C} gives Left A, then Arrived C; a name listed
    // twice in before and absent from after gives two Left events.
    for (const std::string &name : before)
        if (!has(after, name))
            events.push_back({ReaderEvent::Change::Left, {road, name}, at});
    for (const std::string &name : after)
        if (!has(before, name))
            events.push_back({ReaderEvent::Change::Arrived, {road, name}, at});
    return events;
}

std::string ComNameOfDevice(const std::map<unsigned long, std::string> &portMap,
                            const std::string &devnode, const std::vector<std::string> &devlinks) {
    // The map is walked in ascending port number, so the lowest number wins when two entries name
    // the device; empty paths are skipped, so an empty devnode never matches one.
    for (const auto &[number, path] : portMap) {
        if (path.empty())
            continue;
        if (path == devnode || std::find(devlinks.begin(), devlinks.end(), path) != devlinks.end())
            return "COM" + std::to_string(number);
    }
    return {};
}
