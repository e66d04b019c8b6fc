/*
 * Turns the text of a station file into a StationDescription. Parser reads it line by line. A
 * section header appends a new reader entry, seeded from the first reader of that kind in the
 * built-in default station. Each key is checked against its section's list and passed to a setter
 * for that kind. Checks at the end of each section, then over the whole station, catch rules that
 * one key alone cannot. The first error stops parsing and is reported as "source:line: what". The
 * built-in defaults are parsed once, without defaults of their own, and a failure there aborts the
 * program.
 */
#include "sim/station/StationFile.h"

#include "common/HexText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

namespace stationsim {

namespace {

// Generated from default.station at build time, so the file and the program
// cannot disagree about the default station.
constexpr std::string_view kDefaultStationText =
#include "DefaultStation.inc"
    ;

// Each kind's entry goes to one list. The first three go in description_.pcsc, the three serial
// kinds in description_.serial, UsbLoader in description_.usb, and Silent in description_.silent.
enum class Kind {
    VarnexUsb,
    NfcUsb,
    OtherPcsc,
    VarnexSerial,
    NfcSerial,
    LegicSerial,
    UsbLoader,
    Silent
};

// `name` must equal the trimmed header text exactly, and `keys` are the only keys Key accepts in
// that section.
struct SectionInfo {
    std::string_view name;
    Kind kind;
    std::vector<std::string_view> keys;
};

// Built once, on the first call. Header searches it in this order, and its error message lists the
// known sections in this order.
const std::vector<SectionInfo> &Sections() {
    static const std::vector<SectionInfo> sections = {
        {"varnex-usb",
         Kind::VarnexUsb,
         {"name", "psn", "version", "card", "uid", "writable", "page", "fault", "driver", "escape",
          "usb-serial", "unplug", "replug", "plug-at", "unplug-at"}},
        {"nfc-usb",
         Kind::NfcUsb,
         {"name", "psn", "version", "card", "uid", "writable", "page", "fault", "driver", "escape",
          "usb-serial", "unplug", "replug", "plug-at", "unplug-at"}},
        {"other-pcsc",
         Kind::OtherPcsc,
         {"name", "card", "uid", "writable", "page", "fault", "plug-at", "unplug-at"}},
        {"varnex-serial",
         Kind::VarnexSerial,
         {"com", "baud", "name", "psn", "version", "mode", "hardware", "card", "uid", "writable",
          "page", "fault", "cable", "usb-serial", "unplug", "replug", "pause", "plug-at",
          "unplug-at"}},
        {"nfc-serial",
         Kind::NfcSerial,
         {"com", "baud", "psn", "version", "card", "uid", "writable", "page", "fault", "cable",
          "usb-serial", "unplug", "replug", "pause", "plug-at", "unplug-at"}},
        {"legic-serial",
         Kind::LegicSerial,
         {"com", "baud", "type", "hardware", "version", "card", "uid", "writable", "page", "fault",
          "cable", "usb-serial", "unplug", "replug", "pause", "plug-at", "unplug-at"}},
        {"usb-loader", Kind::UsbLoader, {"name", "mode", "hardware", "fault"}},
        {"silent", Kind::Silent, {"port"}},
    };
    return sections;
}

// A PC/SC kind keeps its entry, and the target of its plug keys, in description_.pcsc. UsbLoader
// and Silent are neither PC/SC nor serial.
bool IsPcsc(Kind kind) {
    return kind == Kind::VarnexUsb || kind == Kind::NfcUsb || kind == Kind::OtherPcsc;
}

bool IsSerial(Kind kind) {
    return kind == Kind::VarnexSerial || kind == Kind::NfcSerial || kind == Kind::LegicSerial;
}

// Carriage returns are trimmed too, so a file with CRLF line ends parses like one with LF. Parse
// has already split on '\n'.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A run of blanks gives no empty word. For example, "fail  FFD6 " gives {"fail", "FFD6"}.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > at)
            words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Takes plain decimal digits only: no sign, no blanks, no hex. The limit of nine digits keeps v
// below 10^9, so it cannot overflow before it is compared with `max`. Leading zeros are accepted,
// so "0600" gives 600. On failure *value is left as it was.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long *value) {
    if (text.empty() || text.size() > 9)
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

// "01.05": two hex digits, a point, two hex digits, as the reader's version
// text shows them.
bool ParseHexVersion(std::string_view text, std::uint8_t *major, std::uint8_t *minor) {
    // "1A.05" gives major 0x1A and minor 0x05. The text must be exactly five characters with the
    // point in the middle.
    std::vector<std::uint8_t> high, low;
    if (text.size() != 5 || text[2] != '.' || !::text::ParseHexBytes(text.substr(0, 2), &high) ||
        !::text::ParseHexBytes(text.substr(3, 2), &low))
        return false;
    *major = high[0];
    *minor = low[0];
    return true;
}

// A named code maps to its usbsim constant. Otherwise "0x" and eight hex digits are read
// big-endian: "0x12345678" gives the bytes 12 34 56 78 and the code 0x12345678.
bool ParseControlCode(std::string_view text, std::uint32_t *code) {
    static const std::map<std::string_view, std::uint32_t> names = {
        {"transfer", usbsim::CodeTransfer},
        {"download", usbsim::CodeDownload},
        {"detach", usbsim::CodeDetach},
        {"altdownload", usbsim::CodeAltDownload},
    };
    if (auto it = names.find(text); it != names.end()) {
        *code = it->second;
        return true;
    }
    std::vector<std::uint8_t> bytes;
    if (text.size() != 10 || text.substr(0, 2) != "0x" ||
        !::text::ParseHexBytes(text.substr(2), &bytes))
        return false;
    *code = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
            std::uint32_t(bytes[2]) << 8 | bytes[3];
    return true;
}

// The first reader of each kind in the default station, which a section of
// a station file starts from: keys left out take the documented values.
struct KindDefaults {
    // Parsed from the built-in default text by BuiltInDefaults.
    StationDescription station;
    // Only the first section of each kind is recorded, so later sections of that kind in the
    // default text never serve as a template.
    std::map<Kind, std::size_t> first; // index into the kind's list in `station`
};

// Holds the state of one parse across lines. ok_ turns false at the first Fail and stays false, so
// each later step is skipped and the first error is the one reported.
class Parser {
  public:
    explicit Parser(std::string source, const KindDefaults *defaults = nullptr)
        : source_(std::move(source)), defaults_(defaults) {}

