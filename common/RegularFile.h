#pragma once

#include <string>

enum class RegularFileState { Absent, Read, Unreadable };

// Reads a small file whole (a port map, station.conf, a journal) without
// ever waiting on it: a FIFO, a device or anything else but a regular file
// in its place is reported, never read (the type is checked before the open
// and again on the descriptor, which is opened with O_NONBLOCK). A path that
// leads nowhere is Absent; why says what is wrong when Unreadable.
RegularFileState ReadRegularFile(const std::string &file, std::string &text, std::string &why);
