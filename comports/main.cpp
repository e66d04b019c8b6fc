#include "common/FileLock.h"
#include "common/FixedText.h"
#include "common/RegularFile.h"
#include "comports/MapEdit.h"
#include "comports/SerialDevices.h"
#include "serial/CSerialport.h"
#include "serial/OpenFailures.h"
#include "serial/PortMap.h"
#include "serial/PortOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The names looked up for a device beyond those the map lists: COM1 to
// COM256 are all the names Windows tools offer.
constexpr unsigned long kLastComNumber = 256;

constexpr char kUsage[] = R"(Usage: com-ports [list]
       com-ports assign COMn DEVICE
       com-ports unassign COMn
       com-ports --help

Serial ports for the reader kit (Tavisto and rkt), which name them COM1, COM2...

list      every serial device of this machine (/dev/ttyS* with a UART, ttyUSB*,
          ttyACM*): its stable /dev/serial/by-id path, USB vendor, product and
          serial number, driver, whether you may open it (and why not), and the
          COM name that stands for it.
assign    makes COMn stand for DEVICE in your port map (its by-id path when it
          has one, since ttyUSB numbers change when adapters are plugged again).
          DEVICE is a path or a name under /dev (ttyUSB0).
unassign  takes COMn out of your port map.

A COM name is looked up in $COM_PORT_DIR when that is set, else in the first
port map that exists of $XDG_CONFIG_HOME/reader-kit/com-ports (by default
~/.config/reader-kit/com-ports) and /etc/reader-kit/com-ports, else it is
/dev/ttyS<n-1>. A map holds lines "COMn DEVICE-PATH"; '#' starts a comment.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 wrong arguments.
)";

void Error(const std::string &text) {
    std::fprintf(stderr, "com-ports: %s\n", text.c_str());
}

int Usage(const std::string &why) {
    Error(why);
    std::fputs("Try 'com-ports --help'.\n", stderr);
    return kExitUsage;
}

void NoteComPortDirectory() {
    if (const char *dir = ComPortDirectory())
        Error(std::string("note: COM_PORT_DIR is set (") + dir +
              "): the programs take COM names from there, not from the port map");
}

fs::path Canonical(const std::string &path) {
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    return error ? fs::path() : canonical;
}

std::string ComNamesOf(const SerialDevice &device, const PortMap &map) {
    const fs::path target = Canonical(device.path);
    std::vector<unsigned long> numbers;
    for (unsigned long n = 1; n <= kLastComNumber; ++n)
        numbers.push_back(n);
    for (const auto &[n, path] : map.Entries())
        if (n > kLastComNumber)
            numbers.push_back(n);
    std::string names;
    for (const unsigned long n : numbers) {
        const std::string com = "COM" + std::to_string(n);
        const std::string path = ResolvePortName(text::Widen(com), ComPortDirectory(), &map);
        if (!target.empty() && Canonical(path) == target)
            names += (names.empty() ? "" : ", ") + com;
    }
    return names;
}

std::string UsbText(const SerialDevice &device) {
    if (device.usbVendorId.empty())
        return "-";
    std::string text = device.usbVendorId + ":" + device.usbProductId;
    for (const std::string *part : {&device.manufacturer, &device.product})
        if (!part->empty())
            text += " " + *part;
    if (!device.serialNumber.empty())
        text += ", serial number " + device.serialNumber;
    return text;
}

// Whether this user may open it now, found by the open both programs make
// and nothing more: their ports also switch low-latency mode on and off
// again, which rewrites a USB adapter's latency timer twice and tells the
// listing nothing. The open itself cannot be left out: only it tells a port
// that is busy or has no UART from one that is free.
std::string AccessText(const SerialDevice &device) {
    SerialFailure why = SerialFailure::None;
    const int fd = OpenPortDevice(device.path.c_str(), why);
    if (fd < 0)
        return "no, " + OpenFailureText(why, device.path);
    ClosePortDevice(fd);
    return "yes";
}

std::string OrDash(const std::string &text) {
    return text.empty() ? "-" : text;
}

