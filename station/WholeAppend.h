#pragma once

#include <string>
#include <string_view>

// Not a system error: the file's name belongs to a FIFO, a device or the like.
constexpr int kAppendNotRegularFile = -1;

// Appends `bytes` to the regular file `path` (created 0666 less the umask),
// with `header` first when the file is new or empty, under an exclusive
// flock: the lock every station takes for its logs, so appends of several
// processes never interleave and only one writes the header. All or nothing:
// what cannot be written whole is taken back by cutting the file to the
// length it had under the lock. Returns 0 when written, else the reason: an
// errno value or kAppendNotRegularFile.
int AppendWholeRecord(const char *path, std::string_view header, std::string_view bytes);

// The reason of AppendWholeRecord in words.
std::string AppendFailureReason(int reason);

// AppendWholeRecord without a header, the reason in words in `why`.
bool AppendWhole(const char *path, std::string_view bytes, std::string *why);
