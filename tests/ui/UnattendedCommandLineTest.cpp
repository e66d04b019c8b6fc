/*
 * Tests ParseProgramCommandLine alone, without starting the program. It covers which mode the
 * first argument picks, how run options read in both the "--opt value" and "--opt=value" forms,
 * what stays unset when an option is left out, and the error each wrong call gives. The error
 * cases check only that the expected reason appears somewhere in error.
 */
#include "ui/UnattendedRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The brackets make empty or space-holding arguments visible in failure messages, so {"--steps",
// ""} prints as [--steps][].
std::string Joined(const std::vector<std::string> &args) {
    std::string text;
    for (const std::string &a : args)
        text += "[" + a + "]";
    return text;
}

// The first argument decides the mode, so a --help after run options still means Help. --line on
// its own opens the window, and its flag is checked in a later test.
TEST(UnattendedCommandLine, ModesByTheirFirstArgument) {
    const struct {
        std::vector<std::string> args;
        ProgramMode mode;
    } cases[] = {
        {{}, ProgramMode::Window},
        {{"--help"}, ProgramMode::Help},
        {{"-h"}, ProgramMode::Help},
        {{"--version"}, ProgramMode::Version},
        {{"--run"}, ProgramMode::Run},
        {{"--run", "--kind", "nfc-usb", "--help"}, ProgramMode::Help},
        {{"--check"}, ProgramMode::Check},
        {{"--line"}, ProgramMode::Window},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseProgramCommandLine(c.args).mode, c.mode) << Joined(c.args);
}

TEST(UnattendedCommandLine, RunOptionsInBothSpellings) {
    // "1.05" splits at the dot into mj "1" and mi "05", with the leading zero kept as text.
    // "wr,fw" becomes a bit set, regardless of order.
    const ProgramCommandLine spaced =
        ParseProgramCommandLine({"--run", "--kind", "legic-serial", "--version", "1.05", "--steps",
                                 "wr,fw", "--screenshot", "out/shot.png"});
    const ProgramCommandLine joined =
        ParseProgramCommandLine({"--run", "--kind=legic-serial", "--version=1.05", "--steps=wr,fw",
                                 "--screenshot=out/shot.png"});
    // Both spellings must give identical fields.
    for (const ProgramCommandLine *line : {&spaced, &joined}) {
        ASSERT_EQ(line->mode, ProgramMode::Run) << line->error;
        EXPECT_EQ(line->run.kind, LegicSerial);
        EXPECT_TRUE(line->run.versionGiven);
        EXPECT_EQ(line->run.mj, "1");
        EXPECT_EQ(line->run.mi, "05");
        EXPECT_TRUE(line->run.stepsGiven);
        EXPECT_EQ(line->run.steps, RunStepWr | RunStepFw);
        EXPECT_EQ(line->run.screenshot, "out/shot.png");
    }
}

TEST(UnattendedCommandLine, WhatARunLeavesOutStaysAsTheWindowHasIt) {
    // A bare --run selects no kind and leaves both "given" flags false, so the run keeps what the
    // window would have shown.
    const ProgramCommandLine line = ParseProgramCommandLine({"--run"});
    ASSERT_EQ(line.mode, ProgramMode::Run);
    EXPECT_EQ(line.run.kind, None);
    EXPECT_FALSE(line.run.versionGiven);
    EXPECT_FALSE(line.run.stepsGiven);
    EXPECT_TRUE(line.run.screenshot.empty());

    // An empty list counts as given, with no step bits set. That is different from leaving --steps
    // out.
    const ProgramCommandLine none = ParseProgramCommandLine({"--run", "--steps", ""});
    ASSERT_EQ(none.mode, ProgramMode::Run);
    EXPECT_TRUE(none.run.stepsGiven);
    EXPECT_EQ(none.run.steps, 0u);
}

