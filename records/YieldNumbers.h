#pragma once

#include "records/RecordLine.h"

#include <cstdint>
#include <string>
#include <vector>

// What the yield page shows, gathered before anything is drawn: from the
// records of files, or from the database's views (the same numbers).

struct FirstPassYield {
    std::string day, kind;        // kind "" for records without one
    std::int64_t readers = 0;     // readers first tested that day
    std::int64_t passedFirst = 0; // of them, passed at the first test
};

struct StationYield {
    std::string station;
    std::int64_t tested = 0, passed = 0, untested = 0;
};

struct StepFailures {
    std::string step;
    std::int64_t failed = 0;
};

struct FailingReader {
    std::string start, station, kind, psn, step, reason;
};

struct YieldNumbers {
    std::vector<FirstPassYield> firstPass; // by day, then kind
    std::vector<StationYield> stations;    // by name
    std::vector<StepFailures> steps;       // most failures first, then by name
    std::vector<FailingReader> latest;     // newest first
    std::int64_t records = 0, tested = 0, passed = 0;
};

constexpr std::size_t kLatestFailures = 20;

struct YieldFilter {
    std::string since;   // a UTC date, 2026-03-04; empty: all
    std::string station; // empty: all
};

bool Included(const ShipRecord &record, const YieldFilter &filter);

// The numbers of records (each id once: the first line that has it).
YieldNumbers GatherYield(const std::vector<ShipRecord> &records, const YieldFilter &filter);
