/*
 * Rewrites a port map's text line by line, keeping every line that does not name the given COM
 * number. Each line goes through PortMapLines, and a line matches when its first word parses as
 * that COM number. Assigning replaces the first matching line in place and appends an entry when
 * there is none. Unassigning drops every matching line.
 */
#include "comports/MapEdit.h"

#include "serial/PortMap.h"

#include <vector>

namespace {

// Whether the line's first word is COM<number>, whatever follows it.
bool Names(std::string_view line, unsigned long number) {
    const std::vector<std::string_view> words = PortMapWords(line);
    unsigned long listed = 0;
    // A line with no words never names a port.
    return !words.empty() && ParseComName(words.front(), listed) && listed == number;
}

std::string Entry(unsigned long number, const std::string &device) {
    return "COM" + std::to_string(number) + " " + device;
}

} // namespace

std::string AssignInMap(std::string_view text, unsigned long number, const std::string &device) {
    std::string out;
    bool written = false;
    for (const std::string_view line : PortMapLines(text)) {
        if (!Names(line, number)) {
            // Every kept line is written back ending in "\n".
            out.append(line).append("\n");
        } else if (!written) {
            out += Entry(number, device) + "\n";
            written = true;
        }
    }
    if (!written)
        out += Entry(number, device) + "\n";
    return out;
}

std::string UnassignInMap(std::string_view text, unsigned long number, bool &found) {
    std::string out;
    found = false;
    for (const std::string_view line : PortMapLines(text)) {
        // Every matching line is removed, not only the first.
        if (Names(line, number))
            found = true;
        else
            out.append(line).append("\n");
    }
    return out;
}