    // The loop runs while at <= size, so a last line without '\n' is still read. Text that ends in
    // '\n' yields one more empty line, which Line ignores. For "a\nb": first line [0,1), then
    // [2,3), then at = 4 ends the loop.
    bool Parse(std::string_view text, StationDescription *out, std::string *error) {
        int number = 0;
        std::size_t at = 0;
        while (at <= text.size() && ok_) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos)
                end = text.size();
            // Lines count from 1, and Fail uses this number unless it is given another.
            line_ = ++number;
            Line(Trim(text.substr(at, end - at)));
            at = end + 1;
        }
        // The last section has no following header to close it, so it is ended here. Whole-station
        // checks run only after every section has passed its own.
        if (ok_)
            EndSection();
        if (ok_)
            CheckStation();
        if (!ok_) {
            *error = error_;
            return false;
        }
        // The built description is moved out, while firstOfKind_ stays readable through
        // FirstOfKind.
        description_.source = source_;
        *out = std::move(description_);
        return true;
    }

    // The first section of each kind in the text parsed last.
    const std::map<Kind, std::size_t> &FirstOfKind() const { return firstOfKind_; }

  private:
    // Only the first failure is kept. A line of 0 means the current line. EndSection passes
    // sectionLine_ so that its errors point at the header. It always returns false, so callers can
    // write `return Fail(...)`.
    bool Fail(const std::string &what, int line = 0) {
        if (ok_) {
            error_ = source_ + ":" + std::to_string(line ? line : line_) + ": " + what;
            ok_ = false;
        }
        return false;
    }

    // A comment is any line starting with '#' or ';' after trimming. The split is at the first
    // '=', so a value may itself contain '='.
    void Line(std::string_view text) {
        if (text.empty() || text.front() == '#' || text.front() == ';')
            return;
        if (text.front() == '[') {
            Header(text);
            return;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            Fail("expected \"[section]\" or \"key = value\", found \"" + std::string(text) + "\"");
            return;
        }
        Key(std::string(Trim(text.substr(0, equals))), Trim(text.substr(equals + 1)));
    }

    // Line calls this only for a non-empty line starting with '['. Blanks inside the brackets are
    // trimmed, so "[ nfc-usb ]" is accepted.
    void Header(std::string_view text) {
        if (text.back() != ']') {
            Fail("a section header ends with ']'");
            return;
        }
        const std::string_view name = Trim(text.substr(1, text.size() - 2));
        const auto &sections = Sections();
        const auto found = std::find_if(sections.begin(), sections.end(),
                                        [&](const SectionInfo &s) { return s.name == name; });
        if (found == sections.end()) {
            std::string known;
            for (const auto &s : sections)
                known += (known.empty() ? "" : ", ") + std::string(s.name);
            Fail("unknown section [" + std::string(name) + "] (known: " + known + ")");
            return;
        }
        // Must come before the push below: EndSection checks the previous section through the
        // .back() of its list.
        EndSection();
        section_ = &*found;
        sectionLine_ = line_;
        seen_.clear();
        switch (section_->kind) {
        case Kind::VarnexUsb:
            description_.pcsc.push_back({line_, pcscsim::VarnexUsbReader(), false, {}, {}});
            break;
        case Kind::NfcUsb:
            description_.pcsc.push_back({line_, pcscsim::NfcUsbReader(), false, {}, {}});
            break;
        case Kind::OtherPcsc:
            description_.pcsc.push_back({line_, pcscsim::ForeignReader(), false, {}, {}});
            break;
        case Kind::VarnexSerial:
            // The baud rate and config set here stay only when there are no defaults for the kind.
            // Otherwise StartFromDefault overwrites the whole entry.
            description_.serial.push_back(Serial(SerialFamily::Varnex, 115200));
            description_.serial.back().config = serialsim::VarnexConfig{};
            break;
        case Kind::NfcSerial:
            description_.serial.push_back(Serial(SerialFamily::Nfc, 9600));
            description_.serial.back().config = serialsim::NfcConfig{};
            break;
        case Kind::LegicSerial:
            description_.serial.push_back(Serial(SerialFamily::Legic, 115200));
            description_.serial.back().config = serialsim::LegicConfig{};
            break;
        case Kind::UsbLoader: {
            UsbReaderEntry usb;
            usb.line = line_;
            description_.usb.push_back(usb);
            break;
        }
        // Silent returns before StartFromDefault. It therefore gets no firstOfKind_ entry, and
        // StartFromDefault never computes an index for it from the usb list.
        case Kind::Silent:
            // Ports, not a reader: nothing to start from.
            return;
        }
        StartFromDefault(section_->kind);
    }

