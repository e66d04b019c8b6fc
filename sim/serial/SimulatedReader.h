#pragma once

#include "sim/serial/SerialLine.h"
#include "sim/serial/UltralightCard.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

namespace serialsim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A real module forgets a command that stalls for this long; a partial frame
// from another family's probe therefore never stays in the way.
inline constexpr milliseconds kCommandPause{100};

// What a reader sends back for a command: acknowledges (the Varnex frame
// acknowledge, the NFC "FF000000" acknowledgement) and the reply proper.
enum class Role { Ack, Reply };

struct Frame {
    Role role;
    std::string bytes;
};

// One step of a reader's protocol: what it sends when a received byte
// completes a command, or (Varnex) a 16-byte piece of a longer frame.
struct Answer {
    std::string command;  // the command's name, e.g. "GetInfo"
    bool complete = true; // false: the frame goes on after this acknowledge
    std::string bytes;    // the whole command, when complete
    std::vector<Frame> frames;
};

enum class FaultKind {
    Silence,     // the command gets nothing back, not even an acknowledge
    Drop,        // the frame of `role` is not sent; a dropped acknowledge ends the answer
    Truncate,    // only the first `keep` bytes of the frame go out
    Delay,       // the frame (and what follows it) goes out `delay` later
    Garbage,     // `bytes` go out right before the frame
    BadChecksum, // Varnex: wrong LCS; LEGIC: wrong CRC; NFC: "FE0000" instead of "FF0000"
    Status,      // Varnex/LEGIC: status byte `status`; NFC: the payload's status word "41ss"
    Replace,     // `bytes` go out instead of the frame
    Vanish,      // instead of the frame the port disappears (master closed, link removed)
    GoSilent,    // the command is answered, then the reader answers nothing any more
};

// A scripted fault. It applies to the `occurrence`-th command named
// `command` (1 = the first one after the fault was added; 0 = every one; an
// empty name matches any command) and, for the kinds that change a frame, to
// the frame of `role`; for an acknowledge, to the `piece`-th one of that
// command (a Varnex frame longer than 16 bytes is acknowledged piece by piece).
struct Fault {
    FaultKind kind = FaultKind::Silence;
    std::string command;
    unsigned occurrence = 1;
    Role role = Role::Reply;
    unsigned piece = 0;
    std::size_t keep = 0;
    milliseconds delay{0};
    std::string bytes;
    std::uint8_t status = 0x01;

    static Fault Silence(std::string command, unsigned occurrence = 1);
    static Fault NoAck(std::string command, unsigned piece = 0, unsigned occurrence = 1);
    static Fault MissingReply(std::string command, unsigned occurrence = 1);
    static Fault PartialReply(std::string command, std::size_t keep, unsigned occurrence = 1);
    static Fault LateReply(std::string command, milliseconds delay, unsigned occurrence = 1);
    static Fault GarbageBefore(std::string command, std::string garbage, unsigned occurrence = 1);
    static Fault BadHeaderChecksum(std::string command, unsigned occurrence = 1);
    static Fault WrongStatus(std::string command, std::uint8_t status, unsigned occurrence = 1);
    static Fault ReplaceReply(std::string command, std::string bytes, unsigned occurrence = 1);
    static Fault VanishInstead(std::string command, Role role = Role::Reply,
                               unsigned occurrence = 1);
    static Fault SilentAfter(std::string command, unsigned occurrence = 1);
};

struct ReceivedCommand {
    std::string name;
    std::string bytes;
};

// Bytes the program wrote while the line was set to one rate (0: a rate the
// simulation does not know).
struct ReceivedPiece {
    unsigned baudRate = 0;
    std::string bytes;
    bool operator==(const ReceivedPiece &) const = default;
};

// The rate a reader running at one of the simulated rates hears a line set
// to `actual` baud as (a UART takes a few per cent of error in its stride),
// or 0 when it hears noise.
unsigned RateHeardAs(double actual);
// The termios speed of a simulated rate, B0 for any other.
speed_t SpeedOfRate(unsigned baudRate);

// One simulated serial reader on a line of its own: by default a
// pseudo-terminal published as a COM link, or a USB-serial adapter's UART. The family's protocol
// lives in the subclass; this class keeps the line: it reads what the program writes, hears it only
// when the port is set to the reader's baud rate and 8-N-1 (at any other setting a real UART
// receives noise, so the reader stays silent), forgets a partial command
// after kCommandPause, applies the scripted faults, and queues the answer.
//
// Public operations are safe to call from a test thread while a
// SerialSimLoop serves the reader on its own thread.
class SimulatedReader {
  public:
    SimulatedReader(const std::filesystem::path &link, unsigned baudRate);
    SimulatedReader(std::unique_ptr<SerialLine> line, unsigned baudRate);
    virtual ~SimulatedReader();
    SimulatedReader(const SimulatedReader &) = delete;
    SimulatedReader &operator=(const SimulatedReader &) = delete;

    const std::filesystem::path &LinkPath() const { return port_->LinkPath(); }
    unsigned BaudRate() const { return baudRate_; }

    // Script. AddFault throws std::invalid_argument for a command name the
    // family does not know.
    void AddFault(Fault fault);
    void ClearFaults();

    UltralightCard Card() const;
    void SetCard(UltralightCard card);

