#pragma once

#include "records/RecordsDatabase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

// tavisto-records ship for one file: its complete lines from where the last
// ship ended, in batches of one transaction each that also move the file's
// shipped position. A file that is not the one shipped before (another
// inode, shorter, or other bytes before the position) is shipped from its
// start; the records' ids keep that from storing anything twice.

struct ShipTotals {
    std::int64_t added = 0;      // records new to the database
    std::int64_t already = 0;    // records it had (the same id)
    std::int64_t bad = 0;        // lines that are no record
    std::int64_t duplicates = 0; // ids it had with other content
    bool halfLine = false;       // a half line waits at the end
};

struct ShipOptions {
    std::string host; // the shipping host, part of each file's key
    std::size_t batch = 10000;
    // "FILE:LINE: reason" and other notes for standard error.
    std::function<void(const std::string &)> note;
};

// False with the reason when the file could not be read or the database
// failed; batches committed before stay shipped.
bool ShipFile(RecordsDatabase &db, const std::string &path, const ShipOptions &options,
              ShipTotals *totals, std::string *why);

// The key of a file's shipped position: host and absolute path.
std::string FileSource(const std::string &host, const std::string &path);

// The bytes before `position` that identify a file: up to 4096 of the last
// shipped line. Sets lastLineStart and lastLineSha1 of *p.
bool NoteFileTail(int fd, std::int64_t lineStart, FilePosition *p);
// Whether the open file (`status` its fstat) is still the one *p was taken
// from: the same device and inode, not shorter, and the same bytes before
// the position.
bool SameFile(int fd, const struct stat &status, const FilePosition &p);