    // The section's reader becomes a copy of the default one of its kind,
    // if there is one; the com number is still the file's to give.
    void StartFromDefault(Kind kind) {
        // The index of the entry Header has just pushed.
        const std::size_t index = IsPcsc(kind)     ? description_.pcsc.size() - 1
                                  : IsSerial(kind) ? description_.serial.size() - 1
                                                   : description_.usb.size() - 1;
        // emplace leaves an existing key alone, so the first section of each kind keeps its index.
        firstOfKind_.emplace(kind, index);
        // When the built-in default text itself is parsed, defaults_ is null and entries keep the
        // plain values Header gave them.
        if (!defaults_ || !defaults_->first.count(kind))
            return;
        const std::size_t from = defaults_->first.at(kind);
        if (IsPcsc(kind)) {
            // The whole default entry is copied. Only its driver and ccidEscape are then put back
            // to a default-constructed ReaderScript's values, so a section must give "driver" and
            // "escape" itself to change them.
            Restart(description_.pcsc.back(), defaults_->station.pcsc[from]);
            // The reader's values, not its road: a section stays behind the
            // simulated driver unless it names libccid itself, since only the
            // simulated driver can script faults.
            const pcscsim::ReaderScript plain;
            description_.pcsc.back().script.driver = plain.driver;
            description_.pcsc.back().script.ccidEscape = plain.ccidEscape;
        } else if (IsSerial(kind))
            Restart(description_.serial.back(), defaults_->station.serial[from]);
        else
            Restart(description_.usb.back(), defaults_->station.usb[from]);
    }
    // Copies every field, then keeps the current line, so messages about the entry cite the file
    // being parsed and not the default text.
    template <class Entry> void Restart(Entry &entry, const Entry &from) {
        entry = from;
        entry.line = line_;
    }

    SerialReaderEntry Serial(SerialFamily family, unsigned baudRate) const {
        SerialReaderEntry entry;
        entry.line = line_;
        entry.family = family;
        entry.baudRate = baudRate;
        return entry;
    }

    // Checks the section that just ended. For presence it looks at seen_, the keys the section
    // gave, since values may have come from the default copy. It is also called before the first
    // header, when section_ is null and every check is skipped.
    void EndSection() {
        const bool plugKeys =
            seen_.count("usb-serial") || seen_.count("unplug") || seen_.count("replug");
        if (section_ && IsSerial(section_->kind)) {
            SerialReaderEntry &entry = description_.serial.back();
            // A reader behind a cable must not name a com port. Its com is set to 0, clearing any
            // number copied from the default, so CheckStation's port claims skip it.
            if (entry.cable != SerialCable::Pty) {
                if (seen_.count("com"))
                    Fail("a reader behind \"cable\" has no \"com\": the port map of the "
                         "machine it is plugged into names it",
                         sectionLine_);
                entry.com = 0;
            } else if (!seen_.count("com")) {
                Fail("[" + std::string(section_->name) + "] needs \"com = N\"", sectionLine_);
            } else if (plugKeys) {
                Fail("\"usb-serial\", \"unplug\" and \"replug\" are options of \"cable\"",
                     sectionLine_);
            }
        }
        // This reads the entry's final usbip flag, so "driver = usbip" may come before or after
        // the plug keys.
        if (section_ && IsPcsc(section_->kind) && plugKeys && !description_.pcsc.back().usbip)
            Fail("\"usb-serial\", \"unplug\" and \"replug\" are options of \"driver = usbip\"",
                 sectionLine_);
        // StartFromDefault resets the driver, so "escape" is accepted only when this section sets
        // "driver = ccid" itself.
        if (section_ && IsPcsc(section_->kind) && seen_.count("escape") &&
            description_.pcsc.back().script.driver != pcscsim::ReaderDriver::CcidSerial)
            Fail("\"escape\" is an option of \"driver = ccid\"", sectionLine_);
        if (section_ && section_->kind == Kind::Silent && !seen_.count("port"))
            Fail("[silent] needs \"port = COMn\"", sectionLine_);
    }

