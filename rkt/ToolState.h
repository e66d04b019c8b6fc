#pragma once

#include <cstddef>
#include <cstdint>

class RunLog;

// Everything one run of rkt knows, cleared at start. Paths are the bytes the
// kernel gives us (Linux paths are byte strings), kept in fixed arrays of
// the tool's widths; every copy into them is checked against the width
// first, so a field is refused rather than cut.
struct ToolState {
    static constexpr std::size_t kPathCap = 260; // path characters + NUL
    static constexpr std::size_t kComPortCap = 6;

    bool silent;
    bool serialMode;
    bool downloadMode;
    char moduleDir[kPathCap]; // ends in '/'
    char imagePath[kPathCap];
    RunLog *logFile;           // open, or none
    char comPort[kComPortCap]; // as typed, e.g. "COM1"
    std::int32_t baudRate;
};

void ResetToolState(ToolState &tool);
