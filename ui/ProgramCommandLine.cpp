/*
 * Turns the arguments after the program name into a ProgramCommandLine. The first argument alone
 * picks the mode, and only --run takes further options. Those options go through
 * QCommandLineParser, then each value is checked by a small parser here: kind, version, steps,
 * timeout and screenshot. Any refusal becomes a WrongArguments result through Wrong, carrying a
 * one-line reason. The usage text, the version line and the step names used by the unattended run
 * also come from here.
 */
#include "ui/ProgramCommandLine.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cstdlib>
#include <optional>

namespace {

// Put in front of the --run options because QCommandLineParser takes the first element of its list
// as the program and does not parse it as an option.
constexpr char kProgramName[] = "tavisto";

struct RunStepNameEntry {
    RunStep step;
    const char *name;
};
// ParseSteps and RunStepName both read this table, so a step added here is accepted by --steps and
// named in the run's notes.
constexpr RunStepNameEntry kRunStepNames[] = {
    {RunStepFw, "fw"}, {RunStepUid, "uid"}, {RunStepWr, "wr"}};

// Printed to standard output for --help and to standard error after wrong arguments, so it is the
// description of the command line a user sees.
constexpr char kUsage[] =
    R"(Usage: tavisto
       tavisto --line
       tavisto --run [--kind K] [--version MJ.MI] [--steps LIST] [--screenshot FILE.png]
                     [--wait-for-reader [--timeout S]]
       tavisto --check
       tavisto --help | --version

Without arguments Tavisto opens its window for an operator. --line opens it
with line mode on (and ticks its box for the next start too): a reader plugged
in is looked for on its own road (PC/SC, or just its COM port), selected, and
tested at once when Mj and Mi are filled; the window then waits for it to be
pulled out, which clears its fields for the next one.

--run tests one reader without an operator: the window opens offscreen, scans
for readers, selects kind K (without --kind, the kind the scan selected), types
MJ and MI into Mj and Mi, ticks the steps of LIST and clicks "Start Test".
Message boxes go to standard error and are answered with OK.

  --kind K           varnex-usb, varnex-serial, nfc-usb, nfc-serial or legic-serial
  --version MJ.MI    expected firmware version, one or two digits each (01.05)
  --steps LIST       comma list of fw, uid, wr: the optional steps to tick; the
                     others are unticked, an empty list ticks none. Without
                     --steps the boxes stay as the kind selection sets them.
                     (Like the window, the test ticks Get UID again for the
                     Varnex kinds and NFC USB.)
                     A version or a step whose box the kind disables stays
                     as the kind sets it, with a note on standard error.
                     Without --version nothing can be compared: FW Version
                     is unticked (with a note), and "--steps fw" without
                     --version is refused as wrong arguments.
  --screenshot FILE  the window at the end, saved as PNG (also when no test
                     could be run after the scan)
  --wait-for-reader  after the scan, wait for the next reader of kind K (any
                     kind without --kind) to be plugged in, and test that one
  --timeout S        wait at most S seconds for it (exit status 3)
  --help             this text
  --version          the program's version (without --run)

Output of --run, one "Field: value" per line on standard output:
  Kind            the kind tested, as for --kind
  Reader Name, Version, PSN Hex, PSN Dec, Port
                  the reader fields as the window shows them, without the
                  blanks around them
  FW Version, Connect Card, Get UID, Write & Read, Summary
                  PASS, FAIL, or - for a step that was not run
  Status          the status field
  Log             the line the test appended to LogQVO.txt in the working
                  directory (tab-separated), empty when none was written

Exit status: 0 PASS, 1 FAIL, 2 no test was run (the kind was not detected,
another instance is running, wrong arguments), 3 no reader of the kind arrived
within --timeout; then standard output stays empty and the reason is on
standard error.

--check checks the station without testing a reader and prints one line per
check: "ok", "warn" or "FAIL", what was found and, when it is not ok, the fix.
It checks that pcscd answers (and its version); each PC/SC reader, the kind
it is classed as and the road its identity query takes (a reader whose CCID
driver forbids the escape fails); each of COM1-COM50 that resolves to a
device (through COM_PORT_DIR, the port map or the ttyS convention), whether it
opens and why not, and whether its driver refuses low-latency mode;
ModemManager running while USB-serial ports are in use and not ignored; the
sound device of the beep; LogQVO.txt and tavisto-records.jsonl in the working
directory writable. Serial ports are only opened, never written to, and no
record is written. Exit status: 0 when no line is FAIL, 1 otherwise.

Environment:
  TAVISTO_SWEEP=sequential  probe the serial ports one after another instead
                            of side by side (the default, "parallel"); the
                            readers found are the same either way
)";

