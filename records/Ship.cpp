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

constexpr std::int64_t kTailBytes = 4096;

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
    std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        absolute = std::filesystem::absolute(path);
    return host + ":" + absolute.string();
}

bool NoteFileTail(int fd, std::int64_t lineStart, FilePosition *p) {
    const std::int64_t from = std::max(lineStart, p->position - kTailBytes);
    std::string tail;
    if (!ReadAt(fd, from, p->position - from, &tail))
        return false;
    p->lastLineStart = from;
    p->lastLineSha1 = Sha1Hex(tail);
    return true;
}

bool SameFile(int fd, const struct stat &status, const FilePosition &p) {
    if (p.device != static_cast<std::int64_t>(status.st_dev) ||
        p.inode != static_cast<std::int64_t>(status.st_ino) || status.st_size < p.position)
        return false;
    std::string tail;
    return ReadAt(fd, p.lastLineStart, p.position - p.lastLineStart, &tail) &&
           Sha1Hex(tail) == p.lastLineSha1;
}

bool ShipFile(RecordsDatabase &db, const std::string &path, const ShipOptions &options,
              ShipTotals *totals, std::string *why) {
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
        if (!db.BeginFile(source, &known, why))
            return false;
        FilePosition position = StartOf(fd.get(), path, known, status, options);
        LineReader reader(fd.get(), position.position, position.line, kMaxRecordLineBytes);
        std::vector<StagedRecord> batch;
        std::int64_t lines = 0;
        std::string line;
        more = false;
        while (batch.size() < options.batch) {
            const LineReader::Got got = reader.Next(&line);
            const std::string where = path + ":" + std::to_string(reader.LineNumber() + 1);
            if (got == LineReader::Got::End)
                break;
            if (got == LineReader::Got::Partial) {
                totals->halfLine = true;
                options.note(where + ": a half line at the end (no newline yet): it is shipped "
                                     "once it is complete");
                break;
            }
            if (got == LineReader::Got::Error) {
                db.Rollback();
                *why = path + ": " + std::strerror(reader.Errno());
                return false;
            }
            ++lines;
            const std::string at = path + ":" + std::to_string(reader.LineNumber());
            if (got == LineReader::Got::TooLong) {
                ++totals->bad;
                options.note(at + ": longer than " + std::to_string(kMaxRecordLineBytes) +
                             " bytes");
                continue;
            }
            RecordLineResult read = ReadRecordLine(line);
            if (!read.record) {
                ++totals->bad;
                options.note(at + ": " + read.reason);
                continue;
            }
            batch.push_back({reader.LineNumber(), std::move(*read.record), line});
        }
        if (lines == 0) {
            // A file found replaced or cut to nothing is noted once: its new
            // identity is kept.
            const bool replaced =
                known && (known->position != position.position || known->inode != position.inode);
            if (replaced && !(NoteFileTail(fd.get(), 0, &position) &&
                              db.SavePosition(source, position, why) && db.Commit(why))) {
                db.Rollback();
                return false;
            }
            if (!replaced)
                db.Rollback();
            break;
        }
        more = batch.size() == options.batch;
        std::int64_t added = 0;
        std::vector<DuplicateRecord> duplicates;
        position.position = reader.Offset();
        position.line = reader.LineNumber();
        if (!db.StoreRecords(batch, &added, &duplicates, why) ||
            !NoteFileTail(fd.get(), reader.LineStart(), &position)) {
            if (why->empty())
                *why = path + ": could not be read again";
            db.Rollback();
            return false;
        }
        for (const DuplicateRecord &d : duplicates)
            options.note(path + ":" + std::to_string(d.line) + ": id " + d.id +
                         " is in the database with other content: the first is kept");
        if (!db.SavePosition(source, position, why) || !db.Commit(why)) {
            db.Rollback();
            return false;
        }
        totals->added += added;
        totals->already += static_cast<std::int64_t>(batch.size()) - added;
        totals->duplicates += static_cast<std::int64_t>(duplicates.size());
    }
    return true;
}
