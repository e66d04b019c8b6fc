#include "station/PcscTest.h"

#include "readers/PcscdProbe.h"

#include "common/Deadline.h"
#include "common/FixedText.h"
#include "readers/PcscReader.h"
#include "station/PageStep.h"
#include "station/TestRunFacts.h"
#include "station/UidLine.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The reader gets this long to settle between context and card connection.
constexpr auto kConnectDelay = std::chrono::milliseconds(750);
// pcscd takes a reader pulled out off its list about a second after the
// driver's first failed call on it; a loaded station gets some more.
constexpr auto kLeaveNoticeLimit = std::chrono::seconds(3);

void CopyReaderName(CPcscReader &reader, std::uint32_t index) {
    std::memset(reader.readerName, 0, sizeof reader.readerName);
    if (index < kPcscSlots)
        std::memcpy(reader.readerName, Station().pcscReaders[index].name, sizeof reader.readerName);
}

bool ReadUid(CPcscReader &reader, ReaderKind kind) {
    std::uint8_t uid[kCardDataSize] = {};
    std::uint32_t length = 0;
    // Varnex Series USB readers report an 8-byte UID in reverse byte order.
    const std::uint8_t reverse = kind == VarnexUsb ? 1 : 0;
    if (!reader.GetUid(uid, length, reverse)) {
        SetUidErrorLine();
        return false;
    }
    SetUidLine(UidHex(uid, length));
    return true;
}

// Writes the pattern to page 9, reads it back and restores the page as found.
bool PageTestPasses(CPcscReader &reader) {
    return PageStepPasses<kCardDataSize>(
        [&](std::uint8_t *data, std::uint32_t &length) {
            return reader.ReadPage(data, length) != 0;
        },
        [&](const std::uint8_t(&data)[kPageSize]) { return reader.WritePage(data) != 0; });
}

// The codes a call on a reader that was pulled out ends with, on its way
// off pcscd's list; a card step failing with anything else (a status word,
// no card) leaves no doubt that the reader is there.
bool MayMeanReaderLeft(LONG code) {
    switch (code) {
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_F_COMM_ERROR:
    case SCARD_E_INVALID_VALUE:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_W_REMOVED_CARD:
        return true;
    default:
        return false;
    }
}

bool Gone(LONG rv, const SCARD_READERSTATE &state) {
    return rv == SCARD_E_UNKNOWN_READER ||
           (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_UNKNOWN));
}

// Whether the reader under test left pcscd's list: at once, or, after a
// failure that may mean so, once pcscd has noticed.
bool ReaderLeft(CPcscReader &reader, LONG failure) {
    if (!MayMeanReaderLeft(failure) || reader.readerName[0] == u'\0')
        return false;
    char name[kReaderNameChars * 3 + 1];
    text::WideToUtf8(reader.readerName, name);
    SCARD_READERSTATE state{};
    state.szReader = name;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(reader.context, 0, &state, 1);
    const auto deadline = std::chrono::steady_clock::now() + kLeaveNoticeLimit;
    while (rv == SCARD_S_SUCCESS && !Gone(rv, state) &&
           std::chrono::steady_clock::now() < deadline) {
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        rv = SCardGetStatusChange(reader.context, MillisecondsLeft(deadline), &state, 1);
    }
    return Gone(rv, state);
}

} // namespace

void TestPcscReader(std::uint32_t index, ReaderKind kind) {
    CPcscReader &reader = PcscReader();
    bool passed = true;

    if (IsStepTicked(FwVersion)) {
        const bool match = CheckFirmwareVersion(kind);
        SetStepResult(FwVersion, match);
        passed = passed && match;
    }

    SetStatusText(u" Establishing connection...");
    reader.lastResult = EstablishPcscContext(&reader.context);
    if (reader.lastResult != SCARD_S_SUCCESS) {
        SetStepResult(ConnectCard, false);
        SetStepResult(Summary, false);
        return;
    }

    SetStatusText(u" Listing readers...");
    CopyReaderName(reader, index);
    std::this_thread::sleep_for(kConnectDelay);

    // Always shared: the card steps need a protocol, whatever mode identified the reader.
    if (reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) !=
        SCARD_S_SUCCESS) {
        SetUidErrorLine();
        SetStepResult(ConnectCard, false);
        passed = false;
        if (ReaderLeft(reader, reader.lastResult))
            NoteReaderLeft();
    } else {
        SetStepResult(ConnectCard, true);
        bool cardStepsPassed = true;
        if (IsStepTicked(GetUid)) {
            cardStepsPassed = ReadUid(reader, kind);
            SetStepResult(GetUid, cardStepsPassed);
        }
        if (IsStepTicked(WriteRead)) {
            const bool ok = PageTestPasses(reader);
            SetStepResult(WriteRead, ok);
            cardStepsPassed = cardStepsPassed && ok;
        }
        passed = passed && cardStepsPassed;
        if (!cardStepsPassed && ReaderLeft(reader, reader.lastResult))
            NoteReaderLeft();
        reader.Disconnect();
    }
    reader.lastResult = SCardReleaseContext(reader.context);

    SetStepResult(Summary, passed);
}