int List() {
    NoteComPortDirectory();
    const LoadedPortMap loaded = LoadPortMap();
    const std::vector<SerialDevice> devices = ListSerialDevices(SysfsRoot(), DevRoot());
    if (devices.empty())
        Error("no serial devices found");
    std::string out;
    for (const SerialDevice &device : devices) {
        out += (out.empty() ? "" : "\n") + device.path + "\n";
        out += "  COM name: " + OrDash(ComNamesOf(device, loaded.map)) + "\n";
        out += "  by-id:    " + OrDash(device.byId) + "\n";
        out += "  USB:      " + UsbText(device) + "\n";
        out += "  driver:   " + OrDash(device.driver) + "\n";
        out += "  access:   " + AccessText(device) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

// The user's map as it stands; a user without one starts from the station's,
// since a map of their own hides the station's altogether. False, the reason
// on standard error, when the one that exists cannot be read: an edit on top
// of nothing would drop its lines without a word.
bool UserMapText(const std::string &userFile, std::string &text) {
    for (const std::string &file : {userFile, std::string(kSystemPortMapFile)}) {
        std::string why;
        switch (ReadRegularFile(file, text, why)) {
        case RegularFileState::Read:
            return true;
        case RegularFileState::Unreadable:
            Error(file + " cannot be read (" + why + "); the port map is left as it is");
            return false;
        case RegularFileState::Absent:
            break;
        }
    }
    text.clear();
    return true;
}

// Whole or not at all: a new file beside the map, renamed over it.
bool WriteMap(const std::string &file, const std::string &text) {
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        Error("cannot write " + file + ": " + std::strerror(errno));
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::size_t at = 0; written && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        Error("cannot write " + file + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The directory's descriptor, held under an exclusive lock until closed; -1
// (the reason said) when it cannot be had. The directory is what is locked,
// not the map: each edit renames a new file into the map's place, and a lock
// on the file it replaced would let the next edit read the old text.
int LockDirectory(const fs::path &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !LockExclusive(fd)) {
        Error("cannot lock " + dir.string() + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the user's map, edits it and writes it back under the lock of its
// directory, so that edits made at the same time follow one another and each
// one is kept. edit gives the new text, or nothing when there is nothing to
// write (it has said why). A map that is a link (kept with the user's other
// settings elsewhere) stays one: the file it leads to is written.
bool EditUserMap(const std::string &link,
                 const std::function<std::optional<std::string>(const std::string &)> &edit) {
    const fs::path target = Canonical(link);
    const fs::path file = target.empty() ? fs::path(link) : target;
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) {
        Error("cannot create " + file.parent_path().string() + ": " + error.message());
        return false;
    }
    const int lock = LockDirectory(file.parent_path());
    if (lock < 0)
        return false;
    std::string text;
    std::optional<std::string> edited;
    const bool done = UserMapText(link, text) && (edited = edit(text)) && WriteMap(file, *edited);
    ::close(lock);
    return done;
}

// The path the map should hold for a device: its by-id link when it has one.
std::string StablePath(const std::string &device) {
    const fs::path target = Canonical(device);
    for (const SerialDevice &listed : ListSerialDevices(SysfsRoot(), DevRoot()))
        if (!listed.byId.empty() && Canonical(listed.path) == target)
            return listed.byId;
    return fs::absolute(device).lexically_normal().string();
}

int Assign(const std::string &com, std::string device) {
    unsigned long number = 0;
    if (!ParseComName(com, number))
        return Usage("'" + com + "' is no COM name (COM1, COM2, ...)");
    if (device.find('/') == std::string::npos)
        device = (fs::path(DevRoot()) / device).string();
    struct stat status;
    if (::stat(device.c_str(), &status) != 0) {
        Error(device + ": " + std::strerror(errno));
        return kExitFailure;
    }
    if (!S_ISCHR(status.st_mode)) {
        Error(device + ": not a device");
        return kExitFailure;
    }
    const std::string file = UserPortMapFile();
    const std::string path = StablePath(device);
    if (!EditUserMap(file, [&](const std::string &text) {
            return std::optional(AssignInMap(text, number, path));
        }))
        return kExitFailure;
    std::printf("COM%lu is %s (in %s)\n", number, path.c_str(), file.c_str());
    NoteComPortDirectory();
    return 0;
}

int Unassign(const std::string &com) {
    unsigned long number = 0;
    if (!ParseComName(com, number))
        return Usage("'" + com + "' is no COM name (COM1, COM2, ...)");
    const std::string file = UserPortMapFile();
    if (!EditUserMap(file, [&](const std::string &text) -> std::optional<std::string> {
            bool found = false;
            std::string edited = UnassignInMap(text, number, found);
            if (found)
                return edited;
            Error("COM" + std::to_string(number) + " is not in the port map " + file);
            return std::nullopt;
        }))
        return kExitFailure;
    std::printf("COM%lu is no longer in %s\n", number, file.c_str());
    NoteComPortDirectory();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + (argc > 0), argv + argc);
    if (args.empty() || (args.size() == 1 && args[0] == "list"))
        return List();
    const std::string &command = args[0];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "assign" && args.size() == 3)
        return Assign(args[1], args[2]);
    if (command == "unassign" && args.size() == 2)
        return Unassign(args[1]);
    if (command == "list" || command == "assign" || command == "unassign")
        return Usage("wrong number of arguments for '" + command + "'");
    return Usage("unknown command '" + command + "'");
}
