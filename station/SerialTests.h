#pragma once

// The production tests of the serial reader families, each on the port and
// baud rate its driver remembered at its last identification. Each step's
// verdict goes to its result label and stepColour, the UID line to
// statusText; the port is closed again on every path.
void TestVarnexSerialReader();
void TestNfcSerialReader();
void TestLegicSerialReader();
