#pragma once

#include "rkt/ToolState.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The numbered texts of rkt. 0..127 report progress, 129..149 are errors.
// Each id has a console text and a log text; most log texts are the console
// text, some ids have none.
enum MessageId : std::uint8_t {
    MsgBanner = 0, // console: banner; log: time stamp
    MsgUsage = 1,
    MsgOpeningFile = 2, // with imagePath
    MsgGettingDeviceHandles = 4,
    MsgReadingBinFile = 5,
    MsgVerifyingHardwareVersion = 6,
    MsgValidatingSign1 = 7,
    MsgValidatingSign2 = 8,
    MsgValidatingFirmwareType = 9,
    MsgIssuingAltDownload = 10,
    MsgDownloadingFirmware = 11,
    MsgIssuingDetach = 12,
    MsgStartingDownload = 13,
    MsgPassed = 15,
    MsgComPortOpened = 21,
    MsgDownloadProgress = 22, // with current block and block count
    MsgUnplugWarning = 23,
    MsgSkipped = 25,
    MsgFreeingMemory = 127,
    MsgInvalidCommandLine = 129,
    MsgNoMemory = 130,
    MsgNoDirectory = 131,
    MsgNoLogFile = 132,
    MsgFileMissing = 133, // with imagePath
    MsgDeviceNotFound = 134,
    MsgPathTooLong = 135,
    MsgFileEmpty = 136,
    MsgBinaryInvalid = 137,
    MsgAltDownloadError = 138,
    MsgDownloadIoctlError = 139,
    MsgDetachError = 140,
    MsgDownloadFailed = 141,
    MsgFailed = 142,
    MsgPayloadTooLarge = 143,
    MsgMultipleReaders = 144,
    MsgTooManyBlocks = 145,
    MsgInvalidComNumber = 146,
    MsgInvalidBaudrate = 147,
    MsgOpeningComPort = 148,
};

// The two forms of a message. A message that has no log text yields false
// from LogText. Ids outside the catalogue have neither form.
std::string ConsoleText(MessageId id, const ToolState &tool, int a = 0, int b = 0);
bool LogText(MessageId id, const ToolState &tool, std::string &text, int a = 0, int b = 0);

// Console text unless silent, then the log text when a log is open.
void showMessage(const ToolState &tool, MessageId id, int a = 0, int b = 0);
void logMessage(const ToolState &tool, MessageId id, int a = 0, int b = 0);

// Texts outside the catalogue: to the console (unless silent) and the log,
// or to one of them.
void showText(const ToolState &tool, std::string_view text);
void logText(const ToolState &tool, std::string_view text);
void consoleText(const ToolState &tool, std::string_view text);

// Opens "rkt.log" beside the program, else in the current directory; only
// when both fail does the operator get "ERROR: Unable to create the log
// file!". Returns whether a log is open. Texts go into the run's block,
// which closeLog appends to the file whole.
bool openLog(ToolState &tool);
void closeLog(ToolState &tool);

// False for a program a package installed (under /usr): its log goes to
// the current directory.
bool LogBesideProgram(std::string_view moduleDir);

// The log's form of the time stamp: asctime's layout, always in English.
std::string AsctimeText(const std::tm &local);
