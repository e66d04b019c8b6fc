/*
 * Checks the parser that turns station-file text into a StationDescription of PC/SC, serial, USB
 * and silent-port entries, and checks the built-in default station. The text is made of
 * "[section]" headers, "key = value" lines, blank lines and '#' or ';' comments. A bare section
 * header takes the default station's reader of that kind, and each key overrides one field.
 * ParseStation returns false on a mistake, with an error of the form "file:line: message". Entries
 * keep file order within each list, and each records the line of its header.
 */
#include "sim/station/StationFile.h"
#include "rkt/SampleImage.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace stationsim;

namespace {

// A failed parse is reported together with the text, but whatever ParseStation filled in is still
// returned to the caller.
StationDescription Parse(const std::string &text) {
    StationDescription station;
    std::string error;
    EXPECT_TRUE(ParseStation(text, "t.station", &station, &error)) << error << "\n" << text;
    return station;
}

std::string Hex(const std::vector<std::uint8_t> &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

TEST(StationFile, DefaultStationHasOneReaderOfEachKind) {
    const StationDescription station = DefaultStation();

    // The two default PC/SC readers are expected in this order: Varnex USB first, then NFC USB.
    ASSERT_EQ(station.pcsc.size(), 2u);
    const pcscsim::ReaderScript &varnexUsb = station.pcsc[0].script;
    EXPECT_EQ(varnexUsb.family, pcscsim::ReaderFamily::VarnexUsb);
    // Without the eight-zero mark Tavisto talks to it in shared mode ("CCID").
    EXPECT_EQ(varnexUsb.friendlyName.find("00000000"), std::string::npos);
    const pcscsim::ReaderScript &nfcUsb = station.pcsc[1].script;
    EXPECT_EQ(nfcUsb.family, pcscsim::ReaderFamily::NfcUsb);
    EXPECT_NE(nfcUsb.friendlyName.find("00000000"), std::string::npos);
    // The demo's NFC USB reader runs through the real CCID driver.
    EXPECT_EQ(varnexUsb.driver, pcscsim::ReaderDriver::IfdSim);
    EXPECT_EQ(nfcUsb.driver, pcscsim::ReaderDriver::CcidSerial);
    EXPECT_TRUE(nfcUsb.ccidEscape);
    // Every default PC/SC reader starts with a present, writable card and firmware 01.05.
    for (const auto &reader : station.pcsc) {
        EXPECT_TRUE(reader.script.card.present && reader.script.card.writable);
        EXPECT_EQ(reader.script.fwMajor, 0x01);
        EXPECT_EQ(reader.script.fwMinor, 0x05);
    }

    // Expected family, COM port and baud rate of each default serial reader, in list order.
    ASSERT_EQ(station.serial.size(), 3u);
    const struct {
        SerialFamily family;
        unsigned com, baud;
    } serial[] = {{SerialFamily::Legic, 1, 115200},
                  {SerialFamily::Varnex, 3, 115200},
                  {SerialFamily::Nfc, 4, 9600}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(station.serial[i].family, serial[i].family);
        EXPECT_EQ(station.serial[i].com, serial[i].com);
        EXPECT_EQ(station.serial[i].baudRate, serial[i].baud);
        EXPECT_TRUE(station.serial[i].card.present && station.serial[i].card.writable);
        // The default station scripts no serial faults.
        EXPECT_TRUE(station.serial[i].faults.empty());
    }
    // Only the Varnex serial entry carries a VarnexConfig; std::get throws if the variant holds
    // another config.
    const auto &varnex = std::get<serialsim::VarnexConfig>(station.serial[1].config);
    EXPECT_FALSE(varnex.loaderMode);
    EXPECT_EQ(varnex.hardwareVersion, image::kSampleSerialHardware)
        << "the serial sample image must fit the default station's reader";

    ASSERT_EQ(station.usb.size(), 1u);
    EXPECT_EQ(station.usb[0].startClass, usbsim::InterfaceClass::Application);
    EXPECT_EQ(station.usb[0].hardware, image::kSampleUsbHardware)
        << "the USB sample image must fit the default station's reader";
}

TEST(StationFile, DefaultStationTextIsTheSampleFile) {
    // Keeps the sample station file on disk and DefaultStationText equal byte for byte, so
    // changing one means changing the other.
    const auto file = std::filesystem::path(KIT_SOURCE_DIR) / "sim/station/default.station";
    EXPECT_EQ(testsupport::ReadFile(file), DefaultStationText());
}

TEST(StationFile, EmptyFileIsAStationWithoutReaders) {
    // Comments, including indented ones, and blank lines yield no entries of any kind.
    const StationDescription station = Parse("# nothing here\n\n   ; nor here\n");
    EXPECT_TRUE(station.pcsc.empty() && station.serial.empty() && station.usb.empty());
}

// A section header alone is the default station's reader of that kind;
// other-pcsc, which the default station lacks, keeps the simulator's reader.
TEST(StationFile, KeysLeftOutTakeTheDefaultStationsValues) {
    const StationDescription station =
        Parse("[nfc-usb]\n[varnex-usb]\nuid = 0102030405\n[other-pcsc]\n[varnex-serial]\n"
              "com=7\n[nfc-serial]\ncom=8\n[legic-serial]\ncom=2\n[usb-loader]\n");

    const pcscsim::ReaderScript &nfcUsb = station.pcsc.at(0).script;
    EXPECT_EQ(nfcUsb.friendlyName, "NFC USB Reader 00000000");
    EXPECT_EQ(Hex(std::vector<std::uint8_t>(nfcUsb.psn.begin(), nfcUsb.psn.end())), "5E 6F 7A 8B");
    EXPECT_EQ(Hex(nfcUsb.card.uid), "04 B2 C3 D4 E5 F6 07");
    EXPECT_EQ(nfcUsb.fwMajor, 0x01);
    EXPECT_EQ(nfcUsb.fwMinor, 0x05);
    const pcscsim::ReaderScript &varnexUsb = station.pcsc.at(1).script;
    EXPECT_EQ(Hex(std::vector<std::uint8_t>(varnexUsb.psn.begin(), varnexUsb.psn.end())),
              "12 AB 34 CD");
    // The uid key replaces only the card's uid; the psn above stays the default "12 AB 34 CD".
    EXPECT_EQ(Hex(varnexUsb.card.uid), "01 02 03 04 05");
    EXPECT_EQ(station.pcsc.at(1).line, 2);
    EXPECT_EQ(station.pcsc.at(2).script.friendlyName, pcscsim::ForeignReader().friendlyName);

    ASSERT_EQ(station.serial.size(), 3u);
    // com moves the reader to COM7, while baudRate keeps the default station's 115200 for this
    // family.
    EXPECT_EQ(station.serial[0].com, 7u);
    EXPECT_EQ(station.serial[0].baudRate, 115200u);
    const auto &varnex = std::get<serialsim::VarnexConfig>(station.serial[0].config);
    EXPECT_EQ(varnex.psn, "00A1B2C3");
    EXPECT_EQ(varnex.hardwareVersion, image::kSampleSerialHardware);
    EXPECT_EQ(station.serial[1].com, 8u);
    // The NFC serial reader keeps the default station's 9600, even though it was moved from COM4
    // to COM8.
    EXPECT_EQ(station.serial[1].baudRate, 9600u);
    const auto &nfc = std::get<serialsim::NfcConfig>(station.serial[1].config);
    // The NFC version parts are single characters, joined here into "1.5" for comparison.
    EXPECT_EQ(std::string({nfc.versionMajor, '.', nfc.versionMinor}), "1.5");
    EXPECT_EQ(nfc.psn, "1A2B3C4D");
    EXPECT_EQ(Hex(station.serial[1].card.uid), "04 D4 E5 F6 07 18 29");
    EXPECT_EQ(station.serial[2].com, 2u);
    EXPECT_EQ(station.serial[2].baudRate, 115200u);
    const auto &legic = std::get<serialsim::LegicConfig>(station.serial[2].config);
    EXPECT_EQ(legic.firmware[0], 1);
    EXPECT_EQ(legic.firmware[1], 5);
    EXPECT_EQ(Hex(station.serial[2].card.uid), "04 C3 D4 E5 F6 07 18");

    ASSERT_EQ(station.usb.size(), 1u);
    EXPECT_EQ(station.usb[0].name, "VarnexUSB");
    EXPECT_EQ(station.usb[0].hardware, image::kSampleUsbHardware);
    EXPECT_EQ(station.usb[0].line, 11);
}

TEST(StationFile, ValuesReachTheScripts) {
    const StationDescription station = Parse("[varnex-usb]\n"
                                             "  name = Bench Reader  \n"
                                             "psn=0000FFFF\n"
                                             "version = 10.12\n"
                                             "card = absent\n"
                                             "uid = 04a1b2c3\n"
                                             "writable = no\n"
                                             "page = 9 a1b2c3d4\n"
                                             "page = 15 00000001\n"
                                             "[varnex-serial]\n"
                                             "com = 12\n"
                                             "page = 9 31323334\n"
                                             "baud = 9600\n"
                                             "mode = loader\n"
                                             "hardware = 0001020304050607\n"
                                             "psn = ABCDEF01\n"
                                             "[nfc-serial]\n"
                                             "com = 13\n"
                                             "version = 02.07\n"
                                             "[legic-serial]\n"
                                             "com = 14\n"
                                             "type = SM4500\n"
                                             "hardware = 9\n"
                                             "version = 12.34\n"
                                             "[usb-loader]\n"
                                             "name = Second\n"
                                             "mode = loader\n"
                                             "hardware = AB-CD-EF\n");
    const pcscsim::ReaderScript &usb = station.pcsc.at(0).script;
    // Spaces around a value are trimmed; spaces inside it stay.
    EXPECT_EQ(usb.friendlyName, "Bench Reader");
    EXPECT_EQ(Hex({usb.psn.begin(), usb.psn.end()}), "00 00 FF FF");
    // The PC/SC version's parts are read as hex, so "10.12" gives 0x10 and 0x12.
    EXPECT_EQ(usb.fwMajor, 0x10);
    EXPECT_EQ(usb.fwMinor, 0x12);
    EXPECT_FALSE(usb.card.present);
    EXPECT_FALSE(usb.card.writable);
    EXPECT_EQ(Hex(usb.card.uid), "04 A1 B2 C3");
    // Pages are 4 bytes each, with page N at byte 4N, so offset 32 is page 8. Untouched pages here
    // keep default bytes equal to their offsets (0x20 at 32). Page 9 holds A1B2C3D4 at 36, and
    // page 15 ends the 64-byte memory with 00000001.
    EXPECT_EQ(Hex({usb.card.memory.begin() + 32, usb.card.memory.end()}),
              "20 21 22 23 A1 B2 C3 D4 28 29 2A 2B 2C 2D 2E 2F "
              "30 31 32 33 34 35 36 37 38 39 3A 3B 00 00 00 01");

    const SerialReaderEntry &varnex = station.serial.at(0);
    EXPECT_EQ(varnex.com, 12u);
    EXPECT_EQ(varnex.baudRate, 9600u);
    // On the serial card, the unset pages 8 and 10 read as zero. Page 9 took effect although its
    // key came before baud.
    EXPECT_EQ(testsupport::Hex(
                  std::string(varnex.card.memory.begin() + 32, varnex.card.memory.begin() + 44)),
              "00 00 00 00 31 32 33 34 00 00 00 00");
    const auto &config = std::get<serialsim::VarnexConfig>(varnex.config);
    EXPECT_TRUE(config.loaderMode);
    EXPECT_EQ(Hex({config.hardwareVersion.begin(), config.hardwareVersion.end()}),
              "00 01 02 03 04 05 06 07");
    EXPECT_EQ(config.psn, "ABCDEF01");

    const auto &nfc = std::get<serialsim::NfcConfig>(station.serial.at(1).config);
    // "02.07" yields the characters '2' and '7'.
    EXPECT_EQ(nfc.versionMajor, '2');
    EXPECT_EQ(nfc.versionMinor, '7');

    const auto &legic = std::get<serialsim::LegicConfig>(station.serial.at(2).config);
    // SM4500 maps to type 2. The LEGIC version is read as decimal, so "12.34" gives 12 and 34.
    EXPECT_EQ(legic.type, 2);
    EXPECT_EQ(legic.hardware, 9);
    EXPECT_EQ(legic.firmware[0], 12);
    EXPECT_EQ(legic.firmware[1], 34);

    const UsbReaderEntry &loader = station.usb.at(0);
    EXPECT_EQ(loader.name, "Second");
    EXPECT_EQ(loader.startClass, usbsim::InterfaceClass::Loader);
    // USB hardware is kept as literal text, dashes included.
    EXPECT_EQ(std::string(loader.hardware.begin(), loader.hardware.end()), "AB-CD-EF");
}

TEST(StationFile, FaultsBecomeSimulatorFaults) {
    // PC/SC faults match on an APDU prefix given in hex; serial faults name a command.
    const StationDescription station = Parse("[varnex-usb]\n"
                                             "fault = status FFD60009 6581\n"
                                             "fault = fail FFCA @2\n"
                                             "fault = short FFB00009 2\n"
                                             "[nfc-serial]\n"
                                             "com = 4\n"
                                             "fault = silence GetUid\n"
                                             "fault = late ReadPage 500 @3\n"
                                             "fault = garbage GetPsn 00FF\n"
                                             "fault = status WritePage 02\n"
                                             "[usb-loader]\n"
                                             "fault = refuse altdownload\n"
                                             "fault = hang 0x00221C04\n");
    const auto &pcsc = station.pcsc.at(0).script.faults;
    ASSERT_EQ(pcsc.size(), 3u);
    EXPECT_EQ(pcsc[0].kind, pcscsim::Fault::Kind::Reply);
    EXPECT_EQ(Hex(pcsc[0].prefix), "FF D6 00 09");
    EXPECT_EQ(Hex(pcsc[0].reply), "65 81");
    EXPECT_EQ(pcsc[0].times, 0u) << "a fault without @N applies to every match";
    EXPECT_EQ(pcsc[1].kind, pcscsim::Fault::Kind::Fail);
    // "@2" means the second matching command: one match is skipped, then the fault applies once.
    EXPECT_EQ(pcsc[1].skip, 1u);
    EXPECT_EQ(pcsc[1].times, 1u);
    EXPECT_EQ(pcsc[2].kind, pcscsim::Fault::Kind::Truncate);
    // "short FFB00009 2" keeps 2 bytes of the reply.
    EXPECT_EQ(pcsc[2].keep, 2u);

    const auto &serial = station.serial.at(0).faults;
    ASSERT_EQ(serial.size(), 4u);
    EXPECT_EQ(serial[0].line, 7);
    EXPECT_EQ(serial[0].fault.kind, serialsim::FaultKind::Silence);
    EXPECT_EQ(serial[0].fault.command, "GetUid");
    // No "@N" gives occurrence 0; "@3" is kept as the occurrence number itself, unlike the PC/SC
    // skip-and-times form.
    EXPECT_EQ(serial[0].fault.occurrence, 0u);
    EXPECT_EQ(serial[1].fault.kind, serialsim::FaultKind::Delay);
    // A late fault's number is read as milliseconds.
    EXPECT_EQ(serial[1].fault.delay, std::chrono::milliseconds(500));
    EXPECT_EQ(serial[1].fault.occurrence, 3u);
    // The garbage bytes are decoded from hex and may include NUL, hence the two-argument string
    // constructor.
    EXPECT_EQ(serial[2].fault.bytes, std::string("\x00\xFF", 2));
    EXPECT_EQ(serial[3].fault.kind, serialsim::FaultKind::Status);
    EXPECT_EQ(serial[3].fault.status, 0x02);

    const UsbReaderEntry &usb = station.usb.at(0);
    // A USB fault names its code either by name or as a hex number; both land in the same code
    // lists.
    EXPECT_EQ(usb.refuse, std::vector<std::uint32_t>{usbsim::CodeAltDownload});
    EXPECT_EQ(usb.hang, std::vector<std::uint32_t>{usbsim::CodeDownload});
}

TEST(StationFile, DriverPutsAUsbReaderBehindLibccid) {
    const struct {
        std::string text;
        pcscsim::ReaderDriver driver;
        bool escape;
    } cases[] = {
        {"[nfc-usb]\n", pcscsim::ReaderDriver::IfdSim, true},
        {"[nfc-usb]\ndriver = ifdsim\n", pcscsim::ReaderDriver::IfdSim, true},
        {"[nfc-usb]\ndriver = ccid\n", pcscsim::ReaderDriver::CcidSerial, true},
        {"[nfc-usb]\nescape = forbidden\ndriver = ccid\n", pcscsim::ReaderDriver::CcidSerial,
         false},
        {"[varnex-usb]\ndriver = ccid\nescape = allowed\n", pcscsim::ReaderDriver::CcidSerial,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const StationDescription station = Parse(c.text);
        ASSERT_EQ(station.pcsc.size(), 1u);
        EXPECT_EQ(station.pcsc[0].script.driver, c.driver);
        EXPECT_EQ(station.pcsc[0].script.ccidEscape, c.escape);
    }
}

TEST(StationFile, SilentPortsRepeatWithinAndAcrossSections) {
    const StationDescription station = Parse("[silent]\n"
                                             "port = COM5\n"
                                             "port = com7\n"
                                             "[varnex-serial]\n"
                                             "com = 3\n"
                                             "[silent]\n"
                                             "port = COM12\n");
    ASSERT_EQ(station.silent.size(), 3u);
    // "com7" is accepted as COM7, so the port's prefix is matched without regard to case.
    EXPECT_EQ(station.silent[0].com, 5u);
    EXPECT_EQ(station.silent[1].com, 7u);
    EXPECT_EQ(station.silent[2].com, 12u);
    // A silent port records the line of its port key (7), not that of its [silent] header (6).
    EXPECT_EQ(station.silent[2].line, 7);
    // Silent ports are kept apart from serial readers; only [varnex-serial] counts here.
    EXPECT_EQ(station.serial.size(), 1u);
}

TEST(StationFile, MistakesAreReportedWithTheirLine) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"com = 3\n", "t.station:1: \"com\" comes before any [section]"},
        {"[varnex-usb]\n\n[reader]\n", "t.station:3: unknown section [reader]"},
        {"[varnex-usb\n", "t.station:1: a section header ends with ']'"},
        {"[varnex-usb]\njust words\n", "t.station:2: expected \"[section]\" or \"key = value\""},
        {"[varnex-usb]\ncom = 3\n", "t.station:2: [varnex-usb] has no key \"com\""},
        {"[nfc-usb]\nname = A\nname = B\n", "t.station:3: \"name\" is given twice"},
        {"[nfc-usb]\nname =\n", "t.station:2: \"name\" needs a value"},
        {"[nfc-usb]\nname = say \"hi\"\n", "t.station:2: a PC/SC reader name has no double"},
        {"[nfc-usb]\ncard = maybe\n", "t.station:2: card is \"present\" or \"absent\""},
        {"[nfc-usb]\nuid = 04A1B2\n", "t.station:2: uid is 4 to 10 bytes"},
        {"[nfc-usb]\nuid = 04A1B2C3X\n", "t.station:2: uid is 4 to 10 bytes"},
        {"[nfc-usb]\nwritable = true\n", "t.station:2: writable is \"yes\" or \"no\""},
        {"[nfc-usb]\npage = 16 A1B2C3D4\n", "t.station:2: page is \"N HEX\""},
        {"[nfc-serial]\npage = 9 A1B2C3\n", "t.station:2: page is \"N HEX\""},
        {"[legic-serial]\npage = 9\n", "t.station:2: page is \"N HEX\""},
        {"[nfc-serial]\npage = 9 A1B2C3D4\npage = 09 00000000\n",
         "t.station:3: page 9 is given twice in this section"},
        {"[nfc-usb]\npsn = 12AB34C\n", "t.station:2: psn is 8 hex digits"},
        {"[nfc-usb]\nversion = 1.5\n", "t.station:2: version is MJ.MI in hex digits"},
        {"[nfc-usb]\nfault = explode FFCA\n", "t.station:2: a PC/SC fault is"},
        {"[nfc-usb]\nfault = fail FFCA @0\n", "t.station:2: \"@N\" counts matching commands"},
        {"[varnex-serial]\nbaud = 9600\n", "t.station:1: [varnex-serial] needs \"com = N\""},
        {"[varnex-serial]\ncom = 0\n", "t.station:2: com is a port number from 1 to 99"},
        {"[varnex-serial]\ncom = 100\n", "t.station:2: com is a port number from 1 to 99"},
        {"[varnex-serial]\ncom = 3\nbaud = 4800\n", "t.station:3: baud is one of 9600"},
        {"[varnex-serial]\ncom = 3\nmode = boot\n", "t.station:3: mode is \"functional\""},
        {"[varnex-serial]\ncom = 3\nhardware = VXS-HW0\n", "t.station:3: hardware is 8"},
        {"[varnex-serial]\ncom = 3\nname = " + std::string(33, 'x') + "\n",
         "t.station:3: a Varnex serial reader's name has at most 32"},
        {"[nfc-serial]\ncom = 4\nversion = 10.05\n",
         "t.station:3: an NFC serial reader's version is 0M.0m"},
        {"[legic-serial]\ncom = 1\nversion = 100.1\n",
         "t.station:3: a LEGIC module's version is MJ.MI in decimal"},
        {"[legic-serial]\ncom = 1\ntype = SM4000\n", "t.station:3: type is SM4200 or SM4500"},
        {"[nfc-serial]\ncom = 4\nfault = late GetUid soon\n", "t.station:3: a serial fault is"},
        {"[nfc-serial]\ncom = 4\nfault = silence\n", "t.station:3: a serial fault is"},
        {"[usb-loader]\nname = a/b\n", "t.station:2: a USB reader's name is a file name"},
        {"[usb-loader]\nfault = refuse everything\n", "t.station:2: a USB fault is"},
        {"[nfc-serial]\ncom=4\n\n[legic-serial]\ncom = 4\n",
         "t.station:4: COM4 already has the reader of line 1"},
        {"[nfc-usb]\ndriver = pcscd\n", "t.station:2: driver is \"ifdsim\""},
        {"[nfc-usb]\ndriver = ccid\nescape = yes\n", "t.station:3: escape is \"allowed\""},
        {"[nfc-usb]\nescape = forbidden\n[varnex-usb]\n",
         "t.station:1: \"escape\" is an option of \"driver = ccid\""},
        {"[other-pcsc]\ndriver = ccid\n", "t.station:2: [other-pcsc] has no key \"driver\""},
        {"[nfc-usb]\ndriver = ccid\n[varnex-usb]\ndriver = ccid\nescape = forbidden\n",
         "t.station:3: the CCID readers share one driver: its escape is allowed by the reader "
         "of line 1"},
        {"[usb-loader]\n[usb-loader]\n",
         "t.station:2: the USB reader of line 1 has the name \"VarnexUSB\" already"},
        {"[silent]\n", "t.station:1: [silent] needs \"port = COMn\""},
        {"[silent]\nport = 5\n", "t.station:2: port is COM1 to COM99"},
        {"[silent]\nport = COM0\n", "t.station:2: port is COM1 to COM99"},
        {"[silent]\nport = COM100\n", "t.station:2: port is COM1 to COM99"},
        {"[nfc-serial]\ncom = 4\n[silent]\nport = COM4\n",
         "t.station:4: COM4 is already taken on line 1"},
        {"[silent]\nport = COM5\nport = COM5\n", "t.station:3: COM5 is already taken on line 2"},
        {"[nfc-serial]\ncable = rs232\n", "t.station:2: cable is \"ftdi\""},
        {"[nfc-serial]\ncable = ftdi\ncom = 4\n",
         "t.station:1: a reader behind \"cable\" has no \"com\""},
        {"[nfc-serial]\ncom = 4\nreplug = after 10\n",
         "t.station:1: \"usb-serial\", \"unplug\" and \"replug\" are options of \"cable\""},
        {"[nfc-serial]\ncable = acm\nunplug = apdu FFD6\n",
         "t.station:3: unplug is \"after-bytes N\""},
        {"[nfc-serial]\ncable = acm\nunplug = after-bytes 5 @2\n",
         "t.station:3: unplug is \"after-bytes N\""},
        {"[nfc-serial]\ncable = acm\nunplug = after-bytes 0\n",
         "t.station:3: unplug is \"after-bytes N\""},
        {"[nfc-serial]\ncable = acm\nreplug = 10\n", "t.station:3: replug is \"after MS\""},
        {"[nfc-serial]\ncom = 4\npause = 5\n", "t.station:3: pause is 10 to 60000"},
        {"[nfc-serial]\ncable = acm\nusb-serial = A-1\n", "t.station:3: usb-serial is 1 to 32"},
        {"[nfc-usb]\nunplug = apdu FFD60009\n",
         "t.station:1: \"usb-serial\", \"unplug\" and \"replug\" are options of \"driver = "
         "usbip\""},
        {"[nfc-usb]\ndriver = usbip\nunplug = apdu XY\n",
         "t.station:3: unplug is \"after-bytes N\" or"},
        {"[nfc-usb]\nplug-at = soon\n", "t.station:2: plug-at is seconds from the command's start"},
        {"[nfc-serial]\ncom = 4\nunplug-at = 1.5.2\n", "t.station:3: unplug-at is seconds"},
        {"[nfc-serial]\ncom = 4\nplug-at = 2.\n", "t.station:3: plug-at is seconds"},
        {"[nfc-serial]\ncom = 4\nplug-at = 0.0001\n", "t.station:3: plug-at is seconds"},
        {"[varnex-usb]\nplug-at = 3\nunplug-at = 3\n",
         "t.station:3: unplug-at must come after plug-at"},
        {"[usb-loader]\nplug-at = 3\n", "t.station:2: [usb-loader] has no key \"plug-at\""},
    };
    // Checks that depend on the whole section are reported at its header line. These include a
    // missing "com", "escape" without "driver = ccid", "com" beside "cable", and plug options
    // outside a cable or usbip reader. A duplicate COM names the later section's header and the
    // earlier reader's line.
    for (const auto &c : cases) {
        // Other cases show value rules: "page = 09" repeats page 9 because page numbers compare as
        // numbers, plug-at with an equal unplug-at is refused, and "0.0001" and "2." are not
        // accepted as seconds.
        SCOPED_TRACE(c.text);
        StationDescription station;
        std::string error;
        EXPECT_FALSE(ParseStation(c.text, "t.station", &station, &error));
        // rfind(text, 0) == 0 holds only when the error starts with the expected text, so long
        // messages are listed by their opening words.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "error: " << error;
    }
}

