/*
 * Reads the map from COM names to devices. It finds the first map file that exists, splits it into
 * lines and blank-separated words, checks each line and collects the entries keyed by COM number.
 * Each bad line is reported to standard error once per file and line. ParseComName is shared with
 * port name resolution, and the line and word splitters with the map editor. Parsing never stops
 * on a bad line, and only the first entry for a COM number is kept.
 */
#include "serial/PortMap.h"

#include "common/RegularFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace {

constexpr std::string_view kBlanks = " \t\r";

// `word` in quotes between two texts. Appended piece by piece: GCC 12 at -O2
// takes a literal + std::string for an overlapping copy (-Wrestrict).
std::string Quoted(std::string_view before, std::string_view word, std::string_view after) {
    std::string text(before);
    text += '\'';
    text += word;
    text += '\'';
    text += after;
    return text;
}

// What is wrong with a line of words; empty when it is an entry.
std::string LineProblem(const std::vector<std::string_view> &words, unsigned long &number) {
    // A line of one word, or of three (such as a trailing word that does not start with '#'),
    // fails here.
    if (words.size() != 2)
        return "expected 'COMn DEVICE-PATH'";
    if (!ParseComName(words[0], number))
        return Quoted("", words[0], " is no COM name (COM1, COM2, ...)");
    // words[1] cannot be empty: PortMapWords yields only words of at least one non-blank.
    if (words[1].front() != '/')
        return Quoted("the device path ", words[1], " does not start with '/'");
    return {};
}

std::string HomeDirectory() {
    // HOME is used only when it is absolute, else the passwd entry; when neither gives a directory
    // the result is empty, which makes the user map /.config/reader-kit/com-ports.
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    // The reentrant form: ports may be opened from several threads at once.
    passwd entry;
    passwd *user = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &user) == 0 && user && user->pw_dir)
        return user->pw_dir;
    return {};
}

// What a file that is not a regular one is, for the operator.
void ReportOnce(const std::string &file, const PortMapProblem &problem) {
    static std::mutex lock;
    static std::set<std::pair<std::string, std::size_t>> reported;
    const std::lock_guard<std::mutex> hold(lock);
    // Keyed by file and line number, so a problem with a line is printed once per process however
    // often the map is loaded.
    if (!reported.emplace(file, problem.line).second)
        return;
    if (problem.line == 0)
        std::fprintf(stderr, "%s: %s\n", file.c_str(), problem.what.c_str());
    else
        std::fprintf(stderr, "%s:%zu: %s; the line is ignored\n", file.c_str(), problem.line,
                     problem.what.c_str());
    std::fflush(stderr);
}

} // namespace

bool ParseComName(std::string_view name, unsigned long &number) {
    // COM plus 1 to 9 digits, so the value stays below 10^9 and fits any unsigned long.
    if (name.size() < 4 || name.size() > 12)
        return false;
    for (std::size_t i = 0; i < 3; ++i) {
        // OR-ing 0x20 folds 'C' (0x43) to 'c' (0x63), and likewise 'O' and 'M'; no other byte maps
        // to these letters.
        if ((name[i] | 0x20) != "com"[i])
            return false;
    }
    const std::string_view digits = name.substr(3);
    // Rejects leading zeros and with them COM0, so number is at least 1.
    if (digits[0] == '0')
        return false;
    number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        // For "COM12" this gives 1, then 1 * 10 + 2 = 12.
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

std::vector<std::string_view> PortMapLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A trailing '\n' adds no empty last line, but an empty line in the middle is kept, so the
        // count of lines matches file line numbers; a '\r' stays in the line, and PortMapWords
        // drops it as a blank.
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::vector<std::string_view> PortMapWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = line.find_first_not_of(kBlanks);
    // A '#' that starts a word ends the line: "COM7 /dev/ttyUSB0 # lab" gives two words, while a
    // '#' inside a word is kept.
    while (at != std::string_view::npos && line[at] != '#') {
        const std::size_t end = line.find_first_of(kBlanks, at);
        words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
    }
    return words;
}

PortMap PortMap::Parse(std::string_view text, std::vector<PortMapProblem> *problems) {
    PortMap map;
    std::size_t lineNumber = 0;
    for (const std::string_view line : PortMapLines(text)) {
        ++lineNumber;
        const std::vector<std::string_view> words = PortMapWords(line);
        if (words.empty())
            continue;
        unsigned long number = 0;
        std::string problem = LineProblem(words, number);
        // emplace keeps the first entry for a number, so a later duplicate is reported and the
        // earlier device stays.
        if (problem.empty() && !map.entries.emplace(number, std::string(words[1])).second)
            problem = "COM" + std::to_string(number) + " is listed a second time";
        // Problems are collected only when a list is given; the entries are built either way.
        if (!problem.empty() && problems)
            problems->push_back({lineNumber, std::move(problem)});
    }
    return map;
}

std::optional<std::string> PortMap::Lookup(unsigned long number) const {
    const auto entry = entries.find(number);
    if (entry == entries.end())
        return std::nullopt;
    return entry->second;
}

std::string UserPortMapFile() {
    // Relative values of XDG_CONFIG_HOME are to be ignored, like an unset one.
    const char *config = std::getenv("XDG_CONFIG_HOME");
    const std::string base =
        config && config[0] == '/' ? std::string(config) : HomeDirectory() + "/.config";
    return base + "/reader-kit/com-ports";
}

LoadedPortMap LoadPortMap(const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        std::string text;
        std::string why;
        const RegularFileState state = ReadRegularFile(file, text, why);
        // An absent file is skipped, so the next one in order is tried.
        if (state == RegularFileState::Absent)
            continue;
        std::vector<PortMapProblem> problems;
        // A map that exists but cannot be read still hides the ones after it,
        // so that no other map's ports are opened by surprise.
        if (state == RegularFileState::Unreadable)
            problems.push_back({0, "the port map cannot be read: " + why});
        // An unreadable file still ends the search: what text there is gets parsed, and why is
        // kept in unreadable.
        LoadedPortMap loaded{file, PortMap::Parse(text, &problems), why};
        for (const PortMapProblem &problem : problems)
            ReportOnce(file, problem);
        return loaded;
    }
    // No map file exists: file stays empty and the map has no entries.
    return {};
}

LoadedPortMap LoadPortMap() {
    return LoadPortMap({UserPortMapFile(), kSystemPortMapFile});
}
