/*
 * Feeds hand-built fact structs to the station check functions and compares three things for each
 * resulting CheckLine: its level, its text from FormatCheckLine and the exit status
 * CheckExitStatus gives for it. The helpers Reader, Port and WorkFile fill every field the
 * formatted text quotes with fixed values, so each expected line can be written out in full and a
 * row changes only the fields under test. A second test shows that the exit status of a list of
 * lines depends only on whether any line failed.
 */
#include "station/StationCheck.h"

#include <gtest/gtest.h>

namespace {

// One table row: a label for the failure trace, the line a check function built, and the level and
// full text that line must have.
struct Verdict {
    const char *what;
    CheckLine line;
    CheckLevel level;
    std::string text; // the whole formatted line
};

// Builds reader facts whose name depends only on the shared flag, so the expected texts quote one
// of two names. PSN and firmware version are filled for every kind but OtherPcsc, so the
// foreign-reader row shows neither. Card-missing rows warn whatever the escape road: for OtherPcsc
// the line says the reader cannot be identified, while for NfcUsb it lists PSN and firmware after
// the warning.
PcscReaderFacts Reader(ReaderKind kind, bool shared, EscapeRoad road, bool cardMissing = false) {
    PcscReaderFacts facts;
    facts.name = shared ? "Varnex Series USB Reader 00 00" : "NFC USB Reader 00000000 00 00";
    facts.kind = kind;
    facts.sharedMode = shared;
    facts.cardMissing = cardMissing;
    facts.road = road;
    if (kind != OtherPcsc) {
        facts.psnHex = "12AB34CD";
        facts.version = "01.05";
    }
    return facts;
}

// Builds facts for COM3 on /dev/ttyUSB0 with a port map file. openFailureText is set only when a
// failure is given, so every failing port row quotes the same holder text whatever the failure
// kind. The rows show that the source decides the level of an open failure: from the port map or
// COM_PORT_DIR it fails the check, while a port found only by the ttyS convention gives a warning
// whose fix begins "only if a serial reader is on this port".
PortFacts Port(PortSource source, SerialFailure failure = SerialFailure::None,
               LowLatencyAnswer lowLatency = LowLatencyAnswer::NotOffered, bool exists = true) {
    PortFacts facts;
    facts.name = "COM3";
    facts.path = "/dev/ttyUSB0";
    facts.source = source;
    facts.mapFile = "/etc/reader-kit/com-ports";
    // The unplugged-device row passes false here, and the check then warns that the path does not
    // exist without saying anything about opening it.
    facts.exists = exists;
    facts.openFailure = failure;
    if (failure != SerialFailure::None)
        facts.openFailureText = "busy (held by minicom (pid 77))";
    // Granted adds "low-latency mode" to an ok line, Refused turns the line into a warning, and
    // NotOffered adds nothing.
    facts.lowLatency = lowLatency;
    return facts;
}

// Builds facts for LogQVO.txt in /srv/bench, with an error text only for an unwritable file. In
// the rows the kind decides the wording: Absent says whether the file can be created in the
// directory, Regular says whether it can be written, and Directory or Fifo fail whatever the
// writable flag holds.
WorkFileFacts WorkFile(FileKind kind, bool writable) {
    WorkFileFacts facts;
    facts.name = "LogQVO.txt";
    facts.directory = "/srv/bench";
    facts.kind = kind;
    facts.writable = writable;
    if (!writable)
        facts.error = "Permission denied";
    return facts;
}

// The table covers each check function once per outcome. Every formatted line starts with a
// five-character level prefix ("ok" and three blanks, "warn " or "FAIL "), then the subject, a
// colon and the finding. A fix, when there is one, follows after "; fix: ".
TEST(StationCheckLines, EachFactGivesItsVerdictAndFix) {
    // The fix the escape-forbidden row must end with, joined to the finding by "; " like every
    // other fix.
    const std::string escapeFix = "fix: set ifdDriverOptions to 0x0001 in the driver's Info.plist "
                                  "(/etc/libccid_Info.plist on Debian) and restart pcscd";
    // In the pcscd rows the same error code reads as "not reachable" or, with the third field set,
    // as "does not answer" within 5 s, and a non-empty version adds the installed pcsc-lite
    // version. ModemManager fails only when its third list, the ports it may probe, is non-empty,
    // and only that list is quoted. It stays ok when no USB-serial port is in use or all are
    // ignored. In the beep rows a set second field makes the line name the variable the device
    // came from.
    const Verdict cases[] = {
        {"pcscd answers", PcscdCheck({SCARD_S_SUCCESS, "1.9.9"}), CheckLevel::Ok,
         "ok   pcscd: reachable (pcsc-lite 1.9.9 installed)"},
        {"pcscd gone", PcscdCheck({SCARD_E_NO_SERVICE, ""}), CheckLevel::Fail,
         "FAIL pcscd: not reachable: Service not available., 0x8010001D; fix: install and start "
         "it (sudo apt-get install pcscd; sudo systemctl start pcscd.socket), no USB reader can "
         "be found without it"},
        {"pcscd silent", PcscdCheck({SCARD_E_NO_SERVICE, "1.9.9", true}), CheckLevel::Fail,
         "FAIL pcscd: does not answer: it takes the connection and gives no reply within 5 s "
         "(pcsc-lite 1.9.9 installed); fix: restart it (sudo systemctl restart pcscd) and look "
         "for the cause in its log (journalctl -u pcscd), no USB reader can be found until it "
         "answers"},
        {"Varnex USB through its card", PcscReaderCheck(Reader(VarnexUsb, true, EscapeRoad::None)),
         CheckLevel::Ok,
         "ok   reader \"Varnex Series USB Reader 00 00\": Varnex Series USB, PSN 12AB34CD, "
         "firmware 01.05, by pseudo-APDUs through the card (shared mode)"},
        {"NFC USB by vendor codes", PcscReaderCheck(Reader(NfcUsb, false, EscapeRoad::VendorCodes)),
         CheckLevel::Ok,
         "ok   reader \"NFC USB Reader 00000000 00 00\": NFC USB, PSN 12AB34CD, firmware 01.05, "
         "by vendor control codes"},
        {"NFC USB behind libccid", PcscReaderCheck(Reader(NfcUsb, false, EscapeRoad::CcidEscape)),
         CheckLevel::Ok,
         "ok   reader \"NFC USB Reader 00000000 00 00\": NFC USB, PSN 12AB34CD, firmware 01.05, "
         "by CCID escape"},
        {"escape forbidden",
         PcscReaderCheck(Reader(OtherPcsc, false, EscapeRoad::CcidEscapeForbidden)),
         CheckLevel::Fail,
         "FAIL reader \"NFC USB Reader 00000000 00 00\": an eight-zero reader whose CCID driver "
         "forbids the escape command, so it cannot be identified; " +
             escapeFix},
        {"CCID reader without card",
         PcscReaderCheck(Reader(OtherPcsc, true, EscapeRoad::None, true)), CheckLevel::Warn,
         "warn reader \"Varnex Series USB Reader 00 00\": a CCID reader (shared mode) without a "
         "card, so it cannot be identified; fix: place the test card on the reader and check "
         "again"},
        {"CCID reader without card, identified by the escape",
         PcscReaderCheck(Reader(NfcUsb, true, EscapeRoad::VendorCodes, true)), CheckLevel::Warn,
         "warn reader \"Varnex Series USB Reader 00 00\": a CCID reader (shared mode) without a "
         "card: NFC USB, PSN 12AB34CD, firmware 01.05, by vendor control codes; fix: place the "
         "test card on the reader and check again"},
        {"foreign reader", PcscReaderCheck(Reader(OtherPcsc, false, EscapeRoad::VendorCodes)),
         CheckLevel::Ok,
         "ok   reader \"NFC USB Reader 00000000 00 00\": a reader of another make, not tested by "
         "Tavisto"},
        {"no reader", NoPcscReaderCheck(), CheckLevel::Warn,
         "warn PC/SC readers: pcscd lists none; fix: plug the USB reader in, and when it stays "
         "unlisted see whether its driver knows it (pcsc_scan, journalctl -u pcscd)"},
        {"mapped port with low latency",
         PortCheck(Port(PortSource::MapFile, SerialFailure::None, LowLatencyAnswer::Granted)),
         CheckLevel::Ok,
         "ok   COM3: /dev/ttyUSB0 (port map /etc/reader-kit/com-ports) opens, low-latency mode"},
        {"adapter with its driver", PortCheck([] {
             // The lambda adds a driver name to the usual mapped-port facts, and the line then
             // shows that driver between "opens" and the low-latency note.
             PortFacts facts =
                 Port(PortSource::MapFile, SerialFailure::None, LowLatencyAnswer::Granted);
             facts.driver = "ftdi_sio";
             return facts;
         }()),
         CheckLevel::Ok,
         "ok   COM3: /dev/ttyUSB0 (port map /etc/reader-kit/com-ports) opens, driver ftdi_sio, "
         "low-latency mode"},
        {"port of COM_PORT_DIR", PortCheck(Port(PortSource::ComPortDir)), CheckLevel::Ok,
         "ok   COM3: /dev/ttyUSB0 (COM_PORT_DIR) opens"},
        {"busy ttyS port", PortCheck(Port(PortSource::TtyS, SerialFailure::InUse)),
         CheckLevel::Warn,
         "warn COM3: /dev/ttyUSB0 (ttyS convention) does not open: busy (held by minicom (pid "
         "77)); no port map or COM_PORT_DIR names it; fix: only if a serial reader is on this "
         "port: end the program that holds the port, or map the reader's COM name to another "
         "port"},
        {"ttyS port of another group",
         PortCheck(Port(PortSource::TtyS, SerialFailure::NoPermission)), CheckLevel::Warn,
         "warn COM3: /dev/ttyUSB0 (ttyS convention) does not open: busy (held by minicom (pid "
         "77)); no port map or COM_PORT_DIR names it; fix: only if a serial reader is on this "
         "port: add the user to the group dialout (sudo usermod -aG dialout $USER) and log in "
         "again"},
        {"no permission", PortCheck(Port(PortSource::MapFile, SerialFailure::NoPermission)),
         CheckLevel::Fail,
         "FAIL COM3: /dev/ttyUSB0 (port map /etc/reader-kit/com-ports) does not open: busy (held "
         "by minicom (pid 77)); fix: add the user to the group dialout (sudo usermod -aG dialout "
         "$USER) and log in again"},
        {"busy port of COM_PORT_DIR", PortCheck(Port(PortSource::ComPortDir, SerialFailure::InUse)),
         CheckLevel::Fail,
         "FAIL COM3: /dev/ttyUSB0 (COM_PORT_DIR) does not open: busy (held by minicom (pid 77)); "
         "fix: end the program that holds the port, or map the reader's COM name to another "
         "port"},
        {"low latency refused",
         PortCheck(Port(PortSource::MapFile, SerialFailure::None, LowLatencyAnswer::Refused)),
         CheckLevel::Warn,
         "warn COM3: /dev/ttyUSB0 (port map /etc/reader-kit/com-ports) opens; its driver refuses "
         "low-latency mode; fix: replies wait for the adapter's latency timer; set it low "
         "through sysfs (latency_timer of an FTDI adapter) or use another adapter"},
        {"mapped device unplugged",
         PortCheck(
             Port(PortSource::MapFile, SerialFailure::None, LowLatencyAnswer::NotOffered, false)),
         CheckLevel::Warn,
         "warn COM3: /dev/ttyUSB0 (port map /etc/reader-kit/com-ports) does not exist; fix: plug "
         "the adapter in, or correct the map with com-ports"},
        {"port map a FIFO", PortMapCheck("/home/op/.config/reader-kit/com-ports", "a FIFO"),
         CheckLevel::Fail,
         "FAIL port map: /home/op/.config/reader-kit/com-ports cannot be read: a FIFO; fix: "
         "remove it, or put a readable map in its place (com-ports assign writes one)"},
        {"no port at all", NoSerialPortCheck(), CheckLevel::Warn,
         "warn COM ports: no serial port found (COM1-COM50 resolve to nothing); fix: map the "
         "serial readers' COM names with com-ports when the station has any"},
        {"ModemManager absent", ModemManagerCheck({}), CheckLevel::Ok,
         "ok   ModemManager: not running"},
        {"ModemManager, no USB port", ModemManagerCheck({{812}, {}, {}}), CheckLevel::Ok,
         "ok   ModemManager: running (pid 812), no USB-serial port in use"},
        {"ModemManager told to keep off", ModemManagerCheck({{812}, {"COM3 (/dev/ttyUSB0)"}, {}}),
         CheckLevel::Ok,
         "ok   ModemManager: running (pid 812), ignores the USB-serial ports COM3 (/dev/ttyUSB0)"},
        {"ModemManager may probe",
         ModemManagerCheck(
             {{812, 900}, {"COM3 (/dev/ttyUSB0)", "COM4 (/dev/ttyACM0)"}, {"COM4 (/dev/ttyACM0)"}}),
         CheckLevel::Fail,
         "FAIL ModemManager: running (pid 812, 900) and may probe the USB-serial ports COM4 "
         "(/dev/ttyACM0); fix: install com-ports' udev rule 77-reader-kit-serial.rules (sudo "
         "udevadm control --reload && sudo udevadm trigger) or stop ModemManager (sudo "
         "systemctl disable --now ModemManager)"},
        {"sound device", BeepCheck({"default", false, ""}), CheckLevel::Ok,
         "ok   beep: sound device \"default\" opens"},
        {"no sound device", BeepCheck({"hw:7", true, "No such file or directory"}),
         CheckLevel::Warn,
         "warn beep: sound device \"hw:7\" (TAVISTO_BEEP_DEVICE) does not open: No such file or "
         "directory; fix: the station is silent, connect a sound device or name a working ALSA "
         "device in TAVISTO_BEEP_DEVICE"},
        {"log absent", WorkFileCheck(WorkFile(FileKind::Absent, true)), CheckLevel::Ok,
         "ok   LogQVO.txt: absent, can be created in /srv/bench"},
        {"log writable", WorkFileCheck(WorkFile(FileKind::Regular, true)), CheckLevel::Ok,
         "ok   LogQVO.txt: writable in /srv/bench"},
        {"log read-only", WorkFileCheck(WorkFile(FileKind::Regular, false)), CheckLevel::Fail,
         "FAIL LogQVO.txt: cannot be written in /srv/bench: Permission denied; fix: make the "
         "file writable for the user (chmod u+w) or run Tavisto in another working directory"},
        {"directory not writable", WorkFileCheck(WorkFile(FileKind::Absent, false)),
         CheckLevel::Fail,
         "FAIL LogQVO.txt: cannot be created in /srv/bench: Permission denied; fix: make the "
         "directory writable for the user or run Tavisto in another working directory"},
        {"log is a directory", WorkFileCheck(WorkFile(FileKind::Directory, false)),
         CheckLevel::Fail,
         "FAIL LogQVO.txt: a directory in /srv/bench; fix: remove it or run Tavisto in another "
         "working directory"},
        {"log is a FIFO", WorkFileCheck(WorkFile(FileKind::Fifo, false)), CheckLevel::Fail,
         "FAIL LogQVO.txt: a FIFO in /srv/bench; fix: remove it or run Tavisto in another "
         "working directory"},
    };
    // Each row is checked three ways. A one-line list must give exit status 1 exactly when that
    // line failed, so a warning alone never fails the check.
    for (const Verdict &c : cases) {
        // Puts the row's label into any failure message, since every row fails at the same source
        // position inside this loop.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.line.level, c.level);
        EXPECT_EQ(FormatCheckLine(c.line), c.text);
        EXPECT_EQ(CheckExitStatus({c.line}), c.level == CheckLevel::Fail ? 1 : 0);
    }
}

// The exit status is 1 when any line in the list is Fail, wherever it stands. It is 0 for an empty
// list and for one made only of ok and warning lines.
TEST(StationCheckLines, OneFailedLineFailsTheCheck) {
    const CheckLine ok = BeepCheck({"default", false, ""});
    const CheckLine warn = NoSerialPortCheck();
    const CheckLine fail = PcscdCheck({SCARD_E_NO_SERVICE, ""});
    EXPECT_EQ(CheckExitStatus({}), 0);
    EXPECT_EQ(CheckExitStatus({ok, warn, ok}), 0);
    EXPECT_EQ(CheckExitStatus({ok, warn, fail, ok}), 1);
}

} // namespace
