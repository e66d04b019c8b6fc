/*
 * Maps message ids to the text shown on the console and the text written to the run's log, and
 * routes every message to both. ConsoleText and LogText share CommonText for ids worded alike, and
 * differ for the banner, the usage, progress lines and the closing message. The show and log
 * functions consult the ToolState's silent flag and logFile pointer. openLog points logFile at the
 * single process-wide RunLog, and closeLog clears it, so messages before openLog or after closeLog
 * reach the console only.
 */
#include "rkt/Catalogue.h"

#include "rkt/RunLog.h"

#include <cstdio>
#include <cstring>

void ResetToolState(ToolState &tool) {
    // Zeroes every byte of the state, including the log pointer and the silent flag.
    std::memset(&tool, 0, sizeof tool);
}

namespace {

constexpr std::string_view kBanner = "\nRKT Console Application\n"
                                     "Firmware download tool for Varnex Series readers\n"
                                     "Part of the reader production kit\n"
                                     "All rights reserved.\n"
                                     "\n";

constexpr std::string_view kUsageHead =
    "USAGE: \"rkt [/<switch>] <filename>.bin [COM<x>] [<Baudrate>]\"\n";
constexpr std::string_view kUsageHeadLog = "USAGE: \"rkt [/<switch>] <filename>.bin\"\n";
constexpr std::string_view kUsageBody =
    " Where,\n"
    "   \"rkt\" is the Application Name\n"
    "   \"[/<switch>]\" is optional. It accepts the following switches\n"
    "      \"/h\" -> Display this help\n"
    "      \"/s\" -> Silent Mode\n"
    "   \"<filename>.bin\" is the binary file to be sent to the device\n"
    "   \"[COM<x>]\" is the COM port number to which the serial device is connected. This is an "
    "optional field\n"
    "   \"[<Baudrate>]\" is the baudrate at which the serial device would be communicated. This is "
    "a mandatory field if COM<x> field exists.\n\n"
    "COMMAND LINE EXAMPLES:\n";
constexpr std::string_view kUsageExamples = "For USB devices\t: rkt sample.bin\n"
                                            "For Serial devices\t: rkt sample.bin COM1 9600\n";
constexpr std::string_view kUsageExamplesLog =
    "For USB devices\t: rkt SampleUsbFw.bin\n"
    "For Serial devices\t: rkt SampleSerFw.bin COM1 9600\n";

const std::string kHyphens(58, '-');

constexpr std::string_view kFreeing = "Freeing up allocated memory...\n";

std::string Format(const char *format, const char *text) {
    // Room for a path of kPathCap plus the words around it; snprintf truncates anything longer.
    char buffer[ToolState::kPathCap + 64];
    std::snprintf(buffer, sizeof buffer, format, text);
    return buffer;
}

std::string Format(const char *format, int a, int b) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

std::string LocalTimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return AsctimeText(local);
}

// The console text, for ids whose log text is the same.
std::string CommonText(MessageId id, const ToolState &tool, int a, int b) {
    // Ids it does not handle give an empty string, which LogText turns into no log line.
    switch (id) {
    case MsgOpeningFile:
        return Format("Opening file \"%s\"...", tool.imagePath);
    case MsgGettingDeviceHandles:
        return "Getting device handles...\n";
    case MsgReadingBinFile:
        return "Reading the bin file...\n";
    case MsgVerifyingHardwareVersion:
        return "Veriying the hardware version...";
    case MsgValidatingSign1:
        return "Validating SIGN#1...";
    case MsgValidatingSign2:
        return "Validating SIGN#2...";
    case MsgValidatingFirmwareType:
        return "Validating Firmware Type...";
    case MsgIssuingAltDownload:
        return "Issuing AltDownload command...";
    case MsgDownloadingFirmware:
        return "Downloading firmware...";
    case MsgIssuingDetach:
        return "Issuing detach command...";
    case MsgStartingDownload:
        return "Starting the download process...\n";
    case MsgPassed:
        return " PASSED\n";
    case MsgComPortOpened:
        return "COM Port opened successfully\n";
    case MsgDownloadProgress:
        return Format("\rDownloading firmware...%d/%d...", a, b);
    // The warning is framed by two lines of 58 hyphens.
    case MsgUnplugWarning:
        return "\n" + kHyphens + "\n" +
               "KINDLY DONOT UNPLUG THE READER DURING THE DOWNLOAD PROCESS\n" + kHyphens + "\n\n";
    case MsgSkipped:
        return " SKIPPED\n";
    case MsgFreeingMemory:
        return std::string(kFreeing);
    case MsgInvalidCommandLine:
        return "ERROR: Invalid Command Line\nTo see help, type \"rkt /h\"\n\n";
    case MsgNoMemory:
        return "ERROR: Unable to allocate memory\n";
    case MsgNoDirectory:
        return "ERROR: Not able to retrieve the directory!\n";
    case MsgNoLogFile:
        return "ERROR: Unable to create the log file!\n";
    case MsgFileMissing:
        return Format("ERROR: \"%s\" \n\t- FILE DOES NOT EXIST\n", tool.imagePath);
    case MsgDeviceNotFound:
        return "ERROR: Device not found!\n";
    case MsgPathTooLong:
        return "ERROR: The path of the bin file is longer than 259 characters\n";
    case MsgFileEmpty:
        return "ERROR: The file does not contain any info\n";
    case MsgBinaryInvalid:
        return "ERROR: The binary is not valid\n";
    case MsgAltDownloadError:
        return "ERROR: In IOCTL_RKT_ALTDOWNLOAD\n";
    case MsgDownloadIoctlError:
        return "ERROR: In IOCTL_RKT_DOWNLOAD\n";
    case MsgDetachError:
        return "ERROR: In IOCTL_RKT_DETACH\n";
    case MsgDownloadFailed:
        return "ERROR: Downloading failed!\n";
    case MsgFailed:
        return " FAILED\n";
    case MsgPayloadTooLarge:
        return "ERROR: The firmware is larger than 126974 bytes\n";
    case MsgMultipleReaders:
        return "ERROR: Multiple Readers are not supported!\n";
    case MsgTooManyBlocks:
        return "ERROR: The firmware is too large for a serial download (more than 255 blocks)\n";
    case MsgInvalidComNumber:
        return "ERROR: Invalid COM number entered\n";
    case MsgInvalidBaudrate:
        return "ERROR: Invalid Baudrate entered\n";
    case MsgOpeningComPort:
        return "ERROR: Opening COM Port...\n";
    default:
        return {};
    }
}

