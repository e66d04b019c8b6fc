#include "comports/MapEdit.h"

#include "serial/PortMap.h"

#include <vector>

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Whether the line's first word is COM<number>, whatever follows it.
bool Names(std::string_view line, unsigned long number) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return false;
    const std::size_t end = line.find_first_of(" \t\r", start);
    unsigned long listed = 0;
    return ParseComName(line.substr(start, end == std::string_view::npos ? end : end - start),
                        listed) &&
           listed == number;
}

std::string Entry(unsigned long number, const std::string &device) {
    return "COM" + std::to_string(number) + " " + device;
}

} // namespace

std::string AssignInMap(std::string_view text, unsigned long number, const std::string &device) {
    std::string out;
    bool written = false;
    for (const std::string_view line : Lines(text)) {
        if (!Names(line, number)) {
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
    for (const std::string_view line : Lines(text)) {
        if (Names(line, number))
            found = true;
        else
            out.append(line).append("\n");
    }
    return out;
}
