#include "rkt/UpdateProcedure.h"

#include "rkt/Catalogue.h"
#include "rkt/CommandLine.h"
#include "rkt/ImageFile.h"
#include "rkt/KeyWait.h"
#include "rkt/SerialDownload.h"
#include "rkt/usb/UsbPath.h"

#include <unistd.h>

namespace {

bool usbDownloadStage(ToolState &tool) {
    LoadedImage loaded;
    if (!loadImage(tool, image::PathKind::Usb, loaded))
        return false;
    showMessage(tool, MsgDownloadingFirmware);
    // The reader takes up the new image only once detached, so the detach decides the run.
    return usbTransferImage(tool, loaded.buffer.get(), loaded.transferLength) &&
           usbDetachStage(tool);
}

bool serialDownloadStage(ToolState &tool) {
    LoadedImage loaded;
    bool passed = loadImage(tool, image::PathKind::Serial, loaded);
    if (passed) {
        showMessage(tool, MsgDownloadingFirmware);
        passed = transferSerial(tool, loaded.blocks);
    }
    // The serial path states the outcome once more, behind the transfer's own.
    showMessage(tool, passed ? MsgPassed : MsgFailed);
    return passed;
}

} // namespace

bool readerStage(ToolState &tool) {
    return tool.serialMode ? identifySerialReader(tool) : usbReaderStage(tool);
}

bool hardwareVersionStage(ToolState &tool) {
    return hardwareVersionStage(tool, tool.serialMode ? querySerialHardwareVersion
                                                      : usbHardwareVersionQuery);
}

bool modeSwitchStage(ToolState &tool) {
    // A serial reader is switched by the download stage itself (EnterDownload).
    if (tool.serialMode || tool.downloadMode)
        return true;
    return usbModeSwitchStage(tool);
}

bool downloadStage(ToolState &tool) {
    showMessage(tool, MsgStartingDownload);
    showMessage(tool, MsgUnplugWarning);
    return tool.serialMode ? serialDownloadStage(tool) : usbDownloadStage(tool);
}

int endSequence(ToolState &tool, bool result) {
    usbCloseDevice();
    showMessage(tool, MsgFreeingMemory);
    closeLog(tool);
    if (!tool.silent) {
        // Raw before the prompt, so a key typed right after it is not echoed.
        KeyWait keyWait(STDIN_FILENO);
        consoleText(tool, "For more info, see \"rkt.log\" in the current path...\n");
        consoleText(tool, "Press any key to exit...\n");
        keyWait.ReadKey();
    }
    return result ? 0 : 1;
}

int runUpdate(int argc, char **argv) {
    ToolState tool;
    ResetToolState(tool);
    bool result = commandLineStage(tool, argc, argv) && readerStage(tool) &&
                  hardwareVersionStage(tool) && modeSwitchStage(tool) && downloadStage(tool);
    return endSequence(tool, result);
}
