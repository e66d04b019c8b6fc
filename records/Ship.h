#pragma once

#include "records/RecordsDatabase.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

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

// One batch's lines read and checked, with what to say about them.
struct ReadBatch {
    FilePosition from; // where it starts
    FilePosition end;  // after its last complete line, tail noted
    std::vector<StagedRecord> records;
    std::vector<std::string> notes; // FILE:LINE: reason of the bad lines, in order
    std::int64_t lines = 0;         // complete lines taken
    std::int64_t bad = 0;
    bool halfLine = false;
    bool full = false;     // it holds a whole batch: more may follow
    int error = 0;         // errno of a read that failed
    bool tailLost = false; // its last line could not be read again
};

// Ships a list of files, one after another. A thread of its own reads and
// parses the batches ahead, the next of the same file or the first of the
// next file, while the database stores the current one (the client's
// parsing and the server's work each take a core). It starts each file
// where the database last had it, without its lock; a batch read ahead is
// used only when the position the database holds, read under the file's
// lock, is where it starts, else it is read again from there.
class Shipper {
  public:
    Shipper(RecordsDatabase &db, ShipOptions options, std::vector<std::string> files);
    // Stops the reading ahead and waits for it.
    ~Shipper();
    Shipper(const Shipper &) = delete;
    Shipper &operator=(const Shipper &) = delete;

    // Ships the file `index` of the list (in the list's order). False with
    // the reason when the file could not be read or the database failed;
    // batches committed before stay shipped.
    bool Ship(std::size_t index, ShipTotals *totals, std::string *why);

  private:
    struct Ahead {
        std::size_t file;
        ReadBatch batch;
    };
    void ReadAhead(std::vector<std::optional<FilePosition>> known);
    bool Put(Ahead ahead);
    // The batch read ahead for the file `index`, if one is next.
    std::optional<ReadBatch> Take(std::size_t index);

    RecordsDatabase &db_;
    ShipOptions options_;
    std::vector<std::string> files_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Ahead> queue_;
    std::size_t reading_ = 0; // the file the thread reads, files_.size() when done
    bool stop_ = false;
    std::thread reader_;
};

// The key of a file's shipped position: host and absolute path.
std::string FileSource(const std::string &host, const std::string &path);

// The bytes before `position` that identify a file: up to 4096 of the last
// shipped line. Sets lastLineStart and lastLineSha1 of *p.
bool NoteFileTail(int fd, std::int64_t lineStart, FilePosition *p);
// Whether the open file (`status` its fstat) is still the one *p was taken
// from: the same device and inode, not shorter, and the same bytes before
// the position.
bool SameFile(int fd, const struct stat &status, const FilePosition &p);
