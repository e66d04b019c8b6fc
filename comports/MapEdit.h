#pragma once

#include <string>
#include <string_view>

// Edits of a port map's text (the syntax is in serial/PortMap.h) that keep
// every other line as the user wrote it, comments and mistakes included.

// The text with COM<number> standing for device: the first line of that COM
// name becomes "COM<number> device", later ones go; without such a line, one
// is appended.
std::string AssignInMap(std::string_view text, unsigned long number, const std::string &device);

// The text without the lines of COM<number>; found says whether there were any.
std::string UnassignInMap(std::string_view text, unsigned long number, bool &found);
