#include "records/LineReader.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr std::size_t kChunk = 1 << 18;

} // namespace

LineReader::LineReader(int fd, off_t offset, std::int64_t linesBefore, std::size_t limit)
    : fd_(fd), limit_(limit), offset_(offset), lineStart_(offset), lines_(linesBefore) {}

bool LineReader::Fill() {
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    ssize_t n;
    do
        n = pread(fd_, buffer_.data() + had, kChunk, offset_ + static_cast<off_t>(had));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        errno_ = errno;
    buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0;
}

LineReader::Got LineReader::Next(std::string *line) {
    std::size_t searched = pos_;
    off_t skipped = 0; // bytes of a too-long line dropped from the buffer
    for (;;) {
        const std::size_t newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            const std::size_t length = newline - pos_;
            lineStart_ = offset_ - skipped;
            ++lines_;
            const bool tooLong = skipped > 0 || length > limit_;
            if (!tooLong)
                line->assign(buffer_, pos_, length);
            pos_ = newline + 1;
            offset_ += static_cast<off_t>(length + 1);
            return tooLong ? Got::TooLong : Got::Line;
        }
        if (buffer_.size() - pos_ > limit_) {
            // A line this long is dropped as it is read; offset_ counts the
            // dropped bytes until the line turns out to be a half one.
            skipped += static_cast<off_t>(buffer_.size() - pos_);
            offset_ += static_cast<off_t>(buffer_.size() - pos_);
            buffer_.clear();
            pos_ = 0;
        }
        const std::size_t before = buffer_.size() - pos_;
        if (!Fill()) {
            offset_ -= skipped; // a half line is not taken
            if (errno_ != 0)
                return Got::Error;
            return skipped > 0 || before > 0 ? Got::Partial : Got::End;
        }
        searched = pos_ + before;
    }
}
