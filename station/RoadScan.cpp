/*
 * Rescans only the road a newly arrived reader came by and reports the kind found there. A PC/SC
 * name runs full discovery and then looks up that name; a COM name runs the serial sweep of that
 * one port.
 */
#include "station/RoadScan.h"

#include "common/FixedText.h"
#include "serial/PortMap.h"
#include "station/PcscDiscovery.h"
#include "station/SerialSweep.h"

namespace {

ReaderKind ScanPcscRoad(const std::string &name) {
    LinePcscReader() = name;
    DiscoverPcscReaders();
    StationState &s = Station();
    // The flags are cleared after discovery, so whatever discovery marked is dropped and only the
    // match below is marked.
    ClearKindFound();
    for (std::uint32_t i = 0; i < s.pcscReaderCount; ++i) {
        const ReaderRecord &record = s.pcscReaders[i];
        if (text::Narrow(text::View(record.name)) != name)
            continue;
        const auto kind = static_cast<ReaderKind>(record.kind);
        // A PC/SC reader of any other kind ends the search with None and leaves no flag set.
        if (kind != VarnexUsb && kind != NfcUsb)
            return None;
        s.kindFound[kind] = 1;
        s.firstIndex[kind] = i;
        return kind;
    }
    return None;
}

ReaderKind ScanSerialRoad(const std::string &comName) {
    unsigned long port = 0;
    // A name that does not parse, or a number above 999, gives None without any probe.
    if (!ParseComName(comName, port) || port > 999)
        return None;
    LinePcscReader().clear();
    ClearKindFound();
    SweepOnePort(static_cast<unsigned>(port));
    // The kinds are checked Varnex, then NFC, then LEGIC; the first flag set decides.
    for (ReaderKind kind : {VarnexSerial, NfcSerial, LegicSerial})
        if (Station().kindFound[kind])
            return kind;
    return None;
}

} // namespace

ReaderKind ScanRoad(const ReaderPlace &place) {
    return place.road == ReaderRoad::Pcsc ? ScanPcscRoad(place.name) : ScanSerialRoad(place.name);
}
