#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pcscsim {

using Bytes = std::vector<std::uint8_t>;

// What answers behind the reader name.
enum class ReaderFamily {
    VarnexUsb, // identity by the two pseudo-APDUs, through a card
    NfcUsb,    // identity by the escape control codes, no card needed; refuses the pseudo-APDUs
    Foreign,   // answers neither identity query; card commands only
};

// How pcscd reaches the reader.
enum class ReaderDriver {
    IfdSim,     // our own libifdsim.so, over a Unix socket
    CcidSerial, // the real libccidtwin.so, CCID over a pseudo-terminal
};

// A MIFARE Ultralight card: 16 pages of 4 bytes.
inline constexpr std::size_t kUltralightPages = 16;
using CardMemory = std::array<std::uint8_t, kUltralightPages * 4>;

// Byte i of the default memory is i, so every page reads differently (page 9 is 24 25 26 27).
CardMemory DefaultCardMemory();
// 04 A1 B2 C3 D4 E5 F6. Made by a function: GCC 12 at -O2 takes a braced
// list as a member's default for uninitialized memory (-Wmaybe-uninitialized).
Bytes DefaultCardUid();

struct CardScript {
    bool present = true;
    Bytes uid = DefaultCardUid();
    // A write-protected card still acknowledges an update with 90 00 but keeps
    // its memory: only a read-back shows the failure, which is the case the
    // write/read-back test step exists to catch.
    bool writable = true;
    CardMemory memory = DefaultCardMemory();
};

// A scripted deviation for the commands that match. An APDU matches when it
// starts with `prefix` (controlCode 0); a control call matches when its code is
// `controlCode` and its input starts with `prefix`.
struct Fault {
    enum class Kind {
        Reply,    // answer `reply` instead (e.g. an error status word, a malformed escape reply)
        Truncate, // keep only `keep` data bytes of the real answer, then its status word
        Fail,     // the reader does not answer: the PC/SC call fails
    };
    Kind kind = Kind::Reply;
    Bytes prefix;
    std::uint32_t controlCode = 0;
    Bytes reply;
    std::size_t keep = 0;
    unsigned skip = 0;  // matching commands answered normally before the fault applies
    unsigned times = 1; // how many matches it applies to; 0 = every later match

    static Fault StatusWord(Bytes prefix, std::uint8_t sw1, std::uint8_t sw2);
    static Fault ShortData(Bytes prefix, std::size_t keep);
    static Fault NoAnswer(Bytes prefix);
    static Fault ControlReply(std::uint32_t code, Bytes inputPrefix, Bytes reply);
};

struct ReaderScript {
    std::string friendlyName; // pcscd lists it as friendlyName + " XX 00"
    ReaderFamily family = ReaderFamily::VarnexUsb;
    std::array<std::uint8_t, 4> psn = {0x12, 0xAB, 0x34, 0xCD};
    // The Varnex reader answers both as bytes; the NFC reader writes each as two
    // hex digits of which only the second is read, so keep them below 10h there.
    std::uint8_t fwMajor = 0x01;
    std::uint8_t fwMinor = 0x05;
    CardScript card;
    std::vector<Fault> faults;
    ReaderDriver driver = ReaderDriver::IfdSim;
    // CcidSerial: libccid's ifdDriverOptions bit 0x0001, whether the driver
    // lets a CCID escape through to the reader. One driver serves every
    // CcidSerial reader of a pcscd, so they must agree.
    bool ccidEscape = true;
};

// Scripts with the defaults above, to adjust field by field. The NFC USB
// reader's default name carries the eight-zero mark, the others do not.
ReaderScript VarnexUsbReader(std::string friendlyName = "Varnex Series USB Reader");
ReaderScript NfcUsbReader(std::string friendlyName = "NFC USB Reader 00000000");
ReaderScript ForeignReader(std::string friendlyName = "Generic Contactless Reader");

// One call that reached the simulated reader, in arrival order.
struct Received {
    enum class Kind { PowerUp, PowerDown, Reset, Transmit, Control };
    Kind kind;
    std::uint32_t code = 0; // control code (Control only)
    Bytes bytes;            // APDU or control input
    // Receive capacity the reader was offered (Transmit, Control). Through pcscd
    // this is pcscd's own buffer (65548), never the client's: pcscd checks the
    // client's buffer itself after the reader has answered.
    std::uint32_t capacity = 0;
};

const char *KindName(Received::Kind kind);

// Serves one Unix socket per simulated reader on its own thread; pcscd reaches
// it through libifdsim.so. A CcidSerial reader is served instead as a CCID
// reader on a pseudo-terminal (sim/ccid), which pcscd reaches through the real
// libccidtwin.so. Every setter may be called while pcscd is running.
class Simulator {
  public:
    Simulator(std::filesystem::path socketDir, std::vector<ReaderScript> readers);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Binds every reader's socket and starts serving. False with a reason when
    // a socket cannot be bound.
    bool Start(std::string *why);
    void Stop();

    std::size_t ReaderCount() const { return readers_.size(); }
    // The reader's script as it stands now (card state and memory included).
    ReaderScript Script(std::size_t reader) const;
    // The reader's socket, or for a CcidSerial reader its serial line (a
    // symlink to the pseudo-terminal the driver opens).
    std::filesystem::path SocketPath(std::size_t reader) const;

    void SetCardPresent(std::size_t reader, bool present);
    void SetWritable(std::size_t reader, bool writable);
    void SetUid(std::size_t reader, Bytes uid);
    void SetMemory(std::size_t reader, const CardMemory &memory);
    void AddFault(std::size_t reader, Fault fault);
    void ClearFaults(std::size_t reader);
    // The reader is unplugged: its socket goes away and every call fails.
    void SetGone(std::size_t reader);

    std::vector<Received> ReceivedCalls(std::size_t reader) const;
    std::vector<Bytes> ReceivedApdus(std::size_t reader) const;
    void ClearReceived(std::size_t reader);
    CardMemory Memory(std::size_t reader) const;
    Bytes Page(std::size_t reader, std::size_t page) const;

  private:
    struct Reader;
    void Serve();
    void ServeConnection(std::size_t reader, int fd);
    void ServeLine(std::size_t reader);
    void CloseGoneReaders();
    void Wake();

    std::filesystem::path socketDir_;
    std::vector<std::unique_ptr<Reader>> readers_;
    mutable std::mutex mutex_;
    std::thread thread_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    bool stopping_ = false;
};

} // namespace pcscsim
