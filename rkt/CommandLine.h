#pragma once

#include "rkt/ToolState.h"

// The first stage of a run: program directory, log, banner, log header, and
// the arguments in their fixed order. Fills tool; false ends the run (also
// for "/h").
bool commandLineStage(ToolState &tool, int argc, char **argv);

// The rules of the arguments, each on its own.
bool IsSwitch(const char *arg);
bool HasBinExtension(const char *name);
bool IsComField(const char *field);
bool IsBaudField(const char *field);
// moduleDir + name, or name as it stands when it names a directory; false
// when the result would not fit imagePath.
bool ComposeImagePath(ToolState &tool, const char *name);
// Directory of the executable, ending in '/'; false when it cannot be
// read or does not fit moduleDir.
bool ModuleDirOf(const char *executablePath, ToolState &tool);
