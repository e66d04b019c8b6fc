/*
 * Builds the operator's texts for a device that would not open, and keeps the last failed open of
 * each port name. The texts look up the device's group through stat and getgrgid_r, and find the
 * holders of a busy device by scanning every /proc/PID/fd link for the device's canonical path.
 * NoteOpenOutcome, called by each port open, and PortsThatWouldNotOpen share one map guarded by a
 * mutex and sorted so that COM2 comes before COM10.
 */
#include "serial/OpenFailures.h"

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;

constexpr char kPortGroup[] = "dialout";

std::string GroupOf(const std::string &devicePath) {
    struct stat status;
    // stat follows symlinks, so a by-id link reports the group of the node it points to.
    if (::stat(devicePath.c_str(), &status) != 0)
        return {};
    group entry;
    group *owner = nullptr;
    char buffer[4096];
    // An unknown gid, or a group entry too large for the 4096-byte buffer, yields an empty name
    // and so no group hint.
    if (::getgrgid_r(status.st_gid, &entry, buffer, sizeof buffer, &owner) != 0 || !owner)
        return {};
    return owner->gr_name ? owner->gr_name : std::string();
}

// "; this device belongs to the group X" when that is not the usual group.
std::string OtherGroup(const std::string &devicePath) {
    const std::string group = GroupOf(devicePath);
    // dialout and root are the usual owners and add nothing to the text.
    if (!group.empty() && group != kPortGroup && group != "root")
        return "; this device belongs to the group " + group;
    return {};
}

std::string CommandOf(const fs::path &process) {
    std::ifstream in(process / "comm");
    std::string name;
    // comm holds the command name on one line; a process that has gone gives an empty name.
    std::getline(in, name);
    return name;
}

// COM2 before COM10.
struct ByNumber {
    bool operator()(const std::string &a, const std::string &b) const {
        // Shorter names sort first, then by text: "COM2" (4 characters) comes before "COM10" (5);
        // names of equal length compare as strings.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

struct FailureList {
    std::mutex lock;
    std::map<std::string, PortOpenFailure, ByNumber> byName;
};

FailureList &Failures() {
    // A function-local static, built on first use with thread-safe initialisation.
    static FailureList failures;
    return failures;
}

} // namespace

std::string OpenFailureText(SerialFailure why, const std::string &devicePath) {
    if (why == SerialFailure::NoPermission)
        return std::string("permission denied: the user must be in the group ") + kPortGroup +
               " (" + kDialoutCommand + ", then log in again)" + OtherGroup(devicePath);
    return OpenFailureReason(why, devicePath);
}

std::string OpenFailureReason(SerialFailure why, const std::string &devicePath) {
    switch (why) {
    case SerialFailure::NoPermission:
        return "permission denied" + OtherGroup(devicePath);
    case SerialFailure::InUse: {
        const std::string holders = PortHolders(devicePath);
        return holders.empty() ? "busy: another program holds it" : "busy: held by " + holders;
    }
    case SerialFailure::NoSuchPort:
        return "no such device";
    case SerialFailure::NotSerial:
        return "not a tty (no serial port behind it)";
    default:
        return "the device refused to open";
    }
}

std::string PortHolders(const std::string &devicePath) {
    std::error_code error;
    // The /proc fd links name resolved paths, so a link such as one under /dev/serial/by-id must
    // be resolved before comparing; a device that cannot be resolved lists no holders.
    const fs::path device = fs::canonical(devicePath, error);
    if (error)
        return {};
    // Processes come and go while this runs: every step takes an error code,
    // and one that fails only skips that process or descriptor.
    std::string holders;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        const std::string pid = process->path().filename();
        // Only numeric entries are processes; names such as self are skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        for (fs::directory_iterator fd(process->path() / "fd", unreadable);
             !unreadable && fd != end; fd.increment(unreadable)) {
            std::error_code gone;
            if (fs::read_symlink(fd->path(), gone) != device)
                continue;
            holders +=
                (holders.empty() ? "" : ", ") + CommandOf(process->path()) + " (pid " + pid + ")";
            // One match is enough, so each process is named once even if it holds several
            // descriptors.
            break;
        }
    }
    return holders;
}

void NoteOpenOutcome(const std::string &portName, const std::string &devicePath,
                     SerialFailure why) {
    FailureList &failures = Failures();
    const std::lock_guard<std::mutex> hold(failures.lock);
    // A success and an absent device both take the name off; any other failure replaces the entry
    // for that name.
    if (why == SerialFailure::None || why == SerialFailure::NoSuchPort)
        failures.byName.erase(portName);
    else
        failures.byName[portName] = {portName, devicePath, why};
}

std::vector<PortOpenFailure> PortsThatWouldNotOpen() {
    FailureList &failures = Failures();
    const std::lock_guard<std::mutex> hold(failures.lock);
    std::vector<PortOpenFailure> list;
    for (const auto &[name, failure] : failures.byName)
        list.push_back(failure);
    return list;
}