TEST(StationFile, EveryReaderSectionTakesPlugAndUnplugTimes) {
    const StationDescription station = Parse("[nfc-usb]\n"
                                             "plug-at = 2.5\n"
                                             "[other-pcsc]\n"
                                             "unplug-at = 4\n"
                                             "[legic-serial]\n"
                                             "com = 2\n"
                                             "plug-at = 0.05\n"
                                             "unplug-at = 10\n"
                                             "[varnex-serial]\n"
                                             "cable = ftdi\n"
                                             "plug-at = 1\n");
    using std::chrono::milliseconds;
    // [other-pcsc] takes the timing keys too. Seconds with a fraction become milliseconds: 2.5
    // gives 2500 and 0.05 gives 50. A key left out leaves its field empty.
    ASSERT_EQ(station.pcsc.size(), 2u);
    EXPECT_EQ(station.pcsc[0].timed.plugAt, milliseconds(2500));
    EXPECT_FALSE(station.pcsc[0].timed.unplugAt);
    EXPECT_FALSE(station.pcsc[1].timed.plugAt);
    EXPECT_EQ(station.pcsc[1].timed.unplugAt, milliseconds(4000));
    ASSERT_EQ(station.serial.size(), 2u);
    EXPECT_EQ(station.serial[0].timed.plugAt, milliseconds(50));
    EXPECT_EQ(station.serial[0].timed.unplugAt, milliseconds(10000));
    // A reader behind a cable takes plug-at without any com.
    EXPECT_EQ(station.serial[1].timed.plugAt, milliseconds(1000));
}

