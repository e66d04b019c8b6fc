#pragma once

#include "rkt/ToolState.h"

// One run of rkt, from the command line to the exit status: 0 only after a
// passed download.
int runUpdate(int argc, char **argv);

// The stages in their order; each returns the stage's outcome.
bool readerStage(ToolState &tool);
bool hardwareVersionStage(ToolState &tool);
bool modeSwitchStage(ToolState &tool);
bool downloadStage(ToolState &tool);
int endSequence(ToolState &tool, bool result);
