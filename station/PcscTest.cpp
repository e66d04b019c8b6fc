#include "station/PcscTest.h"

#include "readers/PcscdProbe.h"

#include "readers/PcscReader.h"
#include "station/PageTest.h"
#include "station/UidLine.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The reader gets this long to settle between context and card connection.
constexpr auto kConnectDelay = std::chrono::milliseconds(750);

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
    return WriteAndReadBack<kCardDataSize>(
        [&](std::uint8_t *data, std::uint32_t &length) {
            return reader.ReadPage(data, length) != 0;
        },
        [&](const std::uint8_t(&data)[kPageSize]) { return reader.WritePage(data) != 0; });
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
    } else {
        SetStepResult(ConnectCard, true);
        if (IsStepTicked(GetUid)) {
            const bool ok = ReadUid(reader, kind);
            SetStepResult(GetUid, ok);
            passed = passed && ok;
        }
        if (IsStepTicked(WriteRead)) {
            const bool ok = PageTestPasses(reader);
            SetStepResult(WriteRead, ok);
            passed = passed && ok;
        }
        reader.Disconnect();
    }
    reader.lastResult = SCardReleaseContext(reader.context);

    SetStepResult(Summary, passed);
}
