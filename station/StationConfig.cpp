/*
 * Loads the station's name and database setting from up to two "key = value" files, the user's
 * first and then the system one. Problems are collected in the config instead of stopping the
 * load. ParseStationConfig keeps the first value seen for each key and treats a field that is
 * already non-empty as set. A value from the user file therefore survives a repeat in the system
 * file. StationName uses the configured name or falls back to the host name.
 */
#include "station/StationConfig.h"

#include "common/RegularFile.h"
#include "serial/PortMap.h"

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace {

std::string_view Trimmed(std::string_view text) {
    // Trims spaces, tabs and carriage returns. An all-blank line becomes empty.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    // For "  a b \r", first is 2 and the last kept character is at 4, so the length is 3 and the
    // result is "a b".
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file's bytes; nullopt when it is absent. Read as a port map is: a FIFO
// or a device in its place must neither hold the station nor be opened.
std::optional<std::string> ReadConfigFile(const std::string &file, StationConfig *config) {
    std::string text, why;
    switch (ReadRegularFile(file, text, why)) {
    case RegularFileState::Absent:
        return std::nullopt;
    case RegularFileState::Unreadable:
        // An unreadable file is listed as a problem but still returns a value, so the caller
        // parses whatever text holds.
        config->problems.push_back(file + ": cannot be read (" + why + "), ignored");
        break;
    case RegularFileState::Read:
        break;
    }
    return text;
}

} // namespace

void ParseStationConfig(std::string_view text, const std::string &file, StationConfig *config) {
    // A field filled before this call counts as already set, so earlier files win.
    bool nameSet = !config->name.empty(), databaseSet = !config->database.empty();
    std::size_t number = 0;
    for (const std::string_view raw : PortMapLines(text)) {
        const std::string_view line = Trimmed(raw);
        // Blank and comment lines are counted too, so reported line numbers match the file.
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t equals = line.find('=');
        const std::string_view key = Trimmed(line.substr(0, equals));
        // Without '=', substr(0, npos) makes the whole line the key, and the value stays empty.
        const std::string_view value = equals == std::string_view::npos
                                           ? std::string_view()
                                           : Trimmed(line.substr(equals + 1));
        const std::string where = file + ":" + std::to_string(number) + ": ";
        // "name =" with nothing after it is reported as a problem rather than clearing the field.
        if (equals == std::string_view::npos || value.empty()) {
            config->problems.push_back(where + "not \"key = value\"");
        } else if (key == "name") {
            // A repeated key, even within one file, is ignored without a problem.
            if (!nameSet)
                config->name = value;
            nameSet = true;
        } else if (key == "database") {
            if (!databaseSet)
                config->database = value;
            databaseSet = true;
        } else {
            config->problems.push_back(where + "unknown key \"" + std::string(key) +
                                       "\" (name, database)");
        }
    }
}

std::vector<std::string> StationConfigFiles() {
    // The user's config directory of the kit is where its port map lives.
    const std::filesystem::path user =
        std::filesystem::path(UserPortMapFile()).parent_path() / kStationConfigName;
    // The user file comes first, so its values take precedence in LoadStationConfig.
    return {user.string(), kSystemStationConfig};
}

StationConfig LoadStationConfig() {
    StationConfig config;
    for (const std::string &file : StationConfigFiles()) {
        if (const std::optional<std::string> text = ReadConfigFile(file, &config))
            ParseStationConfig(*text, file, &config);
    }
    return config;
}

std::string StationName(const StationConfig &config) {
    if (!config.name.empty())
        return config.name;
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminator even if the name is
    // truncated. On failure the buffer stays empty.
    gethostname(host, sizeof host - 1);
    return host;
}
