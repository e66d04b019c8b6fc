/*
 * Gathers what the station check reports and turns it into check lines, without writing to any
 * port or record. CheckStation asks pcscd first and lists its readers only when a PC/SC context
 * could be established. It then reads the port map once and hands that same map to GatherPorts, so
 * the map's problem line and the port lines come from one read. The port list feeds the
 * ModemManager facts, and the beep device and the work files come last. Each Gather function fills
 * a facts struct, which the matching Check function turns into a CheckLine.
 */
#include "station/StationFacts.h"

#include "common/FixedText.h"
#include "panel/Beep.h"
#include "readers/PcscdProbe.h"
#include "serial/CSerialport.h"
#include "serial/OpenFailures.h"
#include "serial/PortMap.h"
#include "serial/TtyDriver.h"
#include "station/PcscDiscovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace {

// The highest COM number tried: GatherPorts walks COM1 through COM50.
constexpr unsigned long kLastComNumber = 50;
constexpr char kModemManagerName[] = "ModemManager";
constexpr char kModemManagerIgnoreProperty[] = "ID_MM_DEVICE_IGNORE";

// An empty value counts as unset, so a blank variable never replaces the fallback.
std::string RootFrom(const char *variable, const char *fallback) {
    const char *root = std::getenv(variable);
    return root && *root ? root : fallback;
}

// "1.9.9" from the first line of "pcscd --version" ("pcsc-lite version 1.9.9.").
std::string InstalledPcscdVersion() {
    // pcscd lives in sbin, which a user's PATH may leave out.
    std::FILE *out = ::popen("PATH=\"$PATH:/usr/sbin:/sbin\" pcscd --version 2>/dev/null", "r");
    // An empty version means it could not be learned, for example when pcscd cannot be started at
    // all.
    if (!out)
        return {};
    char line[256] = {};
    // Only the first line is read, and the pipe is closed before parsing so the child is reaped
    // whatever it printed.
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    constexpr char kPrefix[] = "pcsc-lite version ";
    // Output without the prefix gives an empty version, and so does no output at all.
    if (!read || std::strncmp(line, kPrefix, sizeof kPrefix - 1) != 0)
        return {};
    std::string version = line + sizeof kPrefix - 1;
    // Both the newline and the closing dot are dropped: "1.9.9.\n" becomes "1.9.9".
    while (!version.empty() && (version.back() == '\n' || version.back() == '.'))
        version.pop_back();
    return version;
}

// The value at the end of a record's field (" PSN (hex): 12AB34CD" ->
// "12AB34CD", " v01.05" -> "01.05").
template <std::size_t N> std::string FieldValue(const char16_t (&field)[N]) {
    std::string text = text::Narrow(text::View(field));
    // Keeps the text after the last blank or colon; a field with neither is kept whole.
    const std::size_t blank = text.find_last_of(" :");
    if (blank != std::string::npos)
        text.erase(0, blank + 1);
    // Only one leading 'v' or 'V' is dropped, so "v01.05" gives "01.05".
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
        text.erase(0, 1);
    return text;
}

bool IsUsbSerialName(const std::string &path) {
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // base name.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    return base.starts_with("ttyUSB") || base.starts_with("ttyACM");
}

// An adapter on USB: the name it was given or the node its links lead to.
bool IsUsbSerial(const std::string &path) {
    // by-id links of USB adapters are recognised by their name alone, without resolving them.
    if (IsUsbSerialName(path) || path.find("/serial/by-id/usb-") != std::string::npos)
        return true;
    // Other links, such as by-path names or user-made names, are resolved. A path that cannot be
    // resolved, such as a dangling link, counts as not USB. realpath allocates the result, so it
    // is released with free.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    const bool usb = IsUsbSerialName(real);
    std::free(real);
    return usb;
}

// Whether udev tells ModemManager to leave the device alone (the rule of
// com-ports sets that mark), as libudev reads it from udev's database.
bool UdevIgnoresForModemManager(const std::string &path) {
    struct stat st;
    // Only a character device has a device number for udev to look up; anything else is reported
    // as not ignored.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    udev *context = udev_new();
    if (!context)
        return false;
    udev_device *device = udev_device_new_from_devnum(context, 'c', st.st_rdev);
    const char *value =
        device ? udev_device_get_property_value(device, kModemManagerIgnoreProperty) : nullptr;
    // Only the exact value "1" counts. A missing device or property counts as not ignored.
    const bool ignored = value && std::strcmp(value, "1") == 0;
    if (device)
        udev_device_unref(device);
    udev_unref(context);
    return ignored;
}

