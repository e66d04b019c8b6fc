/*
 * Tests how serial port names map to device paths. PortMap::Parse reads 'COMn DEVICE-PATH' lines
 * and reports a problem for each bad line. ResolvePortName tries COM_PORT_DIR, then the map, then
 * a /dev/ttyS fallback. LoadPortMap reads the first existing file from a list such as the user's
 * map followed by the station's. The Environment helper sets and restores variables so tests can
 * steer UserPortMapFile and ResolvePortName, and the last tests check non-regular map files and
 * CSerialport::Open.
 */
#include "serial/PortMap.h"

#include "common/FixedText.h"
#include "common/RegularFile.h"
#include "serial/CSerialport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Renders problems as "line: what" lines so a whole list compares against one expected string.
std::string Problems(const std::vector<PortMapProblem> &problems) {
    std::string text;
    for (const PortMapProblem &p : problems)
        text += std::to_string(p.line) + ": " + p.what + "\n";
    return text;
}

TEST(PortMap, LinesOfTheMapFile) {
    const struct {
        const char *text;
        std::map<unsigned long, std::string> entries;
        const char *problems;
    } cases[] = {
        {"", {}, ""},
        {"COM7 /dev/ttyUSB0\n", {{7, "/dev/ttyUSB0"}}, ""},
        {"com7\t/dev/ttyUSB0", {{7, "/dev/ttyUSB0"}}, ""}, // any case, tabs, no final newline
        {"  CoM12   /dev/serial/by-id/usb-FTDI_FT232R-if00-port0  \r\n",
         {{12, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"}},
         ""},
        {"# the bench\n\n   \nCOM1 /dev/ttyS4 # left socket\n", {{1, "/dev/ttyS4"}}, ""},
        {"COM1 /dev/a#b\n", {{1, "/dev/a#b"}}, ""}, // '#' only starts a word
        {"COM1\nCOM2 /dev/b\n", {{2, "/dev/b"}}, "1: expected 'COMn DEVICE-PATH'\n"},
        {"COM1 /dev/a /dev/b\n", {}, "1: expected 'COMn DEVICE-PATH'\n"},
        {"LPT1 /dev/lp0\n", {}, "1: 'LPT1' is no COM name (COM1, COM2, ...)\n"},
        {"COM0 /dev/a\nCOM03 /dev/b\nCOMx /dev/c\n",
         {},
         "1: 'COM0' is no COM name (COM1, COM2, ...)\n"
         "2: 'COM03' is no COM name (COM1, COM2, ...)\n"
         "3: 'COMx' is no COM name (COM1, COM2, ...)\n"},
        {"COM3 ttyUSB0\n", {}, "1: the device path 'ttyUSB0' does not start with '/'\n"},
        {"COM3 /dev/a\ncom3 /dev/b\nCOM4 /dev/c\n",
         {{3, "/dev/a"}, {4, "/dev/c"}},
         "2: COM3 is listed a second time\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<PortMapProblem> problems;
        const PortMap map = PortMap::Parse(c.text, &problems);
        EXPECT_EQ(map.Entries(), c.entries);
        EXPECT_EQ(Problems(problems), c.problems);
    }
}

TEST(PortMap, ResolverTakesTheDirectoryThenTheMapThenTtyS) {
    TempDir dir("portmap");
    WriteFile(dir / "COM3", "");
    const std::string d = dir.Path().string();
    const PortMap map = PortMap::Parse("COM3 /dev/serial/by-id/adapter\nCOM20 /dev/ttyACM0\n");
    // Worked rows: with a directory set, COM4 resolves into it even though no such file exists.
    // Without one, an unlisted COMn falls back to /dev/ttyS(n-1), so COM5 gives /dev/ttyS4. An
    // empty directory string counts as unset, absolute paths pass through, and COM0 resolves to an
    // empty string.
    const struct {
        const char16_t *name;
        const char *comPortDir;
        const PortMap *map;
        std::string path;
    } cases[] = {
        {u"COM3", d.c_str(), &map, d + "/COM3"}, // the directory wins over the map
        {u"COM4", d.c_str(), &map, d + "/COM4"}, // and is all there is when set
        {u"COM3", nullptr, &map, "/dev/serial/by-id/adapter"},
        {u"com20", "", &map, "/dev/ttyACM0"},
        {u"COM5", nullptr, &map, "/dev/ttyS4"}, // a name the map does not list
        {u"COM3", nullptr, nullptr, "/dev/ttyS2"},
        {u"/dev/ttyUSB1", nullptr, &map, "/dev/ttyUSB1"},
        {u"COM0", nullptr, &map, ""},
    };
    for (const auto &c : cases) {
        // Narrow turns the UTF-16 name into text for the failure message.
        EXPECT_EQ(ResolvePortName(c.name, c.comPortDir, c.map), c.path)
            << "name " << text::Narrow(c.name) << ", dir " << (c.comPortDir ? c.comPortDir : "-")
            << ", map " << (c.map != nullptr);
    }
}

// The variables of one test, put back as they were afterwards.
class Environment {
  public:
    // Only the first Set of a name records its value, so the destructor restores the value from
    // before the test, not an intermediate one.
    void Set(const char *name, const std::optional<std::string> &value) {
        if (!saved_.count(name)) {
            const char *old = std::getenv(name);
            // A variable that was not set is saved as nullopt, so the destructor unsets it again.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        for (const auto &[name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PortMap, UserMapLivesUnderXdgConfigHomeElseUnderHome) {
    Environment env;
    const struct {
        std::optional<std::string> xdg;
        std::string file;
    } cases[] = {
        {"/srv/config", "/srv/config/reader-kit/com-ports"},
        {std::nullopt, "/home/op/.config/reader-kit/com-ports"},
        {"", "/home/op/.config/reader-kit/com-ports"},
        {"relative/config", "/home/op/.config/reader-kit/com-ports"}, // ignored, as XDG says
    };
    env.Set("HOME", "/home/op");
    for (const auto &c : cases) {
        env.Set("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(UserPortMapFile(), c.file) << c.xdg.value_or("(unset)");
    }
}

TEST(PortMap, FirstMapThatExistsIsReadAndItsProblemsReportedOnce) {
    TempDir dir("portmap");
    const std::string user = (dir / "user").string();
    const std::string system = (dir / "system").string();
    WriteFile(system, "COM1 /dev/system\n");
    // With only the station's file present, its entry is read.
    EXPECT_EQ(LoadPortMap({user, system}).map.Lookup(1), "/dev/system");

    WriteFile(user, "COM2 /dev/user\nCOM1\n");
    // Both loads run under one capture, so a single reported line shows the problem is reported
    // once, not once per load.
    testing::internal::CaptureStderr();
    const LoadedPortMap first = LoadPortMap({user, system});
    const LoadedPortMap second = LoadPortMap({user, system});
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.file, user);
    EXPECT_EQ(first.map.Lookup(2), "/dev/user");
    // The user's file exists, so the station's COM1 is not merged in even though the user's map
    // lacks it.
    EXPECT_EQ(first.map.Lookup(1), std::nullopt) << "the station's map is not read";
    EXPECT_EQ(second.map.Entries(), first.map.Entries());
    EXPECT_EQ(reported, user + ":2: expected 'COMn DEVICE-PATH'; the line is ignored\n");

    // When no listed file exists, the result names no file and has an empty map.
    const LoadedPortMap none = LoadPortMap({(dir / "neither").string()});
    EXPECT_EQ(none.file, "");
    EXPECT_TRUE(none.map.Entries().empty());
}

// Found as a hang: a FIFO where the map belongs stalled every open of a port.
TEST(PortMap, MapFilesThatAreNoRegularFileAreReportedAndNeverOpened) {
    TempDir dir("portmap-kinds");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "directory");
    WriteFile(dir / "regular", "COM1 /dev/regular\n");
    // A path below a regular file counts as Absent, not Unreadable, and only the regular file is
    // Read.
    const struct {
        std::string file;
        RegularFileState state;
        std::string why;
    } cases[] = {
        {fifo, RegularFileState::Unreadable, "a FIFO"},
        {(dir / "directory").string(), RegularFileState::Unreadable, "a directory"},
        {"/dev/null", RegularFileState::Unreadable, "a device"},
        {(dir / "regular").string(), RegularFileState::Read, ""},
        {(dir / "absent").string(), RegularFileState::Absent, ""},
        {(dir / "regular/below").string(), RegularFileState::Absent, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // The text starts non-empty to show that ReadRegularFile clears it whenever it does not
        // read the file.
        std::string text = "left over";
        std::string why;
        EXPECT_EQ(ReadRegularFile(c.file, text, why), c.state);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(text, c.state == RegularFileState::Read ? "COM1 /dev/regular\n" : "");
    }

    // It hides the station's map all the same, and says why once.
    const std::string system = (dir / "regular").string();
    testing::internal::CaptureStderr();
    // The FIFO comes first in the list, so it ends the search even though the regular file after
    // it could be read.
    const LoadedPortMap loaded = LoadPortMap({fifo, system});
    LoadPortMap({fifo, system});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fifo + ": the port map cannot be read: a FIFO\n");
    EXPECT_EQ(loaded.file, fifo);
    EXPECT_TRUE(loaded.map.Entries().empty());
}

TEST(PortMap, OpenUsesTheUsersMapWhenNoComPortDirIsSet) {
    TempDir home("portmap-home");
    TempDir ports("portmap-ports");
    WriteFile(ports / "device", "");
    Environment env;
    // Clearing COM_PORT_DIR and XDG_CONFIG_HOME makes resolution go through
    // HOME/.config/reader-kit/com-ports.
    env.Set("COM_PORT_DIR", std::nullopt);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("HOME", home.Path().string());
    std::filesystem::create_directories(home / ".config/reader-kit");
    WriteFile(home / ".config/reader-kit/com-ports", "COM7 " + (ports / "device").string() + "\n");

    EXPECT_EQ(ResolvePortName(u"COM7"), (ports / "device").string());
    // COM8 is not in the user's map, so it falls back to /dev/ttyS7.
    EXPECT_EQ(ResolvePortName(u"COM8"), "/dev/ttyS7");
    CSerialport port;
    // Open accepts the lowercase name and resolves it through the map; the target is a regular
    // file, which the port records as NotSerial.
    EXPECT_EQ(port.Open(u"com7"), 0);
    EXPECT_EQ(std::string(port.DevicePath()), (ports / "device").string());
    EXPECT_EQ(port.LastFailure(), SerialFailure::NotSerial) << "a file is no port";

    // Once COM_PORT_DIR is set, it overrides the user's map for COM7.
    env.Set("COM_PORT_DIR", ports.Path().string());
    EXPECT_EQ(ResolvePortName(u"COM7"), (ports / "COM7").string());
}

} // namespace