    // Order of checks: a section must be open, the key must be one of the section's keys, no
    // repeat unless repeatable, then a non-empty value. Only "fault", "port" and "page" may
    // repeat. Pages are kept apart by number in Card.
    void Key(const std::string &key, std::string_view value) {
        if (!section_) {
            Fail("\"" + key + "\" comes before any [section]");
            return;
        }
        const auto &keys = section_->keys;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            std::string known;
            for (const auto k : keys)
                known += (known.empty() ? "" : ", ") + std::string(k);
            Fail("[" + std::string(section_->name) + "] has no key \"" + key +
                 "\" (keys: " + known + ")");
            return;
        }
        const bool repeatable = key == "fault" || key == "port" || key == "page";
        if (!seen_.insert(key).second && !repeatable) {
            Fail("\"" + key + "\" is given twice in this section");
            return;
        }
        if (value.empty()) {
            Fail("\"" + key + "\" needs a value");
            return;
        }
        // Of the sections that list plug-at, unplug-at, usb-serial, unplug or replug, each is
        // PC/SC or serial, so these ternaries pick between those two lists only.
        if (key == "plug-at" || key == "unplug-at")
            PlugTime(IsPcsc(section_->kind) ? description_.pcsc.back().timed
                                            : description_.serial.back().timed,
                     key, value);
        else if (key == "usb-serial" || key == "unplug" || key == "replug")
            PlugKey(IsPcsc(section_->kind) ? description_.pcsc.back().plug
                                           : description_.serial.back().plug,
                    IsPcsc(section_->kind), key, value);
        else if (IsPcsc(section_->kind))
            PcscKey(description_.pcsc.back(), key, value);
        else if (IsSerial(section_->kind))
            SerialKey(description_.serial.back(), key, value);
        else if (section_->kind == Kind::Silent)
            SilentPort(value);
        else
            UsbKey(description_.usb.back(), key, value);
    }

    // Returns true when it handled a card key. It returns false for any other key, and also after
    // a failure, since Fail returns false. Callers then test ok_ to tell the two apart.
    bool Card(bool *present, std::vector<std::uint8_t> *uid, bool *writable,
              std::span<std::uint8_t, 64> memory, const std::string &key, std::string_view value) {
        if (key == "card") {
            if (value != "present" && value != "absent")
                return Fail("card is \"present\" or \"absent\"");
            *present = value == "present";
        } else if (key == "uid") {
            std::vector<std::uint8_t> bytes;
            if (!::text::ParseHexBytes(value, &bytes) || bytes.size() < 4 || bytes.size() > 10)
                return Fail("uid is 4 to 10 bytes in hex, e.g. 04A1B2C3D4E5F6");
            *uid = bytes;
        } else if (key == "writable") {
            if (value != "yes" && value != "no")
                return Fail("writable is \"yes\" or \"no\"");
            *writable = value == "yes";
        } else if (key == "page") {
            // "page = N HEX": a page's four bytes as the card holds them.
            const std::vector<std::string> words = Words(value);
            unsigned long page = 0;
            std::vector<std::uint8_t> bytes;
            if (words.size() != 2 || !ParseNumber(words[0], 15, &page) ||
                !::text::ParseHexBytes(words[1], &bytes) || bytes.size() != 4)
                return Fail("page is \"N HEX\": a page 0 to 15 and its 4 bytes, e.g. 9 A1B2C3D4");
            // A "page N" entry in seen_ cannot clash with a key name. The same page given twice
            // fails, while different pages may each use the "page" key.
            if (!seen_.insert("page " + std::to_string(page)).second)
                return Fail("page " + std::to_string(page) + " is given twice in this section");
            // The 64 bytes hold 16 pages of 4 bytes. Page 9 goes to bytes 36 to 39, and the limit
            // of 15 above keeps the copy within the span.
            std::copy(bytes.begin(), bytes.end(), memory.begin() + page * 4);
        } else {
            return false;
        }
        return true;
    }

    // Returns false after Fail, so a caller stores the value only when it parsed.
    bool Psn(std::string_view value, std::vector<std::uint8_t> *bytes) {
        if (value.size() != 8 || !::text::ParseHexBytes(value, bytes))
            return Fail("psn is 8 hex digits, e.g. 12AB34CD");
        return true;
    }

    // An optional last word "@N" limits a fault to the N-th matching command.
    unsigned Occurrence(std::vector<std::string> *words) {
        if (words->empty() || words->back().front() != '@')
            return 0;
        unsigned long n = 0;
        if (!ParseNumber(std::string_view(words->back()).substr(1), 1000000, &n) || n == 0) {
            Fail("\"@N\" counts matching commands from 1");
            return 0;
        }
        words->pop_back();
        return static_cast<unsigned>(n);
    }

    // "plug-at = 2.5": seconds from the command's start, to the millisecond.
    void PlugTime(TimedPlug &timed, const std::string &key, std::string_view value) {
        const std::size_t point = value.find('.');
        unsigned long seconds = 0, fraction = 0;
        const std::string_view whole = value.substr(0, point);
        std::string digits =
            point == std::string_view::npos ? std::string() : std::string(value.substr(point + 1));
        if (!ParseNumber(whole, 86400, &seconds) || digits.size() > 3 ||
            (point != std::string_view::npos &&
             (digits.empty() || !ParseNumber(digits, 999, &fraction)))) {
            Fail(key + " is seconds from the command's start, e.g. 2 or 2.5");
            return;
        }
        digits.resize(3, '0');
        // Parsed again after padding, because the first parse read the unpadded "5" as 5 and not
        // 500.
        ParseNumber(digits, 999, &fraction);
        const auto at = std::chrono::milliseconds(seconds * 1000 + fraction);
        (key == "plug-at" ? timed.plugAt : timed.unplugAt) = at;
        // Checked after each of the two keys, so the order in which they appear does not matter.
        // Inherited values take part as well.
        if (timed.plugAt && timed.unplugAt && *timed.unplugAt <= *timed.plugAt)
            Fail("unplug-at must come after plug-at");
    }

    // "unplug" has two target-specific forms besides "after-bytes N" (1 to 2^30, without @N). A
    // USB reader takes "apdu HEX", an APDU prefix. A serial reader takes "command NAME [@N]",
    // where a missing @N means the first match. For a USB reader Occurrence is not called, so a
    // trailing "@N" stays a word and fails the size checks.
    void PlugKey(UsbPlugScript &plug, bool usbReader, const std::string &key,
                 std::string_view value) {
        const std::vector<std::string> words = Words(value);
        unsigned long number = 0;
        if (key == "usb-serial") {
            const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0;
            });
            if (!printable || value.size() > 32)
                Fail("usb-serial is 1 to 32 letters and digits");
            plug.usbSerial = value;
        } else if (key == "unplug") {
            std::vector<std::string> args = words;
            const unsigned occurrence = usbReader ? 0 : Occurrence(&args);
            if (!ok_)
                return;
            std::vector<std::uint8_t> prefix;
            if (args.size() == 2 && args[0] == "after-bytes" && occurrence == 0 &&
                ParseNumber(args[1], 1ul << 30, &number) && number > 0) {
                plug.unplugAfterBytes = number;
            } else if (usbReader && args.size() == 2 && args[0] == "apdu" &&
                       ::text::ParseHexBytes(args[1], &prefix) && !prefix.empty()) {
                plug.unplugOnApdu = prefix;
            } else if (!usbReader && args.size() == 2 && args[0] == "command") {
                plug.unplugOnCommand = args[1];
                plug.unplugCommandOccurrence = occurrence ? occurrence : 1;
            } else {
                Fail(usbReader ? "unplug is \"after-bytes N\" or \"apdu HEX\" (the APDU's "
                                 "first bytes, e.g. FFD60009)"
                               : "unplug is \"after-bytes N\" or \"command NAME\", optionally "
                                 "followed by @N");
            }
        } else if (key == "replug") {
            // The limit is 600000 ms, that is ten minutes.
            if (words.size() != 2 || words[0] != "after" || !ParseNumber(words[1], 600000, &number))
                Fail("replug is \"after MS\", milliseconds after a scripted unplug");
            plug.replugAfterMs = static_cast<unsigned>(number);
        }
    }

    // Card keys are tried first. The remaining keys are set directly on the reader's script.
    void PcscKey(PcscReaderEntry &entry, const std::string &key, std::string_view value) {
        pcscsim::ReaderScript &script = entry.script;
        if (Card(&script.card.present, &script.card.uid, &script.card.writable, script.card.memory,
                 key, value) ||
            !ok_)
            return;
        std::vector<std::uint8_t> bytes;
        if (key == "name") {
            if (value.find('"') != std::string_view::npos)
                Fail("a PC/SC reader name has no double quotes");
            script.friendlyName = value;
        } else if (key == "psn") {
            if (Psn(value, &bytes))
                std::copy(bytes.begin(), bytes.end(), script.psn.begin());
        } else if (key == "version") {
            if (!ParseHexVersion(value, &script.fwMajor, &script.fwMinor))
                Fail("version is MJ.MI in hex digits, e.g. 01.05");
        } else if (key == "fault") {
            PcscFault(script, value);
        } else if (key == "driver") {
            // "usbip" keeps the simulated driver in the script and marks the entry for emulated
            // USB through entry.usbip.
            if (value != "ifdsim" && value != "ccid" && value != "usbip")
                Fail("driver is \"ifdsim\" (the simulated driver), \"ccid\" (the real "
                     "libccid, on a serial line) or \"usbip\" (a CCID device on emulated USB)");
            if (value == "usbip" && script.family == pcscsim::ReaderFamily::Foreign)
                Fail("only varnex-usb and nfc-usb readers go on emulated USB");
            script.driver =
                value == "ccid" ? pcscsim::ReaderDriver::CcidSerial : pcscsim::ReaderDriver::IfdSim;
            entry.usbip = value == "usbip";
        } else if (key == "escape") {
            if (value != "allowed" && value != "forbidden")
                Fail("escape is \"allowed\" or \"forbidden\"");
            script.ccidEscape = value == "allowed";
        }
    }

    // Accepts "fail PREFIX", "status PREFIX SW1SW2" and "short PREFIX N". With @N the fault skips
    // N-1 matches and fires once. For example, "status FFD6 6A82 @2" gives skip 1 and times 1.
    // Without @N both stay 0.
    void PcscFault(pcscsim::ReaderScript &script, std::string_view value) {
        const char *usage = "a PC/SC fault is \"fail APDU\", \"status APDU SW1SW2\" or "
                            "\"short APDU N\" (APDU: the command's first bytes in hex), "
                            "optionally followed by @N";
        std::vector<std::string> words = Words(value);
        const unsigned occurrence = Occurrence(&words);
        if (!ok_)
            return;
        std::vector<std::uint8_t> prefix, extra;
        unsigned long keep = 0;
        pcscsim::Fault fault;
        if (words.size() == 2 && words[0] == "fail" && ::text::ParseHexBytes(words[1], &prefix)) {
            fault = pcscsim::Fault::NoAnswer(prefix);
        } else if (words.size() == 3 && words[0] == "status" &&
                   ::text::ParseHexBytes(words[1], &prefix) &&
                   ::text::ParseHexBytes(words[2], &extra) && extra.size() == 2) {
            fault = pcscsim::Fault::StatusWord(prefix, extra[0], extra[1]);
        } else if (words.size() == 3 && words[0] == "short" &&
                   ::text::ParseHexBytes(words[1], &prefix) &&
                   ParseNumber(words[2], 65536, &keep)) {
            fault = pcscsim::Fault::ShortData(prefix, keep);
        } else {
            Fail(usage);
            return;
        }
        fault.skip = occurrence ? occurrence - 1 : 0;
        fault.times = occurrence ? 1 : 0;
        script.faults.push_back(fault);
    }

    // Common serial keys are handled first. Any other key goes to the family's config held in the
    // variant. Header set that config, or the default entry of the same kind supplied it, so what
    // is neither Varnex nor NFC is the LEGIC config.
    void SerialKey(SerialReaderEntry &entry, const std::string &key, std::string_view value) {
        if (Card(&entry.card.present, &entry.card.uid, &entry.card.writable, entry.card.memory, key,
                 value) ||
            !ok_)
            return;
        unsigned long number = 0;
        std::vector<std::uint8_t> bytes;
        if (key == "cable") {
            if (value != "ftdi" && value != "acm")
                Fail("cable is \"ftdi\" (an FT232R adapter) or \"acm\" (a CDC-ACM adapter)");
            entry.cable = value == "ftdi" ? SerialCable::Ftdi : SerialCable::Acm;
        } else if (key == "com") {
            if (!ParseNumber(value, kMaxCom, &number) || number == 0)
                Fail("com is a port number from 1 to " + std::to_string(kMaxCom));
            entry.com = static_cast<unsigned>(number);
        } else if (key == "baud") {
            static const std::set<unsigned long> rates = {9600, 19200, 38400, 57600, 115200};
            if (!ParseNumber(value, 1000000, &number) || !rates.count(number))
                Fail("baud is one of 9600, 19200, 38400, 57600, 115200");
            entry.baudRate = static_cast<unsigned>(number);
        } else if (key == "fault") {
            SerialFault(entry, value);
        } else if (key == "pause") {
            // Allowed from 10 to 60000 milliseconds.
            if (!ParseNumber(value, 60000, &number) || number < 10)
                Fail("pause is 10 to 60000 milliseconds");
            entry.pause = serialsim::milliseconds(number);
        } else if (auto *varnex = std::get_if<serialsim::VarnexConfig>(&entry.config)) {
            VarnexKey(*varnex, key, value);
        } else if (auto *nfc = std::get_if<serialsim::NfcConfig>(&entry.config)) {
            NfcKey(*nfc, key, value);
        } else {
            LegicKey(std::get<serialsim::LegicConfig>(entry.config), key, value);
        }
    }

    // The psn is stored as text only after Psn has checked that it is eight hex digits.
    void VarnexKey(serialsim::VarnexConfig &config, const std::string &key,
                   std::string_view value) {
        std::vector<std::uint8_t> bytes;
        if (key == "name") {
            if (value.size() > 32)
                Fail("a Varnex serial reader's name has at most 32 characters");
            config.name = value;
        } else if (key == "psn") {
            if (Psn(value, &bytes))
                config.psn = value;
        } else if (key == "version") {
            if (!ParseHexVersion(value, &config.fwMajor, &config.fwMinor))
                Fail("version is MJ.MI in hex digits, e.g. 01.05");
        } else if (key == "mode") {
            if (value != "functional" && value != "loader")
                Fail("mode is \"functional\" or \"loader\"");
            config.loaderMode = value == "loader";
        } else if (key == "hardware") {
            usbsim::HardwareVersion hardware{};
            if (!::text::ParseHardwareVersion(value, &hardware))
                Fail("hardware is 8 characters (e.g. VXS-HW02) or 16 hex digits");
            std::copy(hardware.begin(), hardware.end(), config.hardwareVersion.begin());
        }
    }

    // The version digits are stored as characters: "01.05" gives '1' and '5', not 1 and 5.
    void NfcKey(serialsim::NfcConfig &config, const std::string &key, std::string_view value) {
        std::vector<std::uint8_t> bytes;
        if (key == "psn") {
            if (Psn(value, &bytes))
                config.psn = value;
        } else if (key == "version") {
            // The reader sends one digit each, and the program shows "0M.0m".
            if (value.size() != 5 || value[0] != '0' || value[3] != '0' || value[2] != '.' ||
                !std::isdigit(static_cast<unsigned char>(value[1])) ||
                !std::isdigit(static_cast<unsigned char>(value[4]))) {
                Fail("an NFC serial reader's version is 0M.0m, e.g. 01.05");
                return;
            }
            config.versionMajor = value[1];
            config.versionMinor = value[4];
        }
    }

    // SM4200 is stored as 1 and SM4500 as 2. The version is decimal, each part 0 to 99: "01.05"
    // gives firmware bytes 1 and 5.
    void LegicKey(serialsim::LegicConfig &config, const std::string &key, std::string_view value) {
        unsigned long number = 0;
        if (key == "type") {
            if (value != "SM4200" && value != "SM4500")
                Fail("type is SM4200 or SM4500");
            config.type = value == "SM4200" ? 1 : 2;
        } else if (key == "hardware") {
            if (!ParseNumber(value, 255, &number))
                Fail("a LEGIC module's hardware is a number from 0 to 255");
            config.hardware = static_cast<std::uint8_t>(number);
        } else if (key == "version") {
            unsigned long minor = 0;
            const std::size_t point = value.find('.');
            if (point == std::string_view::npos ||
                !ParseNumber(value.substr(0, point), 99, &number) ||
                !ParseNumber(value.substr(point + 1), 99, &minor)) {
                Fail("a LEGIC module's version is MJ.MI in decimal, e.g. 01.05");
                return;
            }
            config.firmware[0] = static_cast<std::uint8_t>(number);
            config.firmware[1] = static_cast<std::uint8_t>(minor);
        }
    }

    // Two words need no argument. Three words carry one: a byte count, milliseconds, hex bytes, or
    // one status byte. For example, "late NAME 500 @2" makes a LateReply for NAME of 500 ms with
    // occurrence 2. The entry's line goes in with the fault.
    void SerialFault(SerialReaderEntry &entry, std::string_view value) {
        const char *usage = "a serial fault is KIND COMMAND [ARGUMENT] [@N] with KIND one of "
                            "silence, no-ack, no-reply, bad-checksum, vanish, silent-after, "
                            "partial N, late MS, garbage HEX, status HEX-BYTE";
        std::vector<std::string> words = Words(value);
        const unsigned occurrence = Occurrence(&words);
        if (!ok_)
            return;
        if (words.size() < 2) {
            Fail(usage);
            return;
        }
        const std::string &kind = words[0];
        const std::string &command = words[1];
        std::vector<std::uint8_t> bytes;
        unsigned long number = 0;
        std::optional<serialsim::Fault> fault;
        if (words.size() == 2) {
            if (kind == "silence")
                fault = serialsim::Fault::Silence(command);
            else if (kind == "no-ack")
                fault = serialsim::Fault::NoAck(command);
            else if (kind == "no-reply")
                fault = serialsim::Fault::MissingReply(command);
            else if (kind == "bad-checksum")
                fault = serialsim::Fault::BadHeaderChecksum(command);
            else if (kind == "vanish")
                fault = serialsim::Fault::VanishInstead(command);
            else if (kind == "silent-after")
                fault = serialsim::Fault::SilentAfter(command);
        } else if (words.size() == 3) {
            const std::string &argument = words[2];
            if (kind == "partial" && ParseNumber(argument, 65536, &number))
                fault = serialsim::Fault::PartialReply(command, number);
            else if (kind == "late" && ParseNumber(argument, 60000, &number))
                fault = serialsim::Fault::LateReply(command, std::chrono::milliseconds(number));
            else if (kind == "garbage" && ::text::ParseHexBytes(argument, &bytes))
                fault = serialsim::Fault::GarbageBefore(command,
                                                        std::string(bytes.begin(), bytes.end()));
            else if (kind == "status" && ::text::ParseHexBytes(argument, &bytes) &&
                     bytes.size() == 1)
                fault = serialsim::Fault::WrongStatus(command, bytes[0]);
        }
        // An unknown kind, or a kind with the wrong number of words or a bad argument, leaves
        // `fault` empty.
        if (!fault) {
            Fail(usage);
            return;
        }
        fault->occurrence = occurrence;
        entry.faults.push_back({line_, *fault});
    }

    // Only "COM" or "com" is accepted as the prefix, so "Com3" fails. "port" may repeat, and each
    // one appends its own silent entry.
    void SilentPort(std::string_view value) {
        unsigned long number = 0;
        if (value.size() < 4 || (value.substr(0, 3) != "COM" && value.substr(0, 3) != "com") ||
            !ParseNumber(value.substr(3), kMaxCom, &number) || number == 0) {
            Fail("port is COM1 to COM" + std::to_string(kMaxCom));
            return;
        }
        description_.silent.push_back({line_, static_cast<unsigned>(number)});
    }

    // "fault" may repeat, so refuse and hang codes add up in their lists. "hang-all" only sets a
    // flag.
    void UsbKey(UsbReaderEntry &entry, const std::string &key, std::string_view value) {
        if (key == "name") {
            if (value.find('/') != std::string_view::npos || value == "." || value == "..")
                Fail("a USB reader's name is a file name, without '/'");
            entry.name = value;
        } else if (key == "mode") {
            if (value != "functional" && value != "loader")
                Fail("mode is \"functional\" or \"loader\"");
            entry.startClass = value == "loader" ? usbsim::InterfaceClass::Loader
                                                 : usbsim::InterfaceClass::Application;
        } else if (key == "hardware") {
            if (!::text::ParseHardwareVersion(value, &entry.hardware))
                Fail("hardware is 8 characters or 16 hex digits, e.g. 5658555342000100");
        } else if (key == "fault") {
            const std::vector<std::string> words = Words(value);
            std::uint32_t code = 0;
            if (words.size() == 1 && words[0] == "hang-all")
                entry.hangAll = true;
            else if (words.size() == 2 && words[0] == "refuse" && ParseControlCode(words[1], &code))
                entry.refuse.push_back(code);
            else if (words.size() == 2 && words[0] == "hang" && ParseControlCode(words[1], &code))
                entry.hang.push_back(code);
            else
                Fail("a USB fault is \"refuse CODE\", \"hang CODE\" or \"hang-all\", CODE one "
                     "of transfer, download, detach, altdownload or 0x and 8 hex digits");
        }
    }

    // Runs once the whole text is parsed, over rules that span sections. Each failure names the
    // line of the entry at fault.
    void CheckStation() {
        if (description_.pcsc.size() > kMaxPcscReaders) {
            // Index kMaxPcscReaders is the first reader over the limit, so the error points at it.
            Fail("pcscd lists at most " + std::to_string(kMaxPcscReaders) + " readers",
                 description_.pcsc[kMaxPcscReaders].line);
            return;
        }
        const PcscReaderEntry *firstCcid = nullptr;
        // Every reader on the real CCID driver must agree on "escape". A clash names the first
        // CCID reader's line.
        for (const auto &reader : description_.pcsc) {
            if (reader.script.driver != pcscsim::ReaderDriver::CcidSerial)
                continue;
            if (firstCcid && firstCcid->script.ccidEscape != reader.script.ccidEscape) {
                Fail("the CCID readers share one driver: its escape is " +
                         std::string(firstCcid->script.ccidEscape ? "allowed" : "forbidden") +
                         " by the reader of line " + std::to_string(firstCcid->line),
                     reader.line);
                return;
            }
            if (!firstCcid)
                firstCcid = &reader;
        }
        std::map<unsigned, int> ports;
        // False, with the line that has it already, when `com` is taken.
        const auto claim = [&](unsigned com, int line, const char *taken) {
            const auto [at, fresh] = ports.emplace(com, line);
            if (!fresh)
                Fail("COM" + std::to_string(com) + taken + std::to_string(at->second), line);
            return fresh;
        };
        // Readers behind a cable are skipped, since their com is 0. Serial readers claim ports
        // before silent ports do, so a silent port on a reader's port gets the "already taken"
        // message.
        for (const auto &reader : description_.serial)
            if (reader.cable == SerialCable::Pty &&
                !claim(reader.com, reader.line, " already has the reader of line "))
                return;
        for (const auto &port : description_.silent)
            if (!claim(port.com, port.line, " is already taken on line "))
                return;
        std::map<std::string, int> names;
        // Names copied from the default entry count too. Two usb-loader sections without "name"
        // clash when the default station has a usb-loader.
        for (const auto &reader : description_.usb) {
            const auto [at, fresh] = names.emplace(reader.name, reader.line);
            if (!fresh) {
                Fail("the USB reader of line " + std::to_string(at->second) + " has the name \"" +
                         reader.name + "\" already",
                     reader.line);
                return;
            }
        }
    }

    std::string source_;
    const KindDefaults *defaults_ = nullptr;
    std::map<Kind, std::size_t> firstOfKind_;
    StationDescription description_;
    const SectionInfo *section_ = nullptr;
    int sectionLine_ = 0;
    std::set<std::string> seen_;
    int line_ = 0;
    bool ok_ = true;
    std::string error_;
};

