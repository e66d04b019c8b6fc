/*
 * Runs the USB stages of an update on the reader that discovery puts in entry[0] of a file-scope
 * device table. usbReaderStage fills the table, the later stages each make one control call on
 * that entry's handle and report through Verdict, and usbCloseDevice closes every handle. Before
 * discovery, and after the release, the handle is invalid, so a stage call then fails with
 * NotOpen.
 */
#include "rkt/usb/UsbPath.h"

#include "rkt/Catalogue.h"
#include "rkt/usb/UsbControl.h"
#include "rkt/usb/UsbDiscovery.h"

namespace {

rktusb::DeviceTable devices;

rktusb::DeviceHandle deviceHandle() {
    return devices.entry[0].handle;
}

// Prints the outcome first, then the stage's own error only on failure.
bool Verdict(const ToolState &tool, bool passed, MessageId error) {
    showMessage(tool, passed ? MsgPassed : MsgFailed);
    if (!passed)
        showMessage(tool, error);
    return passed;
}

} // namespace

bool usbReaderStage(ToolState &tool) {
    showMessage(tool, MsgGettingDeviceHandles);
    bool downloadMode = false;
    // On MultipleReaders both handles stay open in the table until usbCloseDevice.
    switch (rktusb::DiscoverReader(devices, downloadMode)) {
    case rktusb::Discovery::Found:
        tool.downloadMode = downloadMode;
        return true;
    case rktusb::Discovery::MultipleReaders:
        showMessage(tool, MsgMultipleReaders);
        return false;
    case rktusb::Discovery::NotFound:
        break;
    }
    showMessage(tool, MsgDeviceNotFound);
    return false;
}

VersionQuery usbHardwareVersionQuery(ToolState &tool, std::uint8_t (&version)[8]) {
    // downloadMode, set by discovery, picks the one-call loader query over the two-call functional
    // one.
    const rktusb::IoResult queried =
        rktusb::QueryHardwareVersion(deviceHandle(), tool.downloadMode, version);
    if (queried)
        return VersionQuery::Read;
    // Only a loader that answered and refused lets the run go on; a
    // connection that timed out, broke or overflowed is out of step for the
    // download too.
    return tool.downloadMode && queried.failure == rktusb::IoFailure::Refused
               ? VersionQuery::Refused
               : VersionQuery::Failed;
}

bool usbModeSwitchStage(ToolState &tool) {
    showMessage(tool, MsgIssuingAltDownload);
    return Verdict(tool, static_cast<bool>(rktusb::SwitchToLoader(deviceHandle())),
                   MsgAltDownloadError);
}

bool usbTransferImage(ToolState &tool, const std::uint8_t *downloadBuffer,
                      std::size_t transferLength) {
    const bool sent = static_cast<bool>(rktusb::SendImage(
        deviceHandle(), downloadBuffer, static_cast<std::uint32_t>(transferLength)));
    return Verdict(tool, sent, MsgDownloadIoctlError);
}

bool usbDetachStage(ToolState &tool) {
    showMessage(tool, MsgIssuingDetach);
    return Verdict(tool, static_cast<bool>(rktusb::DetachReader(deviceHandle())), MsgDetachError);
}

void usbCloseDevice() {
    rktusb::ReleaseDeviceTable(devices);
}
