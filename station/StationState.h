#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The program-wide state that the window, the reader scan and the test
// procedures share. Texts are fixed-width arrays; the widths are part of the
// record layout and every write into them is cut where the field ends.

enum ReaderKind : std::uint8_t {
    None = 0,
    VarnexUsb = 1,
    VarnexSerial = 2,
    NfcUsb = 3,
    NfcSerial = 4,
    LegicSerial = 5,
    OtherPcsc = 6,
};

enum TestStep : int { FwVersion = 0, ConnectCard, GetUid, WriteRead, Summary, kTestStepCount };

// The steps' names in the order of TestStep, as the run's report and the test
// record give them.
inline constexpr const char *kTestStepNames[kTestStepCount] = {
    "FW Version", "Connect Card", "Get UID", "Write & Read", "Summary"};

enum ScanState : std::uint8_t { Scanning = 0, Idle = 1, StopRequested = 2 };

// Windows colour values, red in the low byte.
constexpr std::uint32_t ColourPass = 0x0000FF00;
constexpr std::uint32_t ColourFail = 0x000000FF;

constexpr char16_t kPassText[] = u"               PASS                  ";
constexpr char16_t kFailText[] = u"               FAIL                  ";
constexpr char16_t kBlankResultText[] = u"                                       ";
static_assert(sizeof(kPassText) / sizeof(char16_t) == 38);
static_assert(sizeof(kBlankResultText) / sizeof(char16_t) == 40);

struct ReaderRecord {
    std::uint8_t kind;
    char16_t name[512];
    char16_t versionText[16];
    char16_t psnHexText[42];
    char16_t psnDecText[46];
    char16_t portText[42];
    std::uint8_t fwMajor;
    std::uint8_t fwMinor;
    std::uint32_t sharedMode;
    // How discovery's escape query reached a PC/SC reader (an EscapeRoad).
    std::uint8_t escapeRoad;
};

constexpr int kSerialSlots = 50;
constexpr int kPcscSlots = 16;
constexpr int kKindSlots = 6; // indexed by ReaderKind 1..5; slot 0 unused

struct StationState {
    ReaderRecord serialReaders[kSerialSlots];
    ReaderRecord pcscReaders[kPcscSlots];
    std::uint32_t pcscReaderCount;
    std::uint32_t kindFound[kKindSlots];
    std::uint32_t firstIndex[kKindSlots];
    std::atomic<std::uint8_t> scanState;
    std::atomic<std::uint32_t> scanFinished;
    std::uint32_t noReadersDetected;
    char expectedVersionDigits[4];
    std::uint8_t expectedFwMajor;
    std::uint8_t expectedFwMinor;
    std::uint32_t stepColour[kTestStepCount];
    char16_t statusText[28];
    char16_t programVersionText[260];
};

struct TestResultRecord {
    char date[32];
    char time[32];
    char psnHex[32];
    char psnDec[32];
    std::uint8_t fwMajor;
    std::uint8_t fwMinor;
    char result[8];
    char readerType[32];
    char detail[64]; // empty when the kind logs no detail
};

// The one station of the program, zeroed at start.
StationState &Station();

// Closing the window during a scan asks the scan to stop at its next step.
inline bool ScanStopRequested() {
    return Station().scanState == StopRequested;
}
// Back to the state at program start (tests use it between cases).
void ResetStation();

// The PC/SC reader line mode brought (its name as pcscd lists it): a test
// of its kind tests that one, not the first of the kind. Empty after a full
// scan.
std::string &LinePcscReader();

void ClearRecord(ReaderRecord &record);
// The kind's table slot at its firstIndex: pcscReaders for the USB kinds,
// serialReaders for the serial ones; nullptr for None and OtherPcsc.
ReaderRecord *FirstRecordOf(ReaderKind kind);

std::uint8_t PackVersionDigits(char tens, char units);
bool CheckFirmwareVersion(ReaderKind kind);

void SetStatusText(const char16_t *text);

// Whether the operator ticked a step's box; the procedures run the optional
// steps only then.
bool IsStepTicked(TestStep step);

// A step's outcome: its result label and its colour always change together.
int ResultLabelOf(TestStep step);
void SetStepResult(TestStep step, bool pass);
void ClearStepResults();
void ClearKindFound();
void ClearStatusText();

// Texts of the window and the log per kind.
const char16_t *KindFieldText(ReaderKind kind); // reader name field (1020); nullptr for Legic
const char *KindLogText(ReaderKind kind);
// The name of a kind on the command line and in the test record
// ("nfc-usb"); nullptr for None and OtherPcsc.
const char *KindOptionName(ReaderKind kind);
// The kind of such a name; None when no kind has it.
ReaderKind KindOfOptionName(std::string_view name);
// The names of the kinds Tavisto tests, comma-separated, for messages.
const char *KindOptionNameList();
int RadioOf(ReaderKind kind);
