/*
 * Finds the USB readers pcscd lists and records each in the station's pcscReaders slots. A
 * discovery opens a context, lists the names once, stores them as UTF-16 names, then classifies
 * each stored reader through the one shared PcscReader driver and releases the context.
 * Classification records each found kind's first index in the station state, and gListed keeps
 * whether the listing itself succeeded. The callback form reports readers without a card, and the
 * parameterless form turns that and a silent pcscd into dialog messages.
 */
#include "station/PcscDiscovery.h"

#include "common/FixedText.h"
#include "common/HexText.h"
#include "panel/Dialog.h"
#include "readers/PcscReader.h"
#include "readers/PcscdProbe.h"
#include "station/StationState.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Whether the last discovery got pcscd's list, empty or not.
bool gListed = false;

// Readers whose name carries this mark are reached in direct mode, no card needed.
constexpr std::u16string_view kEightZeroMark = u"00000000";
// " PSN (hex): " is twelve characters, so the eight hex digits occupy indices 12 to 19 of the hex
// text.
constexpr std::size_t kPsnDigitsAt = 12;
constexpr std::size_t kPsnDigits = 8;

// The multi-string of reader names, or none when either listing call fails:
// names of an earlier scan are never counted again.
std::vector<char> ListReaderNames(CPcscReader &reader) {
    DWORD length = 0;
    // With a null buffer the call only reports the size the multi-string needs; a zero size is
    // treated as no list.
    reader.lastResult = SCardListReaders(reader.context, nullptr, nullptr, &length);
    if (reader.lastResult != SCARD_S_SUCCESS || length == 0)
        return {};
    std::vector<char> names(length);
    reader.lastResult = SCardListReaders(reader.context, nullptr, names.data(), &length);
    if (reader.lastResult != SCARD_S_SUCCESS)
        return {};
    // The second call may report a shorter length than the first, so the buffer is trimmed to it.
    names.resize(length);
    return names;
}

std::uint32_t StoreReaderNames(const std::vector<char> &names) {
    StationState &station = Station();
    std::uint32_t count = 0;
    std::size_t at = 0;
    // Stops at the closing empty name, at the buffer's end, or once all kPcscSlots are filled;
    // readers beyond the slots are dropped. For "A\0BC\0\0": length 1 at 0, length 2 at 2, then
    // the empty name at 5 ends it with count 2.
    while (at < names.size() && names[at] != '\0' && count < kPcscSlots) {
        // Bounded by the bytes left, so a last name without its terminator cannot run past the
        // buffer.
        const std::size_t length = text::BoundedLength(&names[at], names.size() - at);
        text::Utf8ToWide(&names[at], length, station.pcscReaders[count].name,
                         std::size(station.pcscReaders[count].name));
        ++count;
        at += length + 1;
    }
    // The list's closing empty name marks where the names of this scan end.
    if (count < kPcscSlots)
        station.pcscReaders[count].name[0] = u'\0';
    return count;
}

bool HasEightZeroMark(const ReaderRecord &record) {
    return text::View(record.name).find(kEightZeroMark) != std::u16string_view::npos;
}

// A CCID reader is identified through its card.
bool CardPresent(CPcscReader &reader) {
    if (reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) !=
        SCARD_S_SUCCESS)
        return false;
    reader.Disconnect();
    return true;
}

void FillRecord(ReaderRecord &record, ReaderKind kind, const PsnText &psnText,
                const VersionText &versionText, const char16_t *portText) {
    record.kind = kind;
    text::Utf8ToWide(versionText, record.versionText);
    text::Utf8ToWide(psnText, record.psnHexText);
    FormatPsnDecimal(record.psnHexText, record.psnDecText);
    std::memset(record.portText, 0, sizeof record.portText);
    text::CopyWide(portText, record.portText);
    // " vMM.mm": the digit pairs pack as tens and units nibbles.
    record.fwMajor = PackVersionDigits(versionText[2], versionText[3]);
    record.fwMinor = PackVersionDigits(versionText[5], versionText[6]);
}

void MarkFound(ReaderKind kind, std::uint32_t index) {
    StationState &station = Station();
    // Only the first reader of each kind sets firstIndex; later ones of the same kind leave it as
    // is.
    if (!station.kindFound[kind]) {
        station.kindFound[kind] = 1;
        station.firstIndex[kind] = index;
    }
}

