#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The port map: which device a COM name stands for on this station.
//
//   # comment                         a line whose first non-blank is '#'
//                                     blank lines are ignored
//   COM7   /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1XYZ-if00-port0
//   ^^^^   ^ an absolute device path, taken as it stands
//   COMn (any case, n from 1, no leading zero), blanks, the path; after the
//   path only blanks, or blanks and a '#' comment
//
// A line that is none of these, or a second line for a COM name already
// listed, is a problem: it is reported with its line number and ignored, and
// the rest of the map still holds.

struct PortMapProblem {
    std::size_t line; // from 1; 0 for the file as a whole (it cannot be read)
    std::string what;
};

class PortMap {
  public:
    // Never fails: every line that does not fit goes to problems (when given).
    static PortMap Parse(std::string_view text, std::vector<PortMapProblem> *problems = nullptr);

    // The device of COM<number>; nullopt when the map does not list it.
    std::optional<std::string> Lookup(unsigned long number) const;
    const std::map<unsigned long, std::string> &Entries() const { return entries; }

  private:
    std::map<unsigned long, std::string> entries;
};

// "COMn" in any case with n >= 1 and no leading zero; n in number.
bool ParseComName(std::string_view name, unsigned long &number);

// The lines of a map's text without their '\n', and the words of one line up
// to a '#' that starts a word: what the parser reads and com-ports edits.
std::vector<std::string_view> PortMapLines(std::string_view text);
std::vector<std::string_view> PortMapWords(std::string_view line);

// Where the map may live, in the order they are asked: the user's
// ($XDG_CONFIG_HOME/reader-kit/com-ports, by default
// ~/.config/reader-kit/com-ports), then the station's
// (/etc/reader-kit/com-ports). Only the first that exists is read.
std::string UserPortMapFile();
constexpr const char *kSystemPortMapFile = "/etc/reader-kit/com-ports";

struct LoadedPortMap {
    std::string file; // empty when no map file exists
    PortMap map;
    std::string unreadable; // why the file cannot be read; empty when it was
};

// Reads the first of files that exists. Its problems go to standard error
// as "FILE:LINE: what", each only once per process, however often the map is
// read (every port open reads it).
LoadedPortMap LoadPortMap(const std::vector<std::string> &files);
LoadedPortMap LoadPortMap(); // the user's, then the station's
