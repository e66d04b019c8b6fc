#include "fuzz/Harness.h"
#include "rkt/Catalogue.h"
#include "rkt/CommandLine.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// The bytes are rkt's arguments, separated by NUL as the kernel hands them
// over; the first stands for the program's own path. The rules decide each
// argument on its own: a COM field fits the tool's port field, a baud field
// is a number of 4 to 6 digits, and a directory or image path that is
// accepted fits its field and is made of the parts it came from. (The stage
// that applies the rules in order also opens rkt.log beside the program, so
// it stays out of a harness that runs a million times.)

namespace {

std::vector<std::string> Arguments(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> arguments(1);
    for (std::uint8_t byte : bytes) {
        if (byte == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(byte);
    }
    return arguments;
}

void CheckFieldRules(const char *arg) {
    const std::size_t length = std::strlen(arg);
    // An image path, absolute or not, is never taken for a switch.
    if (IsSwitch(arg))
        FUZZ_CHECK(arg[0] == '/' && !std::strchr(arg + 1, '/') && !HasBinExtension(arg));
    if (HasBinExtension(arg))
        FUZZ_CHECK(length >= 4);
    if (IsComField(arg)) {
        FUZZ_CHECK(length < ToolState::kComPortCap);
        FUZZ_CHECK(strncasecmp(arg, "COM", 3) == 0);
    }
    if (IsBaudField(arg)) {
        FUZZ_CHECK(length >= 4 && length <= 6);
        for (std::size_t i = 0; i < length; ++i)
            FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(arg[i])));
        const int baud = std::atoi(arg);
        FUZZ_CHECK(baud >= 0 && baud <= 999999);
    }
}

void CheckModuleDir(const std::string &executable, ToolState &tool) {
    if (!ModuleDirOf(executable.c_str(), tool)) {
        tool.moduleDir[0] = '\0';
        return;
    }
    const std::size_t length = strnlen(tool.moduleDir, sizeof tool.moduleDir);
    FUZZ_CHECK(length >= 1 && length < sizeof tool.moduleDir);
    FUZZ_CHECK(tool.moduleDir[length - 1] == '/');
    FUZZ_CHECK(executable.compare(0, length, tool.moduleDir) == 0);
    FUZZ_CHECK(executable.find('/', length) == std::string::npos);
}

void CheckImagePath(ToolState &tool, const std::string &name) {
    const std::string before = tool.imagePath;
    const std::string expected = (name.find('/') == std::string::npos ? tool.moduleDir : "") + name;
    if (!ComposeImagePath(tool, name.c_str())) {
        FUZZ_CHECK(expected.size() >= sizeof tool.imagePath);
        FUZZ_CHECK(before == tool.imagePath);
        return;
    }
    FUZZ_CHECK(strnlen(tool.imagePath, sizeof tool.imagePath) < sizeof tool.imagePath);
    FUZZ_CHECK(expected == tool.imagePath);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string> arguments = Arguments({data, size});
    ToolState tool;
    ResetToolState(tool);
    CheckModuleDir(arguments[0], tool);
    for (const std::string &argument : arguments) {
        CheckFieldRules(argument.c_str());
        CheckImagePath(tool, argument);
    }
    return 0;
}
