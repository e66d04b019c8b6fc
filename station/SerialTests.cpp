/*
 * Runs the production tests of three serial reader families, each on the port and baud rate its
 * driver remembered. Every test records each step's result through SetStepResult and folds it into
 * one local passed flag through Verdict, then ends with a Summary result. The Varnex and NFC tests
 * run the ticked firmware step before the port opens, and hand a page read and a page write to
 * PageStepPasses as lambdas. The LEGIC test checks only card detection and the UID. The NFC and
 * LEGIC tests also set a PASS or FAIL status text and drive the reader's outputs to show the
 * verdict.
 */
#include "station/SerialTests.h"

#include "station/PageStep.h"
#include "station/SerialDrivers.h"
#include "station/StationState.h"
#include "station/UidLine.h"

#include <string_view>

namespace {

// Records the step and makes passed false after any failed step. A later pass never sets it back
// to true.
void Verdict(TestStep step, bool pass, bool &passed) {
    SetStepResult(step, pass);
    passed = passed && pass;
}

// An unticked firmware step leaves passed unchanged and shows no result.
void FirmwareStep(ReaderKind kind, bool &passed) {
    if (IsStepTicked(FwVersion))
        Verdict(FwVersion, CheckFirmwareVersion(kind), passed);
}

// Opens the driver's remembered port at its remembered rate. The rate is
// applied even when it is 9600, which Configure has just set.
template <class Driver> bool OpenRememberedPort(Driver &driver) {
    // On an open failure nothing is configured. The callers then mark Summary failed and return
    // without closing the port.
    if (!driver.port.Open(driver.portName))
        return false;
    driver.port.Configure();
    driver.port.SetBaudRate(driver.baudRate);
    return true;
}

void EndMessage(bool passed) {
    // The leading space matches the other status texts set in this file.
    SetStatusText(passed ? u" Test PASS" : u" Test FAIL");
}

// The NFC and LEGIC readers hand the UID over as hex text.
template <class Driver> bool ReadUidText(Driver &driver) {
    // The buffer is zeroed, so the text is terminated even when the driver fills less than the
    // whole buffer.
    char uidText[512] = {};
    std::uint32_t length = 0;
    if (!driver.GetUid(uidText, sizeof uidText, length)) {
        SetUidErrorLine();
        return false;
    }
    // length counts UID bytes, so the hex text is 2 * length characters. The min keeps the view
    // inside the buffer: a reported length of 300 would give 600, clipped to 512.
    SetUidLine(std::string_view(uidText, std::min<std::size_t>(2 * length, sizeof uidText)));
    return true;
}

} // namespace

void TestVarnexSerialReader() {
    CVorEpcscReader &reader = VarnexSerialDriver();
    bool passed = true;
    FirmwareStep(VarnexSerial, passed);
    SetStatusText(u" Testing VOR Serial Reader");
    // When the port does not open, only Summary is marked failed: the connect and UID steps get no
    // result, and this test sets no PASS or FAIL text.
    if (!OpenRememberedPort(reader)) {
        SetStepResult(Summary, false);
        return;
    }

    // The UID and write-read steps run only on an activated card. When activation fails, neither
    // gets a result.
    if (!reader.ActivateCard()) {
        SetUidErrorLine();
        Verdict(ConnectCard, false, passed);
    } else {
        SetStepResult(ConnectCard, true);
        if (IsStepTicked(GetUid)) {
            // The buffer is sized by the driver's data capacity, and length returns how many of
            // its bytes hold the UID.
            std::uint8_t uid[CVorEpcscReader::kDataCapacity] = {};
            std::uint32_t length = 0;
            const bool ok = reader.GetUid(uid, length);
            if (ok)
                SetUidLine(UidHex(uid, length));
            else
                SetUidErrorLine();
            Verdict(GetUid, ok, passed);
        }
        if (IsStepTicked(WriteRead)) {
            // The driver calls return non-zero on success. The lambdas turn that into bool for
            // PageStepPasses, which is sized by the Varnex data capacity.
            const bool ok = PageStepPasses<CVorEpcscReader::kDataCapacity>(
                [&](std::uint8_t *data, std::uint32_t &length) {
                    return reader.ReadPage(data, length) != 0;
                },
                [&](const std::uint8_t(&data)[kPageSize]) { return reader.WritePage(data) != 0; });
            Verdict(WriteRead, ok, passed);
        }
        // The card is deactivated only on the path where it was activated.
        reader.DeactivateCard();
    }

    // The port is closed before Summary is written, on both card paths.
    reader.port.Close();
    SetStepResult(Summary, passed);
}

void TestNfcSerialReader() {
    CDuzSerialReader &reader = NfcSerialDriver();
    bool passed = true;
    FirmwareStep(NfcSerial, passed);
    SetStatusText(u" Testing NFC Serial Reader");
    if (!OpenRememberedPort(reader)) {
        SetStepResult(Summary, false);
        EndMessage(false);
        return;
    }

    // One UID query both connects to the card and reads its UID.
    if (!ReadUidText(reader)) {
        // A failed UID query fails ConnectCard. GetUid and WriteRead then get no result.
        Verdict(ConnectCard, false, passed);
    } else {
        SetStepResult(ConnectCard, true);
        // GetUid is recorded as passed whether or not it is ticked, because the successful query
        // already returned the UID.
        SetStepResult(GetUid, true);
        if (IsStepTicked(WriteRead)) {
            const bool ok = PageStepPasses<nfc::kMaxPageData>(
                [&](std::uint8_t *data, std::uint32_t &length) {
                    return reader.ReadPage(data, length) != 0;
                },
                [&](const std::uint8_t(&data)[kPageSize]) { return reader.WritePage(data) != 0; });
            Verdict(WriteRead, ok, passed);
        }
    }

    // The verdict pin is driven to 0 only on failure. The test-end pin is set to 1 on every path
    // that opened the port.
    if (!passed)
        reader.SetOutput(CDuzSerialReader::kVerdictPin, 0);
    reader.SetOutput(CDuzSerialReader::kTestEndPin, 1);
    reader.port.Close();
    SetStepResult(Summary, passed);
    EndMessage(passed);
}

void TestLegicSerialReader() {
    CLegicSerialReader &reader = LegicSerialDriver();
    bool passed = true;
    SetStatusText(u" Testing Legic Serial Reader");
    if (!OpenRememberedPort(reader)) {
        SetStepResult(Summary, false);
        EndMessage(false);
        return;
    }

    // Short-circuit: if detection fails, no UID is read. Either failure fails ConnectCard and
    // leaves GetUid without a result.
    if (!reader.DetectCard() || !ReadUidText(reader)) {
        SetUidErrorLine();
        Verdict(ConnectCard, false, passed);
    } else {
        SetStepResult(ConnectCard, true);
        SetStepResult(GetUid, true);
    }

    // Outputs are driven only when the driver claimed them. The same pass or fail byte is sent
    // through both output calls.
    if (reader.outputsClaimed) {
        const std::uint8_t outputs =
            passed ? CLegicSerialReader::kOutputsPass : CLegicSerialReader::kOutputsFail;
        reader.SetOutputs(outputs);
        reader.SetOutputsEx(outputs);
    }
    reader.port.Close();
    SetStepResult(Summary, passed);
    EndMessage(passed);
}
