#include "rkt/CommandLine.h"

#include "rkt/Catalogue.h"
#include "rkt/RegularFile.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMaxPathLength = ToolState::kPathCap - 1;
constexpr std::size_t kMinComField = 4, kMaxComField = 5;
constexpr std::size_t kMinBaudField = 4, kMaxBaudField = 6;

bool LocateModuleDir(ToolState &tool) {
    // One byte more than a path may hold, so a longer path shows as such.
    char executable[ToolState::kPathCap + 1];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable - 1)
        return false;
    executable[length] = '\0';
    return ModuleDirOf(executable, tool);
}

void WriteLogHeader(const ToolState &tool, int argc, char **argv) {
    std::string header = "Path     : " + std::string(tool.moduleDir) + "\n";
    header += "argc     : " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        header += "argv [" + std::to_string(i) + "] : " + argv[i] + "\n";
    logText(tool, header + "\n");
}

// Only a regular file can be an image.
bool CanOpenForReading(const char *path) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool Fail(const ToolState &tool, MessageId id) {
    showMessage(tool, id);
    return false;
}

} // namespace

bool ModuleDirOf(const char *executablePath, ToolState &tool) {
    const char *lastSlash = std::strrchr(executablePath, '/');
    if (!lastSlash)
        return false;
    std::size_t length = static_cast<std::size_t>(lastSlash - executablePath) + 1;
    if (length > kMaxPathLength)
        return false;
    std::memcpy(tool.moduleDir, executablePath, length);
    tool.moduleDir[length] = '\0';
    return true;
}

// On Linux every absolute path starts with '/', so only an argument that
// cannot be a path is taken for a switch: "/s", "/h", "/silent", "/x".
bool IsSwitch(const char *arg) {
    return arg[0] == '/' && !std::strchr(arg + 1, '/') && !HasBinExtension(arg);
}

bool HasBinExtension(const char *name) {
    std::size_t length = std::strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".bin") == 0;
}

bool IsComField(const char *field) {
    std::size_t length = strnlen(field, kMaxComField + 1);
    return length >= kMinComField && length <= kMaxComField && strncasecmp(field, "COM", 3) == 0;
}

bool IsBaudField(const char *field) {
    std::size_t length = strnlen(field, kMaxBaudField + 1);
    if (length < kMinBaudField || length > kMaxBaudField)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (!std::isdigit(static_cast<unsigned char>(field[i])))
            return false;
    return true;
}

bool ComposeImagePath(ToolState &tool, const char *name) {
    // A name with a directory in it is taken as it stands ("./fw.bin" is in
    // the current directory); a bare name is the file beside the program.
    const char *prefix = std::strchr(name, '/') ? "" : tool.moduleDir;
    std::size_t prefixLength = std::strlen(prefix);
    std::size_t nameLength = std::strlen(name);
    if (prefixLength + nameLength > kMaxPathLength)
        return false;
    std::memmove(tool.imagePath, prefix, prefixLength);
    std::memcpy(tool.imagePath + prefixLength, name, nameLength + 1);
    return true;
}

bool commandLineStage(ToolState &tool, int argc, char **argv) {
    if (!LocateModuleDir(tool))
        return Fail(tool, MsgNoDirectory);
    openLog(tool);
    showMessage(tool, MsgBanner);
    WriteLogHeader(tool, argc, argv);

    if (argc < 2 || argc > 6)
        return Fail(tool, MsgInvalidCommandLine);
    int nameIndex = 1;
    if (IsSwitch(argv[1])) {
        // Only the character after the slash counts, case and all.
        if (argv[1][1] == 'h')
            return Fail(tool, MsgUsage);
        if (argv[1][1] == 's')
            tool.silent = true;
        nameIndex = 2;
    }
    int fields = argc - nameIndex; // image name, then COM and baud
    if (fields != 1 && fields != 3)
        return Fail(tool, MsgInvalidCommandLine);
    tool.serialMode = fields == 3;

    const char *name = argv[nameIndex];
    if (!HasBinExtension(name)) {
        showText(tool, ".bin missing\n");
        return Fail(tool, MsgInvalidCommandLine);
    }
    if (!ComposeImagePath(tool, name))
        return Fail(tool, MsgPathTooLong);
    if (!CanOpenForReading(tool.imagePath))
        return Fail(tool, MsgFileMissing);

    if (tool.serialMode) {
        const char *comField = argv[nameIndex + 1];
        const char *baudField = argv[nameIndex + 2];
        if (!IsComField(comField))
            return Fail(tool, MsgInvalidComNumber);
        std::strcpy(tool.comPort, comField); // IsComField bounds it to 5
        if (!IsBaudField(baudField))
            return Fail(tool, MsgInvalidBaudrate);
        tool.baudRate = std::atoi(baudField);
    }
    return true;
}
