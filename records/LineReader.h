#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// The lines of a file that another process may still be appending to, from
// a byte position on. A line is complete when its '\n' is there; the bytes
// after the last '\n' are a half line that stays unread, so that it is taken
// whole once its writer has finished it. A line longer than a limit is
// skipped without being held in memory.
class LineReader {
  public:
    enum class Got {
        Line,    // *line holds it, without its '\n'
        TooLong, // a complete line longer than the limit, skipped
        Partial, // at the end: a half line, not taken
        End,     // nothing more
        Error,   // the file could not be read (errno kept)
    };

    LineReader(int fd, off_t offset, std::int64_t linesBefore, std::size_t limit);

    Got Next(std::string *line);
    // After the last complete line taken.
    off_t Offset() const { return offset_; }
    // The number of the last line taken (from 1).
    std::int64_t LineNumber() const { return lines_; }
    // Where the last complete line taken starts.
    off_t LineStart() const { return lineStart_; }
    int Errno() const { return errno_; }

  private:
    // Reads more bytes behind what the buffer holds; false at the end.
    bool Fill();

    int fd_;
    std::size_t limit_;
    std::string buffer_; // the file's bytes from offset_ on start at buffer_[pos_]
    std::size_t pos_ = 0;
    off_t offset_;
    off_t lineStart_;
    std::int64_t lines_;
    int errno_ = 0;
};
