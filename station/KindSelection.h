#pragma once

#include "station/StationState.h"

// Makes one of the five reader kinds the selected one: blanks the previous
// run's results, shows the first detected reader of the kind in the reader
// fields, sets the step boxes and Mj/Mi to what the kind supports and checks
// the kind's radio button.
void SelectReaderKind(ReaderKind kind);

// The part every kind shares: step boxes enabled, results and their colours
// blanked, statusText emptied.
void PrepareKindSelection();
