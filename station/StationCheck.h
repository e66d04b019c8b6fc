#pragma once

#include "readers/PcscReader.h"
#include "serial/LowLatency.h"
#include "serial/PortOpen.h"
#include "station/StationState.h"

#include <string>
#include <vector>

// The station check (tavisto --check): one line per thing a station needs,
// "ok", "warn" or "FAIL", what was found and, when it is not ok, the fix in
// one sentence. The facts are gathered elsewhere (StationFacts.h); turning
// them into lines is kept pure so every verdict can be read from a table.

enum class CheckLevel { Ok, Warn, Fail };

struct CheckLine {
    CheckLevel level = CheckLevel::Ok;
    std::string subject; // "pcscd", "COM3", "LogQVO.txt"
    std::string found;
    std::string fix; // one sentence; empty for ok
};

// "ok   subject: found", "FAIL subject: found; fix: fix".
std::string FormatCheckLine(const CheckLine &line);
// 0 when no line failed, else 1.
int CheckExitStatus(const std::vector<CheckLine> &lines);

struct PcscdFacts {
    LONG result = SCARD_S_SUCCESS; // of SCardEstablishContext
    std::string version;           // "1.9.9"; empty when it cannot be learnt
    bool silent = false;           // connected, and no answer within the limit
};
CheckLine PcscdCheck(const PcscdFacts &facts);

struct PcscReaderFacts {
    std::string name;
    ReaderKind kind = OtherPcsc;
    bool sharedMode = false; // no eight-zero mark: reached through a card
    bool cardMissing = false;
    EscapeRoad road = EscapeRoad::None;
    std::string psnHex; // eight hex digits when identified
    std::string version;
};
CheckLine PcscReaderCheck(const PcscReaderFacts &facts);
// The line when pcscd lists no reader.
CheckLine NoPcscReaderCheck();

enum class PortSource { ComPortDir, MapFile, TtyS };

struct PortFacts {
    std::string name; // "COM3"
    std::string path; // what the name resolves to
    PortSource source = PortSource::TtyS;
    std::string mapFile; // with MapFile
    bool exists = true;  // false: a mapped device that is not there
    SerialFailure openFailure = SerialFailure::None;
    std::string openFailureText; // the operator's reason, when it did not open
    LowLatencyAnswer lowLatency = LowLatencyAnswer::NotOffered;
    std::string driver; // the kernel's driver ("ftdi_sio"); empty for a pseudo-terminal
};
CheckLine PortCheck(const PortFacts &facts);
// The line for a port map that exists but cannot be read (why: "a FIFO",
// "Permission denied"): its COM names fall back to ttyS.
CheckLine PortMapCheck(const std::string &file, const std::string &why);
// The line when no COM name resolves to anything.
CheckLine NoSerialPortCheck();

struct ModemManagerFacts {
    std::vector<int> pids;               // of running ModemManager processes
    std::vector<std::string> usbPorts;   // "COM3 (/dev/ttyUSB0)"
    std::vector<std::string> notIgnored; // those udev does not mark ID_MM_DEVICE_IGNORE
};
CheckLine ModemManagerCheck(const ModemManagerFacts &facts);

struct BeepFacts {
    std::string device; // as opened
    bool named = false; // from TAVISTO_BEEP_DEVICE
    std::string error;  // why it would not open; empty when it did
};
CheckLine BeepCheck(const BeepFacts &facts);

enum class FileKind { Absent, Regular, Directory, Fifo, Other };

struct WorkFileFacts {
    std::string name;      // "LogQVO.txt"
    std::string directory; // the working directory
    FileKind kind = FileKind::Absent;
    bool writable = false; // the file opens for appending, or the directory takes a new file
    std::string error;     // why not
};
CheckLine WorkFileCheck(const WorkFileFacts &facts);
