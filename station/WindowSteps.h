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

// Line mode. Before the scan of one arrived reader's road: the buttons and
// the kind radio buttons off, the previous reader's fields and results
// blanked; Mj, Mi and the step boxes stay as the operator left them.
void PrepareRoadScan();
// The line's reader has gone: its fields blanked, no kind selected, Start
// Test off, Mj and Mi open for the next reader's version, and `status` in
// the status field. The results stay when keepResults (the reader left
// during its test: its FAIL stays in view).
void ReadyForNextReader(const char16_t *status, bool keepResults);
