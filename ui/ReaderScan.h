#pragma once

// Both halves of a reader scan, in their order: the USB readers through
// PC/SC, then the sweep of the serial ports (which stops early once
// scanState is StopRequested).
void DiscoverReaders();