TEST(UnattendedCommandLine, LineModeAndWaitingForAReader) {
    EXPECT_TRUE(ParseProgramCommandLine({"--line"}).lineMode);
    EXPECT_FALSE(ParseProgramCommandLine({}).lineMode);
    // --timeout is accepted only together with --wait-for-reader. Without it timeoutSeconds stays
    // unset (false), which this test calls waiting forever.
    const ProgramCommandLine wait = ParseProgramCommandLine(
        {"--run", "--kind", "nfc-usb", "--wait-for-reader", "--timeout", "30"});
    ASSERT_EQ(wait.mode, ProgramMode::Run) << wait.error;
    EXPECT_TRUE(wait.run.waitForReader);
    EXPECT_EQ(wait.run.timeoutSeconds, 30u);
    const ProgramCommandLine forever = ParseProgramCommandLine({"--run", "--wait-for-reader"});
    ASSERT_EQ(forever.mode, ProgramMode::Run) << forever.error;
    EXPECT_TRUE(forever.run.waitForReader);
    EXPECT_FALSE(forever.run.timeoutSeconds);
    EXPECT_FALSE(ParseProgramCommandLine({"--run"}).run.waitForReader);
}

TEST(UnattendedCommandLine, EveryKindByItsName) {
    // KindOptionName and the parser must agree: each kind's option name parses back to that same
    // kind.
    for (ReaderKind kind : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial}) {
        const ProgramCommandLine line =
            ParseProgramCommandLine({"--run", "--kind", KindOptionName(kind)});
        ASSERT_EQ(line.mode, ProgramMode::Run) << line.error;
        EXPECT_EQ(line.run.kind, kind);
    }
}

TEST(UnattendedCommandLine, WrongArgumentsSayWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--kind", "nfc-usb"}, "unknown argument '--kind'"},
        {{"--version", "01.05"}, "--version takes no argument"},
        {{"run"}, "unknown argument 'run'"},
        {{"--run", "--kind"}, "Missing value after '--kind'"},
        {{"--run", "--kind", "nfc"}, "unknown reader kind 'nfc'"},
        {{"--run", "--kind", "nfc-usb", "--kind=nfc-usb"}, "--kind given twice"},
        {{"--run", "--version", "105"}, "'105' is not MJ.MI"},
        {{"--run", "--version", "1.234"}, "'1.234' is not MJ.MI"},
        {{"--run", "--version", ".5"}, "'.5' is not MJ.MI"},
        {{"--run", "--version", "1.x"}, "'1.x' is not MJ.MI"},
        {{"--run", "--version", "1.5", "--version", "1.5"}, "--version given twice"},
        {{"--run", "--version", "1.5", "--steps", "fw,pin"}, "unknown step 'pin'"},
        {{"--run", "--version", "1.5", "--steps", "fw,"}, "unknown step ''"},
        {{"--run", "--steps"}, "Missing value after '--steps'"},
        {{"--run", "--steps", "fw,uid"}, "--steps fw needs --version MJ.MI"},
        {{"--run", "--screenshot", ""}, "--screenshot needs a file name"},
        {{"--run", "--screenshot=a.png", "--screenshot=b.png"}, "--screenshot given twice"},
        {{"--run", "--kinds=nfc-usb"}, "Unknown option 'kinds'"},
        {{"--run", "nfc-usb"}, "unknown option 'nfc-usb'"},
        {{"--check", "--kind", "nfc-usb"}, "--check takes no argument"},
        {{"--check", "--check"}, "--check takes no argument"},
        {{"--line", "--run"}, "--line takes no argument"},
        {{"--run", "--timeout", "5"}, "--timeout goes with --wait-for-reader"},
        {{"--run", "--wait-for-reader", "--timeout", "0"}, "--timeout takes 1 to 86400 seconds"},
        {{"--run", "--wait-for-reader", "--timeout", "-3"}, "--timeout takes 1 to 86400"},
        {{"--run", "--wait-for-reader", "--timeout", "5s"}, "--timeout takes 1 to 86400"},
        {{"--run", "--wait-for-reader", "--timeout=5", "--timeout=6"}, "--timeout given twice"},
    };
    for (const auto &c : cases) {
        const ProgramCommandLine line = ParseProgramCommandLine(c.args);
        EXPECT_EQ(line.mode, ProgramMode::WrongArguments) << Joined(c.args);
        // A substring match lets the reason sit inside a longer message.
        EXPECT_NE(line.error.find(c.reason), std::string::npos)
            << Joined(c.args) << ": " << line.error;
    }
}

} // namespace
