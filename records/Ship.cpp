/*
 * Ships files of records into the database in batches, resuming each file at the position the
 * database stored for it. The constructor reads those positions and starts a thread in ReadAhead,
 * which parses batches with ReadBatchAt and queues them through Put. Ship, called per file in list
 * order, takes them with Take and uses one only when it starts where BeginFile says the database
 * now is. Each stored batch commits its records and the file's new end position in one
 * transaction. A file's identity is its device, its inode and a SHA-1 of up to 4096 bytes of its
 * last shipped line, checked by SameFile.
 */
#include "records/Ship.h"

#include "records/LineReader.h"
#include "records/NameUuid.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Caps the bytes of the last line that are hashed for identity, so a very long line costs at most
// 4096 bytes to read again.
constexpr std::int64_t kTailBytes = 4096;

// Closes the descriptor on every return path of its scope; a negative descriptor from a failed
// open is not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads exactly count bytes at offset from into *bytes, looping because pread may return fewer.
// EINTR retries. An error, or end of file (0) before count bytes, gives false, as when the file
// got shorter. A count of 0 gives true with an empty string.
bool ReadAt(int fd, std::int64_t from, std::int64_t count, std::string *bytes) {
    bytes->resize(static_cast<std::size_t>(count));
    std::int64_t got = 0;
    while (got < count) {
        const ssize_t n =
            pread(fd, bytes->data() + got, static_cast<std::size_t>(count - got), from + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// Where to start in the file: its shipped position when it is still the
// file shipped before, else its beginning (with a note why).
FilePosition StartOf(int fd, const std::string &path, const std::optional<FilePosition> &known,
                     const struct stat &status, const ShipOptions &options) {
    // A fresh position carrying only the open file's device and inode, so a restart still records
    // which file it belongs to.
    FilePosition start;
    start.device = static_cast<std::int64_t>(status.st_dev);
    start.inode = static_cast<std::int64_t>(status.st_ino);
    if (!known)
        return start;
    if (SameFile(fd, status, *known))
        return *known;
    options.note(path + ": not the file shipped before up to byte " +
                 std::to_string(known->position) +
                 " (replaced or cut): shipping it from its start");
    return start;
}

} // namespace

std::string FileSource(const std::string &host, const std::string &path) {
    std::error_code ec;
    // weakly_canonical resolves symlinks and dot parts of what exists, so two spellings of one
    // file share a key; if it fails, the plain absolute path is used. Example: host h and x.log
    // run from /srv give h:/srv/x.log.
    std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        absolute = std::filesystem::absolute(path);
    return host + ":" + absolute.string();
}

bool NoteFileTail(int fd, std::int64_t lineStart, FilePosition *p) {
    // Hashes from the last line's start, but no more than 4096 bytes back. A line starting at
    // 10000 with position 20000 hashes 15904 to 20000; one starting at 19900 hashes its 100 bytes.
    // lastLineStart is kept so SameFile rereads exactly this range.
    const std::int64_t from = std::max(lineStart, p->position - kTailBytes);
    std::string tail;
    if (!ReadAt(fd, from, p->position - from, &tail))
        return false;
    p->lastLineStart = from;
    p->lastLineSha1 = Sha1Hex(tail);
    return true;
}

bool SameFile(int fd, const struct stat &status, const FilePosition &p) {
    // Cheap checks come first: another device or inode, or a file now shorter than the position,
    // fails without reading.
    if (p.device != static_cast<std::int64_t>(status.st_dev) ||
        p.inode != static_cast<std::int64_t>(status.st_ino) || status.st_size < p.position)
        return false;
    std::string tail;
    return ReadAt(fd, p.lastLineStart, p.position - p.lastLineStart, &tail) &&
           Sha1Hex(tail) == p.lastLineSha1;
}

namespace {

// Reads up to `size` records from `from` on. Pure over the file's bytes, so
// that it can run ahead in a thread of its own while the database stores
// the batch before.
ReadBatch ReadBatchAt(int fd, const std::string &path, const FilePosition &from, std::size_t size) {
    ReadBatch batch;
    batch.from = from;
    LineReader reader(fd, from.position, from.line, kMaxRecordLineBytes);
    std::string line;
    // Only records count toward size. Too-long and unparsable lines are counted in lines and bad
    // and then skipped, so a batch may span more than size lines.
    while (batch.records.size() < size) {
        const LineReader::Got got = reader.Next(&line);
        if (got == LineReader::Got::End)
            break;
        // A line without its newline ends the batch and is not counted in lines, and the note
        // gives LineNumber()+1 as its number.
        if (got == LineReader::Got::Partial) {
            batch.halfLine = true;
            batch.notes.push_back(path + ":" + std::to_string(reader.LineNumber() + 1) +
                                  ": a half line at the end (no newline yet): it is shipped "
                                  "once it is complete");
            break;
        }
        // Returns at once with end and full unset; Ship checks error before it uses anything else.
        if (got == LineReader::Got::Error) {
            batch.error = reader.Errno();
            return batch;
        }
        ++batch.lines;
        if (got == LineReader::Got::TooLong) {
            ++batch.bad;
            batch.notes.push_back(path + ":" + std::to_string(reader.LineNumber()) +
                                  ": longer than " + std::to_string(kMaxRecordLineBytes) +
                                  " bytes");
            continue;
        }
        RecordLineResult read = ReadRecordLine(line);
        if (!read.record) {
            ++batch.bad;
            batch.notes.push_back(path + ":" + std::to_string(reader.LineNumber()) + ": " +
                                  read.reason);
            continue;
        }
        batch.records.push_back({reader.LineNumber(), std::move(*read.record), std::move(line)});
    }
    // The batch is full only when size records were taken, which makes ReadAhead and Ship ask for
    // another. A file ending exactly there yields one more batch, with no lines.
    batch.full = batch.records.size() == size;
    // end starts as a copy of from, keeping the device and inode, and the old tail fields when no
    // line was taken.
    batch.end = from;
    batch.end.position = reader.Offset();
    batch.end.line = reader.LineNumber();
    // The tail is noted only when the batch took lines. A failure sets tailLost, so neither this
    // batch nor later ones are read ahead.
    if (batch.lines > 0 && !NoteFileTail(fd, reader.LineStart(), &batch.end))
        batch.tailLost = true;
    return batch;
}

// The tail fields are not compared; only identity, offset and line number.
bool SameStart(const FilePosition &a, const FilePosition &b) {
    return a.device == b.device && a.inode == b.inode && a.position == b.position &&
           a.line == b.line;
}

} // namespace

Shipper::Shipper(RecordsDatabase &db, ShipOptions options, std::vector<std::string> files)
    : db_(db), options_(std::move(options)), files_(std::move(files)) {
    // Where the database last had each file; a file it cannot tell is read
    // from its start (and read again when the database says otherwise).
    std::vector<std::optional<FilePosition>> known(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        std::string ignored;
        // A failed read leaves known[i] empty and drops the reason, so the thread reads that file
        // from its start. Ship discards such a batch when the database holds another position.
        db_.ReadPosition(FileSource(options_.host, files_[i]), &known[i], &ignored);
    }
    // Started last, in the body, so every member the thread uses is already set up.
    reader_ = std::thread(&Shipper::ReadAhead, this, std::move(known));
}

Shipper::~Shipper() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so a waiting Put sees it. notify_all then wakes that Put, which
        // returns false and ends ReadAhead before join.
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

bool Shipper::Put(Ahead ahead) {
    std::unique_lock lock(mutex_);
    // Two batches ahead keep the database busy; more would only hold memory.
    changed_.wait(lock, [&] { return stop_ || queue_.size() < 2; });
    // Once stopped, the batch is dropped, and false tells ReadAhead to return.
    if (stop_)
        return false;
    queue_.push_back(std::move(ahead));
    changed_.notify_all();
    return true;
}

void Shipper::ReadAhead(std::vector<std::optional<FilePosition>> known) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        {
            const std::lock_guard lock(mutex_);
            // Published so Take knows which files are finished: every file below reading_ has all
            // of its batches queued or already taken.
            reading_ = i;
        }
        changed_.notify_all();
        const Fd fd(open(files_[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        // A file that cannot be read here is read by the ship, which says why.
        if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        FilePosition from;
        from.device = static_cast<std::int64_t>(status.st_dev);
        from.inode = static_cast<std::int64_t>(status.st_ino);
        // A stored position is used only if the file is still the same one. Otherwise the file is
        // read from its start with its new identity.
        if (known[i] && SameFile(fd.get(), status, *known[i]))
            from = *known[i];
        for (bool more = true; more;) {
            ReadBatch batch = ReadBatchAt(fd.get(), files_[i], from, options_.batch);
            // The last batch is queued even when it failed, so Ship meets the same error and
            // reports it.
            more = batch.full && batch.error == 0 && !batch.tailLost;
            from = batch.end;
            if (!Put({i, std::move(batch)}))
                return;
        }
    }
    {
        const std::lock_guard lock(mutex_);
        // files_.size() tells Take, for every index, that nothing more will come, so it never
        // waits forever.
        reading_ = files_.size();
    }
    changed_.notify_all();
}

std::optional<ReadBatch> Shipper::Take(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Batches of earlier files are left over when their Ship stopped early. They are dropped
        // here, and each pop wakes a Put waiting for room.
        while (!queue_.empty() && queue_.front().file < index) {
            queue_.pop_front();
            changed_.notify_all();
        }
        if (!queue_.empty()) {
            // The front belongs to a later file, so the reader is done with this one.
            if (queue_.front().file > index)
                return std::nullopt;
            ReadBatch batch = std::move(queue_.front().batch);
            queue_.pop_front();
            changed_.notify_all();
            return batch;
        }
        if (reading_ > index)
            return std::nullopt;
        // Waits until Put or ReadAhead changes the queue or reading_.
        changed_.wait(lock);
    }
}

bool Shipper::Ship(std::size_t index, ShipTotals *totals, std::string *why) {
    RecordsDatabase &db = db_;
    const ShipOptions &options = options_;
    const std::string &path = files_.at(index);
    // Without blocking: a FIFO in the file's place must not hold the ship.
    const Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = path + ": not a regular file";
        return false;
    }
    const std::string source = FileSource(options.host, path);
    for (bool more = true; more;) {
        std::optional<FilePosition> known;
        // BeginFile opens the transaction and gives the position the database holds now, which may
        // differ from the one the thread started from. Every path below ends it with Commit or
        // Rollback.
        if (!db.BeginFile(source, &known, why))
            return false;
        const FilePosition position = StartOf(fd.get(), path, known, status, options);
        std::optional<ReadBatch> ahead = Take(index);
        // The read-ahead batch is used only when it starts exactly where StartOf says; otherwise
        // the batch is read again here, synchronously, from that position.
        ReadBatch batch = ahead && SameStart(ahead->from, position)
                              ? std::move(*ahead)
                              : ReadBatchAt(fd.get(), path, position, options.batch);
        // Notes and bad counts are reported before the error check, so lines already found bad are
        // told even when the batch then fails.
        for (const std::string &note : batch.notes)
            options.note(note);
        totals->bad += batch.bad;
        totals->halfLine = totals->halfLine || batch.halfLine;
        if (batch.error != 0 || batch.tailLost) {
            db.Rollback();
            *why = path + ": " +
                   (batch.error != 0 ? std::strerror(batch.error) : "could not be read again");
            return false;
        }
        if (batch.lines == 0) {
            // A file found replaced or cut to nothing is noted once: its new
            // identity is kept.
            FilePosition emptied = position;
            // Replaced means a position was stored and the file now starts elsewhere or has
            // another inode. Example: a position stored at byte 500, then the same inode cut to
            // nothing; StartOf returns a fresh position, and saving it stops the next ship from
            // noting it again.
            const bool replaced =
                known && (known->position != position.position || known->inode != position.inode);
            if (replaced && !(NoteFileTail(fd.get(), 0, &emptied) &&
                              db.SavePosition(source, emptied, why) && db.Commit(why))) {
                db.Rollback();
                return false;
            }
            // There is nothing to store; the rollback only ends the transaction BeginFile began.
            if (!replaced)
                db.Rollback();
            break;
        }
        more = batch.full;
        std::int64_t added = 0;
        std::vector<DuplicateRecord> duplicates;
        // The records and the new position go into one transaction, so a failure keeps either both
        // or neither.
        if (!db.StoreRecords(batch.records, &added, &duplicates, why)) {
            db.Rollback();
            return false;
        }
        for (const DuplicateRecord &d : duplicates)
            options.note(path + ":" + std::to_string(d.line) + ": id " + d.id +
                         " is in the database with other content: the first is kept");
        if (!db.SavePosition(source, batch.end, why) || !db.Commit(why)) {
            db.Rollback();
            return false;
        }
        totals->added += added;
        // Records the database already had are the rest: 10000 staged with 9990 added gives 10
        // already.
        totals->already += static_cast<std::int64_t>(batch.records.size()) - added;
        totals->duplicates += static_cast<std::int64_t>(duplicates.size());
    }
    return true;
}
