/*
 * Shared machinery for simulated readers. The loop thread calls PollFd, PollEvents, NextDeadline
 * and Service; Service reads the line, feeds the bytes one at a time to the subclass's Feed and
 * passes each Answer to Dispatch. Dispatch applies at most one scripted Fault per command and
 * queues frames in out_. Flush writes those frames once due, in order, and only while the
 * program's line settings match the reader's. The public methods take mu_, so a test thread can
 * script faults, change the card and read the record, and can wait on changed_.
 */
#include "sim/serial/SimulatedReader.h"

#include "sim/serial/PseudoTerminal.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <poll.h>

namespace serialsim {

namespace {

// The rates a simulated reader runs at and that its line records.
constexpr struct {
    unsigned baudRate;
    speed_t speed;
} kRates[] = {{300, B300},     {600, B600},     {9600, B9600},    {19200, B19200},
              {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Throws for any rate not in kRates, so a reader can be built only at one of them.
speed_t SpeedOf(unsigned baudRate) {
    const speed_t speed = SpeedOfRate(baudRate);
    if (speed == B0)
        throw std::invalid_argument("no simulated reader runs at " + std::to_string(baudRate));
    return speed;
}

// Unlisted speeds, B0 among them, give 0.
unsigned BaudRateOf(speed_t speed) {
    for (const auto &rate : kRates)
        if (rate.speed == speed)
            return rate.baudRate;
    return 0;
}

Fault Make(FaultKind kind, std::string command, unsigned occurrence, Role role = Role::Reply) {
    Fault f;
    f.kind = kind;
    f.command = std::move(command);
    f.occurrence = occurrence;
    f.role = role;
    return f;
}

} // namespace

unsigned RateHeardAs(double actual) {
    // A UART samples each bit in its middle: over a 10-bit character it
    // stays in step while the rates differ by less than about 3 %.
    constexpr double kTolerance = 0.03;
    // 9500 lies within 9312..9888 and is heard as 9600; 10000 matches no entry and gives 0.
    // Neighbouring rates differ by at least half, so the bands never overlap.
    for (const auto &rate : kRates)
        if (actual >= rate.baudRate * (1 - kTolerance) &&
            actual <= rate.baudRate * (1 + kTolerance))
            return rate.baudRate;
    return 0;
}

speed_t SpeedOfRate(unsigned baudRate) {
    for (const auto &rate : kRates)
        if (rate.baudRate == baudRate)
            return rate.speed;
    return B0;
}

// In every factory, occurrence 0 applies the fault to each matching command and n applies it once,
// to the nth; an empty command matches every command.
Fault Fault::Silence(std::string command, unsigned occurrence) {
    return Make(FaultKind::Silence, std::move(command), occurrence);
}

Fault Fault::NoAck(std::string command, unsigned piece, unsigned occurrence) {
    // piece counts the command's acknowledgements from 0.
    Fault f = Make(FaultKind::Drop, std::move(command), occurrence, Role::Ack);
    f.piece = piece;
    return f;
}

Fault Fault::MissingReply(std::string command, unsigned occurrence) {
    return Make(FaultKind::Drop, std::move(command), occurrence);
}

Fault Fault::PartialReply(std::string command, std::size_t keep, unsigned occurrence) {
    Fault f = Make(FaultKind::Truncate, std::move(command), occurrence);
    f.keep = keep;
    return f;
}

Fault Fault::LateReply(std::string command, milliseconds delay, unsigned occurrence) {
    Fault f = Make(FaultKind::Delay, std::move(command), occurrence);
    f.delay = delay;
    return f;
}

Fault Fault::GarbageBefore(std::string command, std::string garbage, unsigned occurrence) {
    Fault f = Make(FaultKind::Garbage, std::move(command), occurrence);
    f.bytes = std::move(garbage);
    return f;
}

Fault Fault::BadHeaderChecksum(std::string command, unsigned occurrence) {
    return Make(FaultKind::BadChecksum, std::move(command), occurrence);
}

Fault Fault::WrongStatus(std::string command, std::uint8_t status, unsigned occurrence) {
    Fault f = Make(FaultKind::Status, std::move(command), occurrence);
    f.status = status;
    return f;
}

Fault Fault::ReplaceReply(std::string command, std::string bytes, unsigned occurrence) {
    Fault f = Make(FaultKind::Replace, std::move(command), occurrence);
    f.bytes = std::move(bytes);
    return f;
}

Fault Fault::VanishInstead(std::string command, Role role, unsigned occurrence) {
    return Make(FaultKind::Vanish, std::move(command), occurrence, role);
}

Fault Fault::SilentAfter(std::string command, unsigned occurrence) {
    return Make(FaultKind::GoSilent, std::move(command), occurrence);
}

SimulatedReader::SimulatedReader(const std::filesystem::path &link, unsigned baudRate)
    : SimulatedReader(std::make_unique<PseudoTerminal>(link), baudRate) {}

SimulatedReader::SimulatedReader(std::unique_ptr<SerialLine> line, unsigned baudRate)
    : port_(std::move(line)), baudRate_(baudRate), speed_(SpeedOf(baudRate)) {}

SimulatedReader::~SimulatedReader() = default;

void SimulatedReader::AddFault(Fault fault) {
    // An empty name matches every command and skips the check; KnownCommands is called before mu_
    // is taken.
    if (!fault.command.empty()) {
        auto known = KnownCommands();
        if (std::find(known.begin(), known.end(), fault.command) == known.end())
            throw std::invalid_argument("this reader has no command " + fault.command);
    }
    std::lock_guard lock(mu_);
    faults_.push_back({std::move(fault)});
}

void SimulatedReader::ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
    // Also ends the deafness that a GoSilent fault set.
    deaf_ = false;
}

UltralightCard SimulatedReader::Card() const {
    std::lock_guard lock(mu_);
    return card_;
}

void SimulatedReader::SetCard(UltralightCard card) {
    std::lock_guard lock(mu_);
    card_ = std::move(card);
}

void SimulatedReader::SetCommandPause(milliseconds pause) {
    std::lock_guard lock(mu_);
    commandPause_ = pause;
}

std::string SimulatedReader::Received() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::vector<ReceivedPiece> SimulatedReader::ReceivedByRate() const {
    std::lock_guard lock(mu_);
    return receivedByRate_;
}

std::string SimulatedReader::Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

std::vector<ReceivedCommand> SimulatedReader::Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
}

std::vector<std::string> SimulatedReader::CommandNames() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto &c : commands_)
        names.push_back(c.name);
    return names;
}