    // How long a partial command may stall before it is dropped (default
    // kCommandPause). A host far slower than a PC between two pieces of one
    // frame (the virtual bench's emulated guest) needs a longer one.
    void SetCommandPause(milliseconds pause);

    // Record: every byte the program wrote (whatever the port settings),
    // every byte the reader sent, and the commands it understood.
    std::string Received() const;
    // The same bytes with the rate each arrived at; bytes at one rate in a
    // row make one piece.
    std::vector<ReceivedPiece> ReceivedByRate() const;
    std::string Sent() const;
    std::vector<ReceivedCommand> Commands() const;
    std::vector<std::string> CommandNames() const;
    void ClearRecord();
    // Waits (on a condition variable) until `count` commands have been
    // understood since the last ClearRecord, or `limit` passed.
    bool WaitForCommands(std::size_t count, milliseconds limit) const;
    // Waits until `count` bytes have been received since the last ClearRecord.
    bool WaitForReceived(std::size_t count, milliseconds limit) const;
    // Told the name of every command the reader understood, once its answer
    // is queued. Called on the loop thread with the reader's lock held: it
    // must not call back into the reader. An empty function stops it; once
    // that returns, no call is running.
    void OnCommand(std::function<void(const std::string &name)> sink);

    // The settings of the line as the program left them (tcgetattr), and a
    // way to give the port settings "from before", e.g. XON/XOFF on.
    termios PortSettings() const;
    void SetPortSettings(const termios &settings);

    // The reader loses its power and gets it back, as one powered through
    // its USB-serial adapter's cable does when the cable is pulled out: a
    // command in progress and answers not yet sent are lost, a reader gone
    // silent answers again, the family's state is its power-up state
    // (OnPowerUp); the card keeps its memory.
    void PowerCycle();

    // Unplugs the reader: the master is closed and the link removed. The
    // program's next read fails (EIO); what it had not read yet is lost with
    // the line, as with an adapter pulled from its socket.
    void Vanish();
    bool Vanished() const;

    // The families' command names, for scripts and for AddFault's check.
    virtual std::vector<std::string> KnownCommands() const = 0;

    // Called by the loop thread only.
    void AttachLoop(std::function<void()> wake);
    int PollFd() const;
    short PollEvents(Clock::time_point now) const;
    std::optional<Clock::time_point> NextDeadline(Clock::time_point now) const;
    void Service(short revents, Clock::time_point now);

  protected:
    // The family protocol, called with the lock held. Feed takes one byte
    // the reader heard; it returns an answer when the byte completes a
    // command or a piece of one, and ignores bytes that cannot start one.
    virtual std::optional<Answer> Feed(std::uint8_t byte) = 0;
    virtual bool HasPartial() const = 0;
    virtual void DropPartial() = 0;
    virtual void SetStatus(std::string &frame, std::uint8_t status) const = 0;
    virtual void CorruptChecksum(std::string &frame) const = 0;
    virtual void OnPowerUp() {}

    mutable std::mutex mu_;
    UltralightCard card_;

  private:
    struct ActiveCommand {
        std::optional<Fault> fault;
        unsigned acks = 0;
        bool muted = false;
    };
    struct Pending {
        Clock::time_point due;
        std::string bytes;
        std::size_t offset = 0;
        bool vanish = false;
        bool checked = false;
    };

    bool HearsProgram() const;
    void Receive(Clock::time_point now);
    void RecordRate(std::string_view bytes);
    void Dispatch(Answer answer, Clock::time_point now);
    std::optional<Fault> TakeFault(const std::string &command);
    void Queue(std::string bytes, Clock::time_point due, bool vanish = false);
    void Flush(Clock::time_point now);
    void DropPartialCommand();
    void VanishLocked();

    std::unique_ptr<SerialLine> port_;
    unsigned baudRate_;
    speed_t speed_;
    struct ScriptedFault {
        Fault fault;
        unsigned seen = 0;
    };
    std::vector<ScriptedFault> faults_;
    std::optional<ActiveCommand> active_;
    bool deaf_ = false;
    bool vanishRequested_ = false;
    std::function<void()> wakeLoop_;
    std::function<void(const std::string &)> commandSink_;
    Clock::time_point lastByte_{};
    milliseconds commandPause_ = kCommandPause;
    std::deque<Pending> out_;
    Clock::time_point lastDue_{};

    std::string received_;
    std::vector<ReceivedPiece> receivedByRate_;
    std::string sent_;
    std::vector<ReceivedCommand> commands_;
    mutable std::condition_variable changed_;
};

// A port that opens but has nothing attached: it hears everything and
// answers nothing.
class SilentPort : public SimulatedReader {
  public:
    explicit SilentPort(const std::filesystem::path &link) : SimulatedReader(link, 9600) {}
    explicit SilentPort(std::unique_ptr<SerialLine> line)
        : SimulatedReader(std::move(line), 9600) {}
    std::vector<std::string> KnownCommands() const override { return {}; }

  protected:
    std::optional<Answer> Feed(std::uint8_t) override { return std::nullopt; }
    bool HasPartial() const override { return false; }
    void DropPartial() override {}
    void SetStatus(std::string &, std::uint8_t) const override {}
    void CorruptChecksum(std::string &) const override {}
};

} // namespace serialsim