// Flushing each write makes progress lines, which go back to the line start with a carriage
// return, appear at once.
void Write(std::FILE *stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

constexpr const char *kLogName = "rkt.log";

// The run's log: one per process, as the run is.
RunLog runLog;

} // namespace

std::string AsctimeText(const std::tm &local) {
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    // Indexes are wrapped into range before the lookup, so they never read outside the tables:
    // tm_mon -1 gives (-1 % 12 + 12) % 12 = 11, Dec. The text ends with a newline, as asctime's
    // does.
    std::snprintf(buffer, sizeof buffer, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                  kDays[(local.tm_wday % 7 + 7) % 7], kMonths[(local.tm_mon % 12 + 12) % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
    return buffer;
}

std::string ConsoleText(MessageId id, const ToolState &tool, int a, int b) {
    switch (id) {
    case MsgBanner:
        return std::string(kBanner);
    case MsgUsage:
        return std::string(kUsageHead) + std::string(kUsageBody) + std::string(kUsageExamples);
    default:
        return CommonText(id, tool, a, b);
    }
}

bool LogText(MessageId id, const ToolState &tool, std::string &text, int a, int b) {
    switch (id) {
    case MsgBanner:
        // The log starts each run with its local time instead of the banner. With the stamp's own
        // newline, this leaves a blank line after it.
        text = LocalTimeStamp() + "\n";
        return true;
    case MsgUsage:
        text =
            std::string(kUsageHeadLog) + std::string(kUsageBody) + std::string(kUsageExamplesLog);
        return true;
    case MsgComPortOpened:
    case MsgDownloadProgress:
    case MsgUnplugWarning:
        // False keeps the COM port note, the progress counter and the unplug warning out of the
        // log.
        return false;
    case MsgFreeingMemory:
        // The closing message is followed by a blank line and a separator, which ends the run's
        // part of the log.
        text = std::string(kFreeing) + "\n" + SeparatorLine();
        return true;
    default:
        text = CommonText(id, tool, a, b);
        return !text.empty();
    }
}

void logMessage(const ToolState &tool, MessageId id, int a, int b) {
    std::string text;
    // Nothing is logged before openLog has attached a log, or for ids that LogText refuses.
    if (tool.logFile && LogText(id, tool, text, a, b))
        tool.logFile->Write(text);
}

void showMessage(const ToolState &tool, MessageId id, int a, int b) {
    // Silent mode hides only the console; the log still gets every message.
    if (!tool.silent)
        Write(stdout, ConsoleText(id, tool, a, b));
    logMessage(tool, id, a, b);
}

void showText(const ToolState &tool, std::string_view text) {
    consoleText(tool, text);
    logText(tool, text);
}

void logText(const ToolState &tool, std::string_view text) {
    if (tool.logFile)
        tool.logFile->Write(text);
}

void consoleText(const ToolState &tool, std::string_view text) {
    if (!tool.silent)
        Write(stdout, text);
}

bool openLog(ToolState &tool) {
    // The log goes beside the program first, unless the program sits in a system folder; the name
    // is joined to moduleDir as it stands.
    if (LogBesideProgram(tool.moduleDir) && runLog.Open(std::string(tool.moduleDir) + kLogName))
        tool.logFile = &runLog;
    // Where the operator cannot write (a copy in a read-only folder), the
    // log goes to the current directory, where the closing line tells them
    // to look.
    else if (runLog.Open(kLogName))
        tool.logFile = &runLog;
    else
        showMessage(tool, MsgNoLogFile);
    return tool.logFile != nullptr;
}

void closeLog(ToolState &tool) {
    if (tool.logFile)
        tool.logFile->Close();
    // Cleared so that later messages skip the closed log.
    tool.logFile = nullptr;
}

bool LogBesideProgram(std::string_view moduleDir) {
    // What a package installs lives under /usr (/bin and /sbin are links
    // into it, or its old places); nothing but the package writes there.
    for (std::string_view system : {"/usr/", "/bin/", "/sbin/"})
        if (moduleDir.starts_with(system))
            return false;
    return true;
}
