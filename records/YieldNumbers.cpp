/*
 * Turns records into the yield page's numbers in one pass. Each id counts once, at its first line,
 * and only records that pass the day and station filter count. Per-station totals, failed-step
 * counts and each reader's earliest test with a verdict are gathered in maps, whose key order
 * gives the sorted output lists.
 */
#include "records/YieldNumbers.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace {

// A reader is its kind and PSN; a record without a PSN is a reader of its own.
std::string ReaderKey(const ShipRecord &r) {
    // The newline keeps kind and PSN apart in one key. Falling back to the id makes each PSN-less
    // record its own reader.
    return r.kind + '\n' + (r.psnHex.empty() ? r.id : r.psnHex);
}

} // namespace

bool Included(const ShipRecord &record, const YieldFilter &filter) {
    // Days compare as strings, which orders them only while both use the same fixed-width form.
    return (filter.since.empty() || record.day >= filter.since) &&
           (filter.station.empty() || record.station == filter.station);
}

YieldNumbers GatherYield(const std::vector<ShipRecord> &records, const YieldFilter &filter) {
    YieldNumbers numbers;
    std::set<std::string> seen;
    std::map<std::string, StationYield> stations;
    std::map<std::string, std::int64_t> steps;
    std::map<std::string, const ShipRecord *> firstTests; // reader -> first test with a verdict
    std::vector<const ShipRecord *> failures;
    for (const ShipRecord &r : records) {
        if (!Included(r, filter) || !seen.insert(r.id).second)
            continue;
        ++numbers.records;
        StationYield &station = stations[r.station];
        station.station = r.station;
        if (!r.passed) {
            ++station.untested;
            continue;
        }
        ++numbers.tested;
        ++station.tested;
        if (*r.passed) {
            ++numbers.passed;
            ++station.passed;
        } else {
            failures.push_back(&r);
            if (!r.failedStep.empty())
                ++steps[r.failedStep];
        }
        // The earliest test wins, by start and then by id, so record order does not matter. A
        // reader that fails on one day and passes later counts once, on the failing day, with no
        // first pass.
        const ShipRecord *&first = firstTests[ReaderKey(r)];
        if (!first || std::tie(r.start, r.id) < std::tie(first->start, first->id))
            first = &r;
    }
    std::map<std::pair<std::string, std::string>, FirstPassYield> firstPass;
    for (const auto &[key, r] : firstTests) {
        FirstPassYield &y = firstPass[{r->day, r->kind}];
        y.day = r->day;
        y.kind = r->kind;
        ++y.readers;
        y.passedFirst += *r->passed ? 1 : 0;
    }
    for (auto &[key, y] : firstPass)
        numbers.firstPass.push_back(y);
    for (auto &[name, s] : stations)
        numbers.stations.push_back(s);
    for (auto &[step, failed] : steps)
        numbers.steps.push_back({step, failed});
    // Stable, so equal counts keep the map's name order.
    std::stable_sort(
        numbers.steps.begin(), numbers.steps.end(),
        [](const StepFailures &a, const StepFailures &b) { return a.failed > b.failed; });
    std::sort(failures.begin(), failures.end(), [](const ShipRecord *a, const ShipRecord *b) {
        return std::tie(a->start, a->id) > std::tie(b->start, b->id);
    });
    for (std::size_t i = 0; i < failures.size() && i < kLatestFailures; ++i) {
        const ShipRecord &r = *failures[i];
        numbers.latest.push_back({r.start, r.station, r.kind, r.psnHex, r.failedStep, r.reason});
    }
    return numbers;
}
