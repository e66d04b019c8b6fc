#pragma once

#include <string>

// What rkt prints on either download path, as the process tests expect it.
namespace rkttest {

inline const std::string kWarning =
    "Starting the download process...\n\n" + std::string(58, '-') +
    "\nKINDLY DONOT UNPLUG THE READER DURING THE DOWNLOAD PROCESS\n" + std::string(58, '-') +
    "\n\n";
inline const std::string kClosing = "Freeing up allocated memory...\n"
                                    "For more info, see \"rkt.log\" in the current path...\n"
                                    "Press any key to exit...\n";

inline std::string Opening(const std::string &path) {
    return "Opening file \"" + path + "\"... PASSED\n";
}

inline std::string VersionStage(const std::string &path, const std::string &verdict) {
    return Opening(path) + "Reading the bin file...\nVeriying the hardware version..." + verdict;
}

// The download stage's reading of the image, up to the firmware type's verdict.
inline std::string Validation(const std::string &path,
                              const std::string &typeVerdict = " PASSED\n") {
    return Opening(path) +
           "Reading the bin file...\nValidating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
           "Validating Firmware Type..." +
           typeVerdict;
}

// The line that closes each run's block in rkt.log: 66 macrons in UTF-8.
inline std::string Separator() {
    std::string line;
    for (int i = 0; i < 66; ++i)
        line += "\xC2\xAF";
    return line + "\n";
}

} // namespace rkttest