std::vector<int> ProcessesNamed(const std::string &name) {
    std::vector<int> pids;
    // Tests set kCheckProcVariable to point the scan at a tree of their own.
    const std::string root = RootFrom(kCheckProcVariable, "/proc");
    DIR *dir = ::opendir(root.c_str());
    if (!dir)
        return pids;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        // Only all-digit entries are processes. Names such as "self" stop strtol early, so end
        // does not point at the terminator and they are skipped.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        // A process that exits between readdir and this open yields no line and is skipped.
        std::ifstream comm(root + "/" + entry->d_name + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name)
            pids.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    // Sorted so the reported pids do not depend on the directory's order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// stat follows links, so a dangling link counts as absent.
bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Opens the port as the port layers do, asks for low latency and puts
// everything back: no byte is written and no setting stays changed.
void TryOpen(PortFacts &facts) {
    SerialFailure why = SerialFailure::None;
    // The failure is recorded even on success, where it stays None.
    const int fd = OpenPortDevice(facts.path.c_str(), why);
    facts.openFailure = why;
    if (fd < 0) {
        facts.openFailureText = OpenFailureReason(why, facts.path);
        return;
    }
    // Low latency is requested only to learn the driver's answer, and it is restored before the
    // close so the port is left as it was found.
    LowLatency lowLatency;
    lowLatency.Request(fd);
    facts.lowLatency = lowLatency.Answer();
    lowLatency.Restore(fd);
    ClosePortDevice(fd);
}

} // namespace

// The version is read whether or not pcscd answers, so an installed but silent daemon still shows
// its version.
PcscdFacts GatherPcscd() {
    PcscdFacts facts;
    // The context is released only when it was established.
    SCARDCONTEXT context = 0;
    PcscdAnswer answer = PcscdAnswer::Answers;
    facts.result = EstablishPcscContext(&context, &answer);
    facts.silent = answer == PcscdAnswer::Silent;
    if (facts.result == SCARD_S_SUCCESS)
        SCardReleaseContext(context);
    facts.version = InstalledPcscdVersion();
    return facts;
}

// The discovery callback gets the index of each reader without a card. The table discovery leaves
// in Station() is then read in index order.
std::vector<PcscReaderFacts> GatherPcscReaders() {
    std::set<std::uint32_t> withoutCard;
    DiscoverPcscReaders([&](std::uint32_t index) { withoutCard.insert(index); });
    const StationState &station = Station();
    std::vector<PcscReaderFacts> readers;
    for (std::uint32_t i = 0; i < station.pcscReaderCount; ++i) {
        const ReaderRecord &record = station.pcscReaders[i];
        PcscReaderFacts facts;
        facts.name = text::Narrow(text::View(record.name));
        facts.kind = static_cast<ReaderKind>(record.kind);
        facts.sharedMode = record.sharedMode != 0;
        facts.cardMissing = withoutCard.contains(i);
        facts.road = static_cast<EscapeRoad>(record.escapeRoad);
        // Only the two USB kinds carry PSN and version fields; other kinds leave them empty.
        if (facts.kind == VarnexUsb || facts.kind == NfcUsb) {
            facts.psnHex = FieldValue(record.psnHexText);
            facts.version = FieldValue(record.versionText);
        }
        readers.push_back(std::move(facts));
    }
    return readers;
}

// Under COM_PORT_DIR the port map is not read at all, and an empty LoadedPortMap stands for it.
LoadedPortMap PortMapOfTheCheck() {
    return ComPortDirectory() ? LoadedPortMap{} : LoadPortMap();
}

std::vector<PortFacts> GatherPorts() {
    return GatherPorts(PortMapOfTheCheck());
}

