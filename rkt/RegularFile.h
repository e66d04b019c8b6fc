#pragma once

#include <sys/types.h>

// Opens `path` with `flags` (and `mode` for a file it creates) only when it
// is a regular file. O_NONBLOCK keeps a FIFO or a device in its place from
// holding the run in open(); such a file, like anything else but a regular
// file, gives -1. The descriptor is close-on-exec.
int OpenRegularFile(const char *path, int flags, mode_t mode = 0);