// KindOfOptionName yields None for a name it does not know, so None doubles as the refusal; the
// reason lists every accepted name through KindOptionNameList.
bool ParseKind(const std::string &value, ReaderKind *kind, std::string *error) {
    *kind = KindOfOptionName(value);
    if (*kind == None)
        *error = "unknown reader kind '" + value + "' (" + KindOptionNameList() + ")";
    return *kind != None;
}

// Accepts one or two ASCII digits, with leading zeros kept as typed: "5" and "05" pass, while "",
// "123" and "5a" fail.
bool IsVersionPart(const std::string &part) {
    if (part.empty() || part.size() > 2)
        return false;
    for (char c : part)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Splits at the first dot: "1.05" gives mj "1" and mi "05", while "1.2.3" gives mi "2.3", which
// fails on its dot. On failure mj and mi may already hold parts, but Wrong returns a fresh
// ProgramCommandLine, so they never reach the caller.
bool ParseVersion(const std::string &value, UnattendedRequest &run, std::string *error) {
    const std::size_t dot = value.find('.');
    if (dot != std::string::npos) {
        run.mj = value.substr(0, dot);
        run.mi = value.substr(dot + 1);
        if (IsVersionPart(run.mj) && IsVersionPart(run.mi))
            return true;
    }
    *error = "firmware version '" + value + "' is not MJ.MI with one or two digits each";
    return false;
}

// Reads a comma list into RunStep bits, starting from zero so only the listed steps are set. An
// empty value is valid and ticks none, and a repeated name just sets its bit again. An empty item,
// as in "fw,,wr" or after a trailing comma, is refused as unknown. Example: "fw,wr" gives the item
// "fw" (bit 1), then start 3 and the item "wr" (bit 4), so steps is 5.
bool ParseSteps(const std::string &value, unsigned *steps, std::string *error) {
    *steps = 0;
    if (value.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        // With no comma left, comma is npos and the length comes out huge, so substr takes the
        // rest of the value.
        const std::string item = value.substr(start, comma - start);
        bool known = false;
        for (const RunStepNameEntry &s : kRunStepNames) {
            if (item == s.name) {
                *steps |= s.step;
                known = true;
            }
        }
        if (!known) {
            *error = "unknown step '" + item + "' in --steps (fw, uid, wr)";
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Every refusal goes through here, so a wrong-arguments result carries only the mode and the
// reason and none of the half-parsed run options.
ProgramCommandLine Wrong(std::string error) {
    ProgramCommandLine line;
    line.mode = ProgramMode::WrongArguments;
    line.error = std::move(error);
    return line;
}

// The run's options with one value each.
struct RunOptions {
    // The help option also has the short name h. Every other option except wait-for-reader takes a
    // value, whose name is the third constructor argument.
    QCommandLineOption help{{"h", "help"}};
    QCommandLineOption kind{"kind", {}, "K"};
    QCommandLineOption version{"version", {}, "MJ.MI"};
    QCommandLineOption steps{"steps", {}, "LIST"};
    QCommandLineOption screenshot{"screenshot", {}, "FILE"};
    QCommandLineOption waitForReader{"wait-for-reader"};
    QCommandLineOption timeout{"timeout", {}, "S"};
};

// The single value of an option given at most once; false with the reason
// when it was given twice.
bool SingleValue(const QCommandLineParser &parser, const QCommandLineOption &option,
                 std::optional<std::string> *value, std::string *error) {
    // values lists every occurrence of the option, so a repeat is caught here instead of one value
    // winning. The option is named by its last name, the long form, as in "--kind given twice".
    const QStringList values = parser.values(option);
    if (values.size() > 1) {
        *error = "--" + option.names().constLast().toStdString() + " given twice";
        return false;
    }
    if (!values.isEmpty())
        *value = values.constFirst().toStdString();
    return true;
}

// Checks in a fixed order: parse errors, then help, then leftover words, then repeats, then each
// value. It returns at the first refusal, so that message is the one reported.
ProgramCommandLine ParseRunOptions(const std::vector<std::string> &args) {
    RunOptions options;
    QCommandLineParser parser;
    parser.addOptions({options.help, options.kind, options.version, options.steps,
                       options.screenshot, options.waitForReader, options.timeout});
    // args[0] is "--run" itself, so the loop starts at 1 and the parser sees the program name
    // followed only by the run's options.
    QStringList arguments{kProgramName};
    for (std::size_t i = 1; i < args.size(); ++i)
        arguments << QString::fromStdString(args[i]);
    ProgramCommandLine line;
    line.mode = ProgramMode::Run;
    // Asking for help wins over anything wrong beside it.
    if (!parser.parse(arguments) && !parser.isSet(options.help))
        return Wrong(parser.errorText().toStdString() + " (in the options of --run)");
    if (parser.isSet(options.help)) {
        line.mode = ProgramMode::Help;
        return line;
    }
    // Anything that is not an option, such as a stray word after --run, lands here and is refused
    // instead of being ignored.
    if (!parser.positionalArguments().isEmpty())
        return Wrong("unknown option '" + parser.positionalArguments().constFirst().toStdString() +
                     "' for --run");
    UnattendedRequest &run = line.run;
    std::optional<std::string> kind, version, steps, screenshot, timeout;
    std::string error;
    // Stops at the first option given twice, so with several repeats only the first in this order
    // is reported, and --timeout is checked first.
    if (!SingleValue(parser, options.timeout, &timeout, &error) ||
        !SingleValue(parser, options.kind, &kind, &error) ||
        !SingleValue(parser, options.version, &version, &error) ||
        !SingleValue(parser, options.steps, &steps, &error) ||
        !SingleValue(parser, options.screenshot, &screenshot, &error))
        return Wrong(error);
    if (kind && !ParseKind(*kind, &run.kind, &error))
        return Wrong(error);
    // Set before the value is checked, but a refused value returns through Wrong, so a
    // versionGiven of true never reaches the caller without a valid Mj and Mi.
    run.versionGiven = version.has_value();
    if (version && !ParseVersion(*version, run, &error))
        return Wrong(error);
    run.stepsGiven = steps.has_value();
    if (steps && !ParseSteps(*steps, &run.steps, &error))
        return Wrong(error);
    // An empty Mj and Mi would fail every reader's version check.
    if ((run.steps & RunStepFw) && !run.versionGiven)
        return Wrong("--steps fw needs --version MJ.MI: without it there is no version to compare");
    // Read before the timeout check, which refuses --timeout without --wait-for-reader.
    run.waitForReader = parser.isSet(options.waitForReader);
    if (timeout) {
        if (!run.waitForReader)
            return Wrong("--timeout goes with --wait-for-reader");
        char *end = nullptr;
        // strtoul stops at the first non-digit, so end must reach the string's end. "30" gives 30,
        // while "30s", "", "-5", "0" and "86401" are refused.
        const unsigned long seconds = std::strtoul(timeout->c_str(), &end, 10);
        if (timeout->empty() || *end || (*timeout)[0] == '-' || seconds == 0 || seconds > 86400)
            return Wrong("--timeout takes 1 to 86400 seconds, not '" + *timeout + "'");
        run.timeoutSeconds = static_cast<unsigned>(seconds);
    }
    if (screenshot) {
        // An empty file name would otherwise read as no screenshot, since an empty screenshot
        // field means none.
        if (screenshot->empty())
            return Wrong("--screenshot needs a file name");
        run.screenshot = *screenshot;
    }
    return line;
}

} // namespace

// Only args[0] decides the mode, and no arguments give the default, the window. --help ignores
// anything after it, while --line, --check and --version refuse extra arguments. Run options
// placed before --run fall to the unknown-argument case.
ProgramCommandLine ParseProgramCommandLine(const std::vector<std::string> &args) {
    if (args.empty())
        return {};
    const std::string &first = args[0];
    if (first == "--run")
        return ParseRunOptions(args);
    ProgramCommandLine line;
    if (first == "--line") {
        if (args.size() > 1)
            return Wrong("--line takes no argument");
        line.lineMode = true;
        return line;
    }
    if (first == "--check") {
        if (args.size() > 1)
            return Wrong("--check takes no argument");
        line.mode = ProgramMode::Check;
        return line;
    }
    if (first == "--help" || first == "-h") {
        line.mode = ProgramMode::Help;
        return line;
    }
    if (first == "--version") {
        if (args.size() > 1)
            return Wrong("--version takes no argument without --run");
        line.mode = ProgramMode::Version;
        return line;
    }
    return Wrong("unknown argument '" + first + "' (the options of a run follow --run)");
}

std::string UsageText() {
    return kUsage;
}

std::string ProgramVersionLine() {
    return std::string("Tavisto ") + TAVISTO_VERSION_TEXT;
}

// Looks the bit up in kRunStepNames. A value that is not a single entry, such as RunStepFw |
// RunStepUid (3), gives an empty name.
const char *RunStepName(RunStep step) {
    for (const RunStepNameEntry &s : kRunStepNames)
        if (s.step == step)
            return s.name;
    return "";
}