// The function-local static runs the lambda once, on first use. The Parser has no defaults, so the
// default text's sections start from plain values. The text is built in, so a parse failure aborts
// rather than reporting to a caller.
const KindDefaults &BuiltInDefaults() {
    static const KindDefaults defaults = [] {
        KindDefaults made;
        Parser parser("default.station");
        std::string error;
        if (!parser.Parse(kDefaultStationText, &made.station, &error)) {
            std::fprintf(stderr, "the built-in default station does not parse: %s\n",
                         error.c_str());
            std::abort();
        }
        made.first = parser.FirstOfKind();
        return made;
    }();
    return defaults;
}

} // namespace

// Each call uses a fresh Parser, so no state carries from one file to the next.
bool ParseStation(std::string_view text, const std::string &source, StationDescription *out,
                  std::string *error) {
    return Parser(source, &BuiltInDefaults()).Parse(text, out, error);
}

std::string_view DefaultStationText() {
    return kDefaultStationText;
}

// Returns a copy, so callers may change it without touching the shared defaults.
StationDescription DefaultStation() {
    return BuiltInDefaults().station;
}

// True when any PC/SC reader goes on emulated USB or any serial reader sits behind a cable, that
// is, not on a pseudo-terminal.
bool StationDescription::HasEmulatedUsb() const {
    for (const auto &reader : pcsc)
        if (reader.usbip)
            return true;
    for (const auto &reader : serial)
        if (reader.cable != SerialCable::Pty)
            return true;
    return false;
}

const char *FamilyName(SerialFamily family) {
    switch (family) {
    case SerialFamily::Varnex:
        return "Varnex Series serial reader";
    case SerialFamily::Nfc:
        return "NFC serial reader";
    case SerialFamily::Legic:
        return "LEGIC module";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

} // namespace stationsim
