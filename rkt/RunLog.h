#pragma once

#include <string>
#include <string_view>

// rkt.log as one run writes it. A line flashes several readers at once from
// one folder, so no run writes into rkt.log while it goes and none waits for
// another: a run keeps its block in memory and, text by text, in a journal
// beside the log ("rkt.log.<pid>.part"), and appends the block whole under an
// exclusive flock of rkt.log when it closes, which takes as long as one
// write. A run killed midway leaves its journal: the next run that opens or
// closes the log finds it (the kernel dropped its owner's flock), appends it
// as that run's block with a line saying where it stopped, and removes it.
//
// A RunLog that was never opened keeps its block in memory only.
class RunLog {
  public:
    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Opens `path` (a regular file, created when missing) for appending.
    // A journal that cannot be made costs only what a kill would leave.
    bool Open(const std::string &path);
    bool IsOpen() const { return logFd >= 0; }
    void Write(std::string_view text);
    const std::string &Block() const { return block; }
    // Appends the block behind whatever rkt.log holds, on a line of its own,
    // and removes the journal. A write error (a full disk, a size limit)
    // costs the rest of the block, never the run.
    void Close();

  private:
    void AppendAbandonedJournals();

    int logFd = -1;
    int journalFd = -1;
    std::string directory; // of the log, ending in '/'
    std::string logName;
    std::string journalPath;
    std::string block;
};

// The line that closes every block: 66 macrons (U+00AF) as UTF-8.
std::string SeparatorLine();
