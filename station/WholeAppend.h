#pragma once

#include <string>
#include <string_view>

// Appends `bytes` to the regular file `path` (created 0666 less the umask)
// under an exclusive flock, the lock every station takes for its logs, so
// appends of several processes never interleave. All or nothing: bytes that
// cannot be written whole are taken back by cutting the file to the length
// it had under the lock. False with the reason in `why` otherwise.
bool AppendWhole(const char *path, std::string_view bytes, std::string *why);