void ClassifyReader(CPcscReader &reader, std::uint32_t index,
                    const std::function<void(std::uint32_t)> &cardMissing) {
    ReaderRecord &record = Station().pcscReaders[index];
    std::memset(reader.readerName, 0, sizeof reader.readerName);
    std::memcpy(reader.readerName, record.name, sizeof reader.readerName);

    // Marked names get direct mode (0), all others shared mode (1).
    record.sharedMode = HasEightZeroMark(record) ? 0 : 1;
    const char16_t *portText = u"USB";
    if (record.sharedMode) {
        // A missing card is only reported; the queries below still run.
        if (!CardPresent(reader))
            cardMissing(index);
        portText = u"CCID";
    }

    PsnText psnText = {};
    VersionText versionText = {};
    // Cleared so that the escapeRoad stored below is the one this reader's queries set.
    reader.escapeRoad = EscapeRoad::None;
    // The Varnex query is tried first; the escape query runs only when it fails, and a reader
    // answering neither becomes OtherPcsc.
    if (reader.QueryInfo(psnText, versionText, record.sharedMode)) {
        FillRecord(record, VarnexUsb, psnText, versionText, portText);
        MarkFound(VarnexUsb, index);
    } else if (reader.QueryInfoEscape(psnText, versionText)) {
        FillRecord(record, NfcUsb, psnText, versionText, portText);
        MarkFound(NfcUsb, index);
    } else {
        record.kind = OtherPcsc;
    }
    record.escapeRoad = static_cast<std::uint8_t>(reader.escapeRoad);
}

} // namespace

void FormatPsnDecimal(const char16_t (&psnHexText)[42], char16_t (&psnDecText)[46]) {
    // Twenty characters hold the twelve-character header and eight digits, plus the terminator.
    char narrow[21] = {};
    text::WideToUtf8(psnHexText, narrow);
    std::uint32_t value = 0;
    // Each digit shifts in four bits: "0000001A" gives 26, which %.10u pads to "0000000026";
    // FFFFFFFF gives 4294967295, still ten digits, so 12 + 10 + terminator fits decimal[23].
    for (std::size_t i = kPsnDigitsAt; i < kPsnDigitsAt + kPsnDigits; ++i)
        value = (value << 4) | text::LenientHexDigit(narrow[i]);
    char decimal[23];
    std::snprintf(decimal, sizeof decimal, " PSN (dec): %.10u", static_cast<unsigned>(value));
    std::memset(psnDecText, 0, sizeof psnDecText);
    text::Utf8ToWide(decimal, psnDecText);
}

bool DiscoverPcscReaders() {
    // Asked once per reader without a card.
    const bool answered = DiscoverPcscReaders([](std::uint32_t) {
        dlg::TheDialog().MessageBox(kCcidWithoutCardText, dlg::MessageIcon::Information);
    });
    if (!answered)
        dlg::TheDialog().MessageBox(kPcscdSilentText, dlg::MessageIcon::Warning);
    // pcscd answering is not enough: the listing itself must also have succeeded.
    return answered && gListed;
}

bool DiscoverPcscReaders(const std::function<void(std::uint32_t index)> &cardMissing) {
    StationState &station = Station();
    CPcscReader &reader = PcscReader();
    // Reset first, so a silent or failing pcscd leaves no readers or kinds from an earlier scan.
    station.kindFound[VarnexUsb] = 0;
    station.kindFound[NfcUsb] = 0;
    station.pcscReaderCount = 0;

    gListed = false;
    PcscdAnswer answer = PcscdAnswer::Answers;
    reader.lastResult = EstablishPcscContext(&reader.context, &answer);
    if (answer == PcscdAnswer::Silent)
        return false;
    if (reader.lastResult == SCARD_S_SUCCESS) {
        station.pcscReaderCount = StoreReaderNames(ListReaderNames(reader));
        // pcscd reporting no readers still counts as a listing, one with zero readers.
        gListed = reader.lastResult == SCARD_S_SUCCESS ||
                  reader.lastResult == SCARD_E_NO_READERS_AVAILABLE;
        for (std::uint32_t i = 0; i < station.pcscReaderCount; ++i)
            ClassifyReader(reader, i, cardMissing);
    }
    reader.lastResult = SCardReleaseContext(reader.context);
    return true;
}
