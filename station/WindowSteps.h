#pragma once

// The window's own steps that need no widget: they work on the dialog layer
// and the station state, so the scan thread can run ShowScanResult and tests
// can run all of them without a window.

// Controls back to the state of a window that has not scanned yet.
void ResetWindow();
// Applies a finished scan: the found kinds' radio buttons, the first kind
// selected, or " Readers not detected".
void ShowScanResult();
// On the window thread once scanFinished is set: focus and default button.
void EndOfScanStep();
