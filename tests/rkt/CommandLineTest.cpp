/*
 * Checks how the rkt command line sorts its arguments into switches, image names, COM ports and
 * baud rates. It also checks how ComposeImagePath and ModuleDirOf fill ToolState's fixed buffers.
 * The path tests pin a limit of 259 characters and show that a refused path leaves the buffer as
 * it was.
 */
#include "rkt/CommandLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(CommandLine, WhatCountsAsASwitch) {
    struct Case {
        const char *arg;
        bool isSwitch;
    } cases[] = {
        {"/s", true},       {"/h", true},           {"/silent", true},
        {"/x", true},       {"/H", true},           {"/", true},
        {"/fw.bin", false}, // an absolute image
        {"/FW.BIN", false}, {"/srv/fw.bin", false}, {"/tmp/x/", false},
        {"fw.bin", false},  {"s", false},
    };
    // Per these cases, a leading slash makes a switch whatever letters follow. The exceptions are
    // text ending in a .bin name or holding a second slash, so an absolute image path is not taken
    // for a switch.
    for (const auto &c : cases)
        EXPECT_EQ(IsSwitch(c.arg), c.isSwitch) << c.arg;
}

TEST(CommandLine, BinExtension) {
    struct Case {
        const char *name;
        bool accepted;
    } cases[] = {
        {"fw.bin", true},   {"FW.BIN", true}, {"fw.Bin", true},      {".bin", true},
        {"fw.bin2", false}, {"bin", false},   {"fwbin", false},      {"fw.bi", false},
        {"", false},        {"a.bIn", true},  {"fw.bin.txt", false},
    };
    // The .bin ending is matched without regard to case and must end the name; ".bin" on its own
    // is enough.
    for (const auto &c : cases)
        EXPECT_EQ(HasBinExtension(c.name), c.accepted) << '"' << c.name << '"';
}

TEST(CommandLine, ComAndBaudFields) {
    struct Case {
        const char *field;
        bool com, baud;
    } cases[] = {
        {"COM1", true, false},   {"com3", true, false},     {"CoM12", true, false},
        {"COMx", true, false}, // the rest is not examined
        {"COM", false, false},   {"PORT1", false, false},   {"COM123", false, false},
        {"9600", false, true},   {"115200", false, true},   {"300", false, false},
        {"96x0", false, false},  {"1152000", false, false}, {"", false, false},
        {"-9600", false, false},
    };
    // A COM field is "COM" in any case followed by one or two more characters, which are not
    // examined. A baud field is accepted for 9600 and 115200 and refused for 300, 1152000, a sign
    // or a non-digit.
    for (const auto &c : cases) {
        EXPECT_EQ(IsComField(c.field), c.com) << c.field;
        EXPECT_EQ(IsBaudField(c.field), c.baud) << c.field;
    }
}

TEST(CommandLine, ImagePathBesideTheProgramOrAsGiven) {
    ToolState tool{};
    std::strcpy(tool.moduleDir, "/opt/kit/bin/");
    struct Case {
        const char *name;
        const char *path;
    } cases[] = {
        {"fw.bin", "/opt/kit/bin/fw.bin"},
        {"./fw.bin", "./fw.bin"},
        {"/tmp/a/fw.bin", "/tmp/a/fw.bin"},
        {"sub/fw.bin", "sub/fw.bin"},
    };
    // A bare name is placed after moduleDir. A name with any slash, whether "./", absolute or a
    // subdirectory, is kept as given.
    for (const auto &c : cases) {
        ASSERT_TRUE(ComposeImagePath(tool, c.name)) << c.name;
        EXPECT_STREQ(tool.imagePath, c.path);
    }
}

TEST(CommandLine, ImagePathLimitIs259) {
    ToolState tool{};
    std::strcpy(tool.moduleDir, "/d/");
    // The 3 characters of "/d/", 252 letters and ".bin" make exactly 259.
    const std::string fits = std::string(259 - 3 - 4, 'a') + ".bin";
    ASSERT_TRUE(ComposeImagePath(tool, fits.c_str()));
    EXPECT_EQ(std::strlen(tool.imagePath), 259u);

    std::strcpy(tool.imagePath, "untouched");
    const std::string longer = "a" + fits;
    // One more letter gives 260 characters, which is refused without writing to imagePath. The
    // absolute path of 1 + 255 + 4 = 260 characters is refused too.
    EXPECT_FALSE(ComposeImagePath(tool, longer.c_str()));
    EXPECT_STREQ(tool.imagePath, "untouched");
    const std::string absolute260 = "/" + std::string(255, 'b') + ".bin";
    EXPECT_FALSE(ComposeImagePath(tool, absolute260.c_str()));
}

TEST(CommandLine, ModuleDirKeepsTheSlashAndRefusesWhatDoesNotFit) {
    ToolState tool{};
    ASSERT_TRUE(ModuleDirOf("/usr/local/bin/rkt", tool));
    EXPECT_STREQ(tool.moduleDir, "/usr/local/bin/");

    // This directory is 1 + 257 + 1 = 259 characters with its trailing slash kept, which still
    // fits. The next case's 260 is refused, and moduleDir stays as it was.
    const std::string dir259 = "/" + std::string(257, 'd') + "/";
    ASSERT_TRUE(ModuleDirOf((dir259 + "rkt").c_str(), tool));
    EXPECT_EQ(std::strlen(tool.moduleDir), 259u);

    std::strcpy(tool.moduleDir, "untouched");
    const std::string dir260 = "/" + std::string(258, 'd') + "/";
    EXPECT_FALSE(ModuleDirOf((dir260 + "rkt").c_str(), tool));
    EXPECT_STREQ(tool.moduleDir, "untouched");
}

} // namespace
