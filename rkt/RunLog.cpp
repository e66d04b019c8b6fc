#include "rkt/RunLog.h"

#include "common/FileLock.h"
#include "rkt/RegularFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace {

constexpr std::string_view kJournalSuffix = ".part";

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Held while a run touches rkt.log or the journals beside it. Where the file
// system has no flock (ENOLCK), the run goes on without it.
class LogLock {
  public:
    explicit LogLock(int fd) : fd_(fd) { LockExclusive(fd_); }
    ~LogLock() { flock(fd_, LOCK_UN); }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;

  private:
    int fd_;
};

// A log cut mid-line (a size limit, a full disk) would glue the next block's
// time stamp onto that line.
bool EndsMidLine(int fd) {
    struct stat st {};
    char last = '\n';
    return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
           last != '\n';
}

void AppendBlock(int fd, std::string_view text) {
    if (EndsMidLine(fd))
        WriteAll(fd, "\n");
    WriteAll(fd, text);
}

// The pid in "<log name>.<pid>.part", or 0 for any other name.
int JournalPid(std::string_view name, std::string_view logName) {
    if (!name.starts_with(logName) || !name.ends_with(kJournalSuffix))
        return 0;
    name.remove_prefix(logName.size());
    name.remove_suffix(kJournalSuffix.size());
    int pid = 0;
    if (name.size() < 2 || name[0] != '.')
        return 0;
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), pid);
    return error == std::errc{} && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

std::string AbandonedEnding(int pid) {
    return "ERROR: The run ended here: rkt (process " + std::to_string(pid) +
           ") was stopped before it was complete\n\n" + SeparatorLine();
}

} // namespace

std::string SeparatorLine() {
    constexpr int kWidth = 66;
    std::string line;
    for (int i = 0; i < kWidth; ++i)
        line += "\xC2\xAF"; // U+00AF MACRON, whatever the locale
    return line + "\n";
}

RunLog::~RunLog() {
    Close();
}

bool RunLog::Open(const std::string &path) {
    Close();
    block.clear();
    logFd = OpenRegularFile(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
    if (logFd < 0) // a log we may append to but not read
        logFd = OpenRegularFile(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (logFd < 0)
        return false;
    const std::size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    logName = slash == std::string::npos ? path : path.substr(slash + 1);

    // Under the log's lock, so that no other run takes the new journal for
    // an abandoned one before its flock is on.
    LogLock lock(logFd);
    AppendAbandonedJournals();
    journalPath =
        directory + logName + "." + std::to_string(getpid()) + std::string(kJournalSuffix);
    journalFd =
        OpenRegularFile(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (journalFd < 0 || flock(journalFd, LOCK_EX | LOCK_NB) != 0) {
        if (journalFd >= 0) {
            unlink(journalPath.c_str());
            close(journalFd);
        }
        journalFd = -1;
        journalPath.clear();
    }
    return true;
}

void RunLog::Write(std::string_view text) {
    block += text;
    if (journalFd >= 0)
        WriteAll(journalFd, text);
}

void RunLog::Close() {
    if (logFd < 0)
        return;
    {
        LogLock lock(logFd);
        AppendAbandonedJournals();
        AppendBlock(logFd, block);
        if (journalFd >= 0)
            unlink(journalPath.c_str());
    }
    if (journalFd >= 0)
        close(journalFd);
    close(logFd);
    logFd = journalFd = -1;
    journalPath.clear();
}

void RunLog::AppendAbandonedJournals() {
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir.get())) {
        const int pid = JournalPid(entry->d_name, logName);
        const std::string path = directory + entry->d_name;
        if (pid == 0 || path == journalPath)
            continue;
        const int fd = OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // Its run still holds it: that run appends it itself.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::string text = ReadAll(fd);
            if (!text.empty()) {
                if (!text.ends_with('\n'))
                    text += '\n';
                AppendBlock(logFd, text + AbandonedEnding(pid));
            }
            unlink(path.c_str());
        }
        close(fd);
    }
}
