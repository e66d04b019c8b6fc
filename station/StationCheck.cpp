/*
 * Turns facts gathered about the station into CheckLines, each with a level, a subject, what was
 * found and, for a line that is not ok, a one-sentence fix. Each check function tests its facts in
 * a fixed order and returns at the first case that matches, so an earlier case hides any later
 * one. Small helpers put enum values and PC/SC codes into operator words. FormatCheckLine renders
 * one line as text, and CheckExitStatus turns all the lines into the program's exit status.
 */
#include "station/StationCheck.h"

#include "readers/PcscdProbe.h"
#include "serial/OpenFailures.h"
#include "station/EscapeHint.h"

#include <algorithm>

namespace {

const char *LevelWord(CheckLevel level) {
    switch (level) {
    case CheckLevel::Ok:
        // Padded to four characters like "warn" and "FAIL", so subjects line up. With the space
        // added by FormatCheckLine, a line reads "ok   pcscd: reachable".
        return "ok  ";
    case CheckLevel::Warn:
        return "warn";
    // Covers Fail and any value outside the enum.
    default:
        return "FAIL";
    }
}

// fix defaults to empty, which is what every Ok line passes.
CheckLine Line(CheckLevel level, std::string subject, std::string found, std::string fix = {}) {
    return {level, std::move(subject), std::move(found), std::move(fix)};
}

std::string Joined(const std::vector<std::string> &items) {
    std::string text;
    // The separator goes only before the second item onward: {"12", "40"} gives "12, 40", and an
    // empty list gives "".
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string PcscError(LONG result) {
    char code[16];
    // The library's text comes first, then the raw code as 0x and at least eight upper-case hex
    // digits.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return std::string(pcsc_stringify_error(result)) + ", " + code;
}

const char *KindWords(ReaderKind kind) {
    switch (kind) {
    case VarnexUsb:
        return "Varnex Series USB";
    case NfcUsb:
        return "NFC USB";
    // Every kind other than the two USB families is reported as untested.
    default:
        return "a reader of another make, not tested by Tavisto";
    }
}

// The road the identity query took to the reader.
std::string RoadWords(const PcscReaderFacts &facts) {
    // For the Varnex family the mode alone describes the road, whatever road the facts name.
    if (facts.kind == VarnexUsb)
        return facts.sharedMode ? "pseudo-APDUs through the card (shared mode)"
                                : "pseudo-APDUs (direct mode)";
    switch (facts.road) {
    case EscapeRoad::VendorCodes:
        return "vendor control codes";
    case EscapeRoad::CcidEscape:
        return "CCID escape";
    default:
        return "no identity query answered";
    }
}

std::string SourceWords(const PortFacts &facts) {
    switch (facts.source) {
    case PortSource::ComPortDir:
        return "COM_PORT_DIR";
    case PortSource::MapFile:
        return "port map " + facts.mapFile;
    default:
        return "ttyS convention";
    }
}

std::string OpenFailureFix(SerialFailure why) {
    switch (why) {
    case SerialFailure::NoPermission:
        return std::string("add the user to the group dialout (") + kDialoutCommand +
               ") and log in again";
    case SerialFailure::InUse:
        return "end the program that holds the port, or map the reader's COM name to another "
               "port";
    case SerialFailure::NotSerial:
        return "map the COM name to the reader's serial device with com-ports";
    // Covers every failure other than the three named ones.
    default:
        return "check the device and its cable, then map the COM name again with com-ports";
    }
}

} // namespace

std::string FormatCheckLine(const CheckLine &line) {
    std::string text = std::string(LevelWord(line.level)) + " " + line.subject + ": " + line.found;
    // Only warn and FAIL lines show a fix. An Ok line never does, even if its fix field is set.
    if (line.level != CheckLevel::Ok && !line.fix.empty())
        text += "; fix: " + line.fix;
    return text;
}

int CheckExitStatus(const std::vector<CheckLine> &lines) {
    // Warnings alone still give 0; one FAIL line gives 1.
    return std::any_of(lines.begin(), lines.end(),
                       [](const CheckLine &l) { return l.level == CheckLevel::Fail; })
               ? 1
               : 0;
}

CheckLine PcscdCheck(const PcscdFacts &facts) {
    // The installed version is added to every pcscd line when it is known.
    const std::string version =
        facts.version.empty() ? "" : " (pcsc-lite " + facts.version + " installed)";
    // Success is tested first, so silent matters only when establishing the context failed.
    if (facts.result == SCARD_S_SUCCESS)
        return Line(CheckLevel::Ok, "pcscd", "reachable" + version);
    // The limit's count is divided by 1000 and shown as seconds. Integer division drops a
    // fraction, so 2500 prints as 2.
    if (facts.silent)
        return Line(CheckLevel::Fail, "pcscd",
                    "does not answer: it takes the connection and gives no reply within " +
                        std::to_string(kPcscdAnswerLimit.count() / 1000) + " s" + version,
                    "restart it (sudo systemctl restart pcscd) and look for the cause in its log "
                    "(journalctl -u pcscd), no USB reader can be found until it answers");
    return Line(CheckLevel::Fail, "pcscd", "not reachable: " + PcscError(facts.result) + version,
                "install and start it (sudo apt-get install pcscd; sudo systemctl start "
                "pcscd.socket), no USB reader can be found without it");
}

CheckLine PcscReaderCheck(const PcscReaderFacts &facts) {
    const std::string subject = "reader \"" + facts.name + "\"";
    // The forbidden escape fails the reader before its kind or card is looked at.
    if (facts.road == EscapeRoad::CcidEscapeForbidden)
        return Line(CheckLevel::Fail, subject,
                    "an eight-zero reader whose CCID driver forbids the escape command, so it "
                    "cannot be identified",
                    ForbiddenEscapeFix());
    // Only the two identified families carry a PSN, firmware and road. Every other kind is shown
    // by its words alone.
    const bool identified = facts.kind == VarnexUsb || facts.kind == NfcUsb;
    std::string found = KindWords(facts.kind);
    if (identified)
        found +=
            ", PSN " + facts.psnHex + ", firmware " + facts.version + ", by " + RoadWords(facts);
    // A missing card only warns. The identity is still shown when the reader was identified
    // despite it.
    if (facts.cardMissing)
        return Line(CheckLevel::Warn, subject,
                    "a CCID reader (shared mode) without a card" +
                        (identified ? ": " + found : ", so it cannot be identified"),
                    "place the test card on the reader and check again");
    return Line(CheckLevel::Ok, subject, found);
}

CheckLine NoPcscReaderCheck() {
    return Line(CheckLevel::Warn, "PC/SC readers", "pcscd lists none",
                "plug the USB reader in, and when it stays unlisted see whether its driver "
                "knows it (pcsc_scan, journalctl -u pcscd)");
}

CheckLine PortCheck(const PortFacts &facts) {
    const std::string where = facts.path + " (" + SourceWords(facts) + ")";
    // Order of verdicts: a missing device warns; an open failure warns on a ttyS fallback and
    // fails otherwise; a refused low-latency mode warns; anything else is ok.
    if (!facts.exists)
        return Line(CheckLevel::Warn, facts.name, where + " does not exist",
                    "plug the adapter in, or correct the map with com-ports");
    // The ttyS convention gives every COM name a node, and a PC's own UART
    // mostly serves no reader: a port nothing else names is a reader's only
    // when one is known to sit there, so it cannot fail the station.
    if (facts.openFailure != SerialFailure::None && facts.source == PortSource::TtyS)
        return Line(CheckLevel::Warn, facts.name,
                    where + " does not open: " + facts.openFailureText +
                        "; no port map or COM_PORT_DIR names it",
                    "only if a serial reader is on this port: " +
                        OpenFailureFix(facts.openFailure));
    // A port named by the map file or COM_PORT_DIR that does not open fails the station.
    if (facts.openFailure != SerialFailure::None)
        return Line(CheckLevel::Fail, facts.name,
                    where + " does not open: " + facts.openFailureText,
                    OpenFailureFix(facts.openFailure));
    if (facts.lowLatency == LowLatencyAnswer::Refused)
        return Line(CheckLevel::Warn, facts.name,
                    where + " opens; its driver refuses low-latency mode",
                    "replies wait for the adapter's latency timer; set it low through sysfs "
                    "(latency_timer of an FTDI adapter) or use another adapter");
    // The driver and the low-latency mode are added only when known and granted. A NotOffered
    // answer adds nothing.
    return Line(CheckLevel::Ok, facts.name,
                where + " opens" + (facts.driver.empty() ? "" : ", driver " + facts.driver) +
                    (facts.lowLatency == LowLatencyAnswer::Granted ? ", low-latency mode" : ""));
}

CheckLine PortMapCheck(const std::string &file, const std::string &why) {
    return Line(CheckLevel::Fail, "port map", file + " cannot be read: " + why,
                "remove it, or put a readable map in its place (com-ports assign writes one)");
}

CheckLine NoSerialPortCheck() {
    return Line(CheckLevel::Warn, "COM ports",
                "no serial port found (COM1-COM50 resolve to nothing)",
                "map the serial readers' COM names with com-ports when the station has any");
}

CheckLine ModemManagerCheck(const ModemManagerFacts &facts) {
    // Absence of pids wins first. A running ModemManager is ok when no USB-serial port is in use,
    // or when every such port is ignored, and fails otherwise.
    if (facts.pids.empty())
        return Line(CheckLevel::Ok, "ModemManager", "not running");
    std::vector<std::string> pids;
    for (int pid : facts.pids)
        pids.push_back(std::to_string(pid));
    const std::string running = "running (pid " + Joined(pids) + ")";
    if (facts.usbPorts.empty())
        return Line(CheckLevel::Ok, "ModemManager", running + ", no USB-serial port in use");
    // notIgnored lists only ports that are neither ignored nor absent. When it is empty, every
    // USB-serial port is ignored.
    if (facts.notIgnored.empty())
        return Line(CheckLevel::Ok, "ModemManager",
                    running + ", ignores the USB-serial ports " + Joined(facts.usbPorts));
    return Line(CheckLevel::Fail, "ModemManager",
                running + " and may probe the USB-serial ports " + Joined(facts.notIgnored),
                "install com-ports' udev rule 77-reader-kit-serial.rules (sudo udevadm control "
                "--reload && sudo udevadm trigger) or stop ModemManager (sudo systemctl disable "
                "--now ModemManager)");
}

CheckLine BeepCheck(const BeepFacts &facts) {
    const std::string device =
        "sound device \"" + facts.device + "\"" + (facts.named ? " (TAVISTO_BEEP_DEVICE)" : "");
    // An empty error means the device opened. A failure only warns, because the station still
    // works without sound.
    if (facts.error.empty())
        return Line(CheckLevel::Ok, "beep", device + " opens");
    return Line(CheckLevel::Warn, "beep", device + " does not open: " + facts.error,
                "the station is silent, connect a sound device or name a working ALSA device in "
                "TAVISTO_BEEP_DEVICE");
}

CheckLine WorkFileCheck(const WorkFileFacts &facts) {
    const std::string where = "in " + facts.directory;
    // A directory, FIFO or other non-regular file fails before writability is looked at.
    switch (facts.kind) {
    case FileKind::Directory:
    case FileKind::Fifo:
    case FileKind::Other:
        return Line(CheckLevel::Fail, facts.name,
                    std::string(facts.kind == FileKind::Directory ? "a directory"
                                : facts.kind == FileKind::Fifo    ? "a FIFO"
                                                                  : "no regular file") +
                        " " + where,
                    "remove it or run Tavisto in another working directory");
    default:
        break;
    }
    // Only Absent and Regular reach here. For an absent file, writable means the directory takes a
    // new file.
    const bool absent = facts.kind == FileKind::Absent;
    if (!facts.writable)
        return Line(CheckLevel::Fail, facts.name,
                    std::string(absent ? "cannot be created " : "cannot be written ") + where +
                        ": " + facts.error,
                    absent ? "make the directory writable for the user or run Tavisto in another"
                             " working directory"
                           : "make the file writable for the user (chmod u+w) or run Tavisto in "
                             "another working directory");
    return Line(CheckLevel::Ok, facts.name,
                std::string(absent ? "absent, can be created " : "writable ") + where);
}