// A name's source is picked in this order: a COM_PORT_DIR lookup wins, then an entry of the port
// map, then the fallback resolution (for example COM3 with a map entry gives that entry's path).
std::vector<PortFacts> GatherPorts(const LoadedPortMap &loaded) {
    const char *comPortDir = ComPortDirectory();
    const bool inDir = comPortDir != nullptr;
    std::vector<PortFacts> ports;
    for (unsigned long n = 1; n <= kLastComNumber; ++n) {
        PortFacts facts;
        facts.name = "COM" + std::to_string(n);
        const std::u16string name = text::Widen(facts.name);
        if (inDir) {
            facts.source = PortSource::ComPortDir;
            facts.path = ResolvePortName(name, comPortDir);
        } else if (std::optional<std::string> mapped = loaded.map.Lookup(n)) {
            facts.source = PortSource::MapFile;
            facts.mapFile = loaded.file;
            facts.path = *mapped;
        } else {
            facts.source = PortSource::TtyS;
            facts.path = ResolvePortName(name, nullptr, &loaded.map);
        }
        // A path that does not exist is never opened.
        facts.exists = Exists(facts.path);
        // A name the user mapped is worth a line when its device is gone; the
        // others resolve to nothing.
        if (!facts.exists) {
            if (facts.source == PortSource::MapFile)
                ports.push_back(std::move(facts));
            continue;
        }
        // The driver is looked up for every existing path, whether or not the open succeeded.
        TryOpen(facts);
        facts.driver = TtyDriverOf(facts.path);
        // Every PC has /dev/ttyS0-31, most of them with no UART behind.
        if (facts.source == PortSource::TtyS && (facts.openFailure == SerialFailure::NoSuchPort ||
                                                 facts.openFailure == SerialFailure::NotSerial))
            continue;
        // Every other existing port gets a line, including those whose open failed for another
        // reason.
        ports.push_back(std::move(facts));
    }
    return ports;
}

// Only existing USB serial ports are considered, each named like "COM3 (/dev/ttyUSB0)". notIgnored
// is the part of usbPorts that udev does not mark. pids stays empty when no process of that name
// runs.
ModemManagerFacts GatherModemManager(const std::vector<PortFacts> &ports) {
    ModemManagerFacts facts;
    facts.pids = ProcessesNamed(kModemManagerName);
    for (const PortFacts &port : ports) {
        if (!port.exists || !IsUsbSerial(port.path))
            continue;
        const std::string name = port.name + " (" + port.path + ")";
        facts.usbPorts.push_back(name);
        if (!UdevIgnoresForModemManager(port.path))
            facts.notIgnored.push_back(name);
    }
    return facts;
}

BeepFacts GatherBeep() {
    BeepFacts facts;
    facts.device = BeepDevice();
    const char *named = std::getenv(kBeepDeviceVariable);
    // named is true only when the variable is set and non-empty.
    facts.named = named && *named;
    facts.error = BeepDeviceProblem();
    return facts;
}

WorkFileFacts GatherWorkFile(const std::string &name) {
    WorkFileFacts facts;
    facts.name = name;
    char *cwd = ::getcwd(nullptr, 0);
    // When getcwd fails, the directory is shown as ".".
    facts.directory = cwd ? cwd : ".";
    std::free(cwd);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
        facts.kind = FileKind::Absent;
        // A missing file can be created only when the directory allows both writing and searching.
        facts.writable = ::access(".", W_OK | X_OK) == 0;
    } else if (S_ISREG(st.st_mode)) {
        facts.kind = FileKind::Regular;
        // Opened for appending as the log is, and closed unwritten.
        const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        facts.writable = fd >= 0;
        if (fd >= 0)
            ::close(fd);
    } else {
        // For a directory, FIFO or other non-regular file, the function returns before writable or
        // error are set.
        facts.kind = S_ISDIR(st.st_mode)    ? FileKind::Directory
                     : S_ISFIFO(st.st_mode) ? FileKind::Fifo
                                            : FileKind::Other;
        return facts;
    }
    // errno is still the one left by the failed access or open above.
    if (!facts.writable)
        facts.error = std::strerror(errno);
    return facts;
}

// The reader lines, or the single no-reader line, appear only when pcscd answered. The map's
// problem line comes before the ports it affects.
std::vector<CheckLine> CheckStation(const std::vector<std::string> &workFiles) {
    std::vector<CheckLine> lines;
    const PcscdFacts pcscd = GatherPcscd();
    lines.push_back(PcscdCheck(pcscd));
    if (pcscd.result == SCARD_S_SUCCESS) {
        const std::vector<PcscReaderFacts> readers = GatherPcscReaders();
        for (const PcscReaderFacts &reader : readers)
            lines.push_back(PcscReaderCheck(reader));
        if (readers.empty())
            lines.push_back(NoPcscReaderCheck());
    }
    const LoadedPortMap map = PortMapOfTheCheck();
    if (!map.unreadable.empty())
        lines.push_back(PortMapCheck(map.file, map.unreadable));
    const std::vector<PortFacts> ports = GatherPorts(map);
    for (const PortFacts &port : ports)
        lines.push_back(PortCheck(port));
    if (ports.empty())
        lines.push_back(NoSerialPortCheck());
    lines.push_back(ModemManagerCheck(GatherModemManager(ports)));
    lines.push_back(BeepCheck(GatherBeep()));
    for (const std::string &file : workFiles)
        lines.push_back(WorkFileCheck(GatherWorkFile(file)));
    return lines;
}