void SimulatedReader::ClearRecord() {
    std::lock_guard lock(mu_);
    received_.clear();
    receivedByRate_.clear();
    sent_.clear();
    commands_.clear();
}

bool SimulatedReader::WaitForCommands(std::size_t count, milliseconds limit) const {
    std::unique_lock lock(mu_);
    // True once at least count commands are recorded, false if limit passes first; Service,
    // PowerCycle and VanishLocked notify changed_.
    return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

bool SimulatedReader::WaitForReceived(std::size_t count, milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

void SimulatedReader::OnCommand(std::function<void(const std::string &name)> sink) {
    std::lock_guard lock(mu_);
    commandSink_ = std::move(sink);
}

termios SimulatedReader::PortSettings() const {
    std::lock_guard lock(mu_);
    termios settings{};
    if (!port_->Settings(settings))
        throw std::runtime_error("the port of " + port_->LinkPath().string() + " is gone");
    return settings;
}

void SimulatedReader::SetPortSettings(const termios &settings) {
    std::lock_guard lock(mu_);
    if (!port_->ApplySettings(settings))
        throw std::runtime_error("cannot set the port of " + port_->LinkPath().string());
}

void SimulatedReader::Vanish() {
    std::unique_lock lock(mu_);
    if (!wakeLoop_) {
        // Without a loop thread nothing else touches the port, so it closes here directly.
        VanishLocked();
        return;
    }
    // The loop thread may be inside poll() on the master: only it closes it.
    vanishRequested_ = true;
    auto wake = wakeLoop_;
    // The lock is released while waking so the loop thread can take mu_. NextDeadline then returns
    // now, and Service closes the port and notifies changed_.
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait(lock, [&] { return !port_->Open(); });
}

void SimulatedReader::PowerCycle() {
    std::lock_guard lock(mu_);
    // The record, faults and card are kept; lastDue_ resets so new replies are not held behind old
    // deadlines.
    DropPartialCommand();
    out_.clear();
    lastDue_ = {};
    deaf_ = false;
    OnPowerUp();
    changed_.notify_all();
}

bool SimulatedReader::Vanished() const {
    std::lock_guard lock(mu_);
    return !port_->Open();
}

void SimulatedReader::AttachLoop(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wakeLoop_ = std::move(wake);
}

int SimulatedReader::PollFd() const {
    std::lock_guard lock(mu_);
    return port_->ReaderFd();
}

short SimulatedReader::PollEvents(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    if (!port_->Open())
        return 0;
    short events = POLLIN;
    // A writable master with POLLOUT set ends poll at once, so asking before the front frame is
    // due would spin.
    if (!out_.empty() && out_.front().due <= now)
        events |= POLLOUT;
    return events;
}

std::optional<Clock::time_point> SimulatedReader::NextDeadline(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    // A requested vanish makes poll time out at once so that Service handles it.
    if (vanishRequested_)
        return now;
    std::optional<Clock::time_point> next;
    // Output that is due already waits for POLLOUT, not for a time-out.
    if (!out_.empty() && out_.front().due > now)
        next = out_.front().due;
    if (HasPartial()) {
        // A partial command expires commandPause_ after the last byte heard.
        auto drop = lastByte_ + commandPause_;
        if (!next || drop < *next)
            next = drop;
    }
    return next;
}

void SimulatedReader::Service(short revents, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (vanishRequested_) {
        VanishLocked();
    } else if (port_->Open()) {
        // Bytes that were waiting when the reader looked arrived within the
        // pause, however late this thread got to them; only a quiet line
        // lets the pause run out.
        if (revents & (POLLIN | POLLHUP | POLLERR))
            Receive(now);
        else if (HasPartial() && now >= lastByte_ + commandPause_)
            DropPartialCommand();
        // Runs every round, whatever the events, so frames that became due while poll waited go
        // out now.
        Flush(now);
    }
    changed_.notify_all();
}

bool SimulatedReader::HearsProgram() const {
    termios t{};
    if (!port_->Settings(t))
        return false;
    // An input speed of B0 means the same as the output speed. Otherwise both must equal the
    // reader's speed, with 8 data bits, no parity and one stop bit.
    speed_t in = cfgetispeed(&t);
    return cfgetospeed(&t) == speed_ && (in == speed_ || in == B0) && (t.c_cflag & CSIZE) == CS8 &&
           !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
}

void SimulatedReader::Receive(Clock::time_point now) {
    char buffer[4096];
    ssize_t n = port_->Read(buffer, sizeof buffer);
    // A result of 0 or less leaves every record untouched.
    if (n <= 0)
        return;
    // Every byte is recorded, heard or not, so tests also see what the program sent at the wrong
    // rate.
    received_.append(buffer, static_cast<std::size_t>(n));
    RecordRate(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!HearsProgram()) {
        // At another rate or framing the UART sees noise, which also spoils
        // whatever command was in progress.
        DropPartialCommand();
        return;
    }
    // A deaf reader records the bytes but neither parses them nor restarts the pause.
    if (deaf_)
        return;
    // Set before feeding, so the pause for a partial command left at the end of this read counts
    // from now.
    lastByte_ = now;
    for (ssize_t i = 0; i < n; ++i)
        if (auto answer = Feed(static_cast<std::uint8_t>(buffer[i])))
            Dispatch(std::move(*answer), now);
}

void SimulatedReader::RecordRate(std::string_view bytes) {
    termios t{};
    const unsigned baudRate = port_->Settings(t) ? BaudRateOf(cfgetospeed(&t)) : 0;
    // Consecutive bytes at one rate share a piece: 3 bytes at 9600 then 2 at 115200 give two
    // pieces. Unreadable settings or an unlisted speed record 0.
    if (receivedByRate_.empty() || receivedByRate_.back().baudRate != baudRate)
        receivedByRate_.push_back({baudRate, {}});
    receivedByRate_.back().bytes.append(bytes);
}

std::optional<Fault> SimulatedReader::TakeFault(const std::string &command) {
    std::optional<Fault> taken;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (!it->fault.command.empty() && it->fault.command != command) {
            ++it;
            continue;
        }
        // Every matching fault counts the command, even when another fault is taken this time.
        ++it->seen;
        // With occurrence 2 on GetUid, the first GetUid makes seen 1; the second makes it 2, takes
        // the fault and erases it. The first due fault in list order wins.
        bool due = it->fault.occurrence == 0 || it->seen == it->fault.occurrence;
        if (due && !taken) {
            taken = it->fault;
            if (it->fault.occurrence != 0) {
                it = faults_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return taken;
}

void SimulatedReader::Dispatch(Answer answer, Clock::time_point now) {
    if (!active_)
        active_ = ActiveCommand{TakeFault(answer.command)};
    ActiveCommand &cmd = *active_;
    const Fault *fault = cmd.fault ? &*cmd.fault : nullptr;
    if (fault && fault->kind == FaultKind::Silence)
        cmd.muted = true;

    for (Frame &frame : answer.frames) {
        // Acknowledgements are numbered per command even when muted, so piece always names the
        // same one.
        unsigned ack = frame.role == Role::Ack ? cmd.acks++ : 0;
        if (cmd.muted)
            continue;
        Clock::time_point due = now;
        // A Reply fault hits every reply frame of the command; an Ack fault hits only the
        // acknowledgement numbered piece.
        bool hit = fault && fault->role == frame.role &&
                   (frame.role == Role::Reply || fault->piece == ack);
        if (hit) {
            switch (fault->kind) {
            case FaultKind::Drop:
                // Without its acknowledge the program stops sending the frame,
                // so nothing more of this command is answered either.
                if (frame.role == Role::Ack)
                    cmd.muted = true;
                continue;
            case FaultKind::Truncate:
                // A keep larger than the frame leaves it whole; keep 0 empties it, and Queue then
                // sends nothing.
                frame.bytes.resize(std::min(fault->keep, frame.bytes.size()));
                break;
            case FaultKind::Delay:
                due = now + fault->delay;
                break;
            case FaultKind::Garbage:
                frame.bytes.insert(0, fault->bytes);
                break;
            case FaultKind::BadChecksum:
                CorruptChecksum(frame.bytes);
                break;
            case FaultKind::Status:
                SetStatus(frame.bytes, fault->status);
                break;
            case FaultKind::Replace:
                frame.bytes = fault->bytes;
                break;
            case FaultKind::Vanish:
                // The vanish entry goes through Queue, so delayed frames ahead of it are still
                // sent first.
                Queue({}, due, true);
                cmd.muted = true;
                continue;
            case FaultKind::Silence:
            case FaultKind::GoSilent:
                break;
            }
        }
        Queue(std::move(frame.bytes), due);
    }

    if (answer.complete) {
        commands_.push_back({answer.command, std::move(answer.bytes)});
        if (fault && fault->kind == FaultKind::GoSilent)
            deaf_ = true;
        active_.reset();
        // The sink runs with mu_ held, so it must not call this reader's locking methods:
        // std::mutex is not recursive.
        if (commandSink_)
            commandSink_(commands_.back().name);
    }
}

void SimulatedReader::Queue(std::string bytes, Clock::time_point due, bool vanish) {
    if (bytes.empty() && !vanish)
        return;
    // A late frame holds back everything behind it, as on a wire.
    due = std::max(due, lastDue_);
    lastDue_ = due;
    out_.push_back({due, std::move(bytes), 0, vanish, false});
}

void SimulatedReader::Flush(Clock::time_point now) {
    while (!out_.empty()) {
        Pending &p = out_.front();
        if (p.due > now)
            return;
        if (p.vanish) {
            // Nothing behind the vanish entry is sent; VanishLocked clears the queue.
            VanishLocked();
            return;
        }
        if (!p.checked) {
            // The settings are checked once per frame, on its first write attempt, so a frame
            // already partly written is finished even if they change.
            p.checked = true;
            // A reply sent while the program listens at another rate
            // arrives as noise; the simulation leaves it out.
            if (!HearsProgram()) {
                out_.pop_front();
                continue;
            }
        }
        ssize_t n = port_->Write(p.bytes.data() + p.offset, p.bytes.size() - p.offset);
        if (n < 0) {
            // EAGAIN and EINTR leave the frame for a later round; any other error drops all
            // pending output.
            if (errno == EAGAIN || errno == EINTR)
                return;
            out_.clear();
            return;
        }
        sent_.append(p.bytes, p.offset, static_cast<std::size_t>(n));
        p.offset += static_cast<std::size_t>(n);
        // After a partial write the offset is kept and the rest waits for the next POLLOUT.
        if (p.offset < p.bytes.size())
            return;
        out_.pop_front();
    }
}

void SimulatedReader::DropPartialCommand() {
    DropPartial();
    // Resetting active_ drops the interrupted command's fault and acknowledgement count; its next
    // answer takes a fresh fault.
    active_.reset();
}

void SimulatedReader::VanishLocked() {
    // Clearing the flag first stops NextDeadline from returning now again once the port is closed.
    vanishRequested_ = false;
    port_->Close();
    out_.clear();
    DropPartialCommand();
    changed_.notify_all();
}

} // namespace serialsim
