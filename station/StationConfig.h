#pragma once

#include <string>
#include <string_view>
#include <vector>

// The station's settings for the records, in "station.conf" of the user's
// config directory ($XDG_CONFIG_HOME/reader-kit/, by default
// ~/.config/reader-kit/) and of /etc/reader-kit/; of each key, the user's
// value wins.
//
//   # comment                 a line whose first non-blank is '#'
//   name = bench-3            the station's name in its test records
//   database = host=db1 dbname=line     where its records are shipped: a
//                             libpq connection string or URI, as for psql
//
// Blanks around the key and the value are not part of them. A line that is
// none of these is a problem, reported as "FILE:LINE: what" and ignored.

struct StationConfig {
    std::string name;     // empty: the host name stands for it
    std::string database; // empty: records are not shipped from the station
    std::vector<std::string> problems;
};

constexpr char kStationConfigName[] = "station.conf";
constexpr char kSystemStationConfig[] = "/etc/reader-kit/station.conf";

// The keys of one file's text; keys set in *config stay as they are.
void ParseStationConfig(std::string_view text, const std::string &file, StationConfig *config);

// The user's file, then the station's.
std::vector<std::string> StationConfigFiles();
StationConfig LoadStationConfig();

// The configured name, else the host name.
std::string StationName(const StationConfig &config);