TEST(StationFile, EmulatedUsbPutsReadersBehindAdaptersAndOnUsb) {
    const StationDescription station = Parse("[varnex-serial]\n"
                                             "cable = ftdi\n"
                                             "unplug = after-bytes 1200\n"
                                             "replug = after 3000\n"
                                             "pause = 1500\n"
                                             "[nfc-serial]\n"
                                             "cable = acm\n"
                                             "usb-serial = BENCH02\n"
                                             "unplug = command WritePage @2\n"
                                             "[nfc-serial]\n"
                                             "com = 4\n"
                                             "[varnex-usb]\n"
                                             "driver = usbip\n"
                                             "unplug = apdu FFD60009\n"
                                             "[nfc-usb]\n");
    // The station reports emulated USB once any reader sits behind a cable adapter or usbip.
    EXPECT_TRUE(station.HasEmulatedUsb());
    ASSERT_EQ(station.serial.size(), 3u);
    EXPECT_EQ(station.serial[0].cable, SerialCable::Ftdi);
    EXPECT_EQ(station.serial[0].com, 0u); // the default reader's COM1 is not taken
    // unplug and replug keep their counts as given: 1200 bytes and 3000 ms.
    EXPECT_EQ(station.serial[0].plug.unplugAfterBytes, 1200u);
    EXPECT_EQ(station.serial[0].plug.replugAfterMs, 3000u);
    EXPECT_EQ(station.serial[0].pause, serialsim::milliseconds(1500));
    // Without a pause key, a serial reader gets serialsim::kCommandPause.
    EXPECT_EQ(station.serial[1].pause, serialsim::kCommandPause);
    EXPECT_EQ(station.serial[1].cable, SerialCable::Acm);
    EXPECT_EQ(station.serial[1].plug.usbSerial, "BENCH02");
    EXPECT_FALSE(station.serial[1].plug.unplugAfterBytes);
    EXPECT_EQ(station.serial[1].plug.unplugOnCommand, "WritePage");
    // "@2" on an unplug command is kept as occurrence 2.
    EXPECT_EQ(station.serial[1].plug.unplugCommandOccurrence, 2u);
    // A serial reader given com and no cable stays on a pseudo-terminal.
    EXPECT_EQ(station.serial[2].cable, SerialCable::Pty);
    ASSERT_EQ(station.pcsc.size(), 2u);
    EXPECT_TRUE(station.pcsc[0].usbip);
    // The usbip unplug APDU is decoded from hex into its four bytes.
    EXPECT_EQ(Hex(station.pcsc[0].plug.unplugOnApdu), "FF D6 00 09");
    EXPECT_FALSE(station.pcsc[1].usbip);
    // A station with only a COM-port serial reader and a plain nfc-usb reader has no emulated USB.
    EXPECT_FALSE(Parse("[nfc-serial]\ncom = 4\n[nfc-usb]\n").HasEmulatedUsb());
}

TEST(StationFile, SeventeenthPcscReaderIsRefused) {
    std::string text;
    for (int i = 0; i < 17; ++i)
        text += "[other-pcsc]\n";
    StationDescription station;
    std::string error;
    EXPECT_FALSE(ParseStation(text, "t.station", &station, &error));
    // The error names the seventeenth header's line. At most sixteen PC/SC readers are accepted.
    EXPECT_EQ(error, "t.station:17: pcscd lists at most 16 readers");
    // Removing the last header leaves sixteen, which parse without error.
    text.resize(text.size() - std::string("[other-pcsc]\n").size());
    EXPECT_EQ(Parse(text).pcsc.size(), 16u);
}

} // namespace
