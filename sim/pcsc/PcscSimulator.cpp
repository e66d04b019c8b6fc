/*
 * Runs simulated smart card readers for tests. Each reader is either a Unix socket speaking the
 * IfdWire protocol with libifdsim inside pcscd, answered by its ReaderModel, or a pseudo-terminal
 * on which a CcidTwinReader answers libccid's serial driver. Start creates the endpoints and one
 * serving thread. Serve polls a wake pipe, the listeners, the accepted connections and the lines,
 * and answers whatever is ready. Test code on other threads changes cards, faults and presence
 * through methods that take mutex_, the lock the serving thread also holds while it touches a
 * model. Stop, also run by the destructor, ends the thread before closing any descriptor.
 */
#include "sim/pcsc/PcscSimulator.h"

#include "sim/ccid/CcidTwinReader.h"
#include "sim/pcsc/IfdWire.h"
#include "sim/pcsc/ReaderModel.h"
#include "sim/serial/PseudoTerminal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace pcscsim {

CardMemory DefaultCardMemory() {
    CardMemory memory{};
    // Byte i holds i cut to 8 bits, so page p starts with 4p: page 3 reads 0C 0D 0E 0F.
    for (std::size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<std::uint8_t>(i);
    return memory;
}

Bytes DefaultCardUid() {
    return {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
}

namespace {
// Every other field keeps ReaderScript's default.
ReaderScript ScriptOf(std::string friendlyName, ReaderFamily family) {
    ReaderScript script;
    script.friendlyName = std::move(friendlyName);
    script.family = family;
    return script;
}
} // namespace

ReaderScript VarnexUsbReader(std::string friendlyName) {
    return ScriptOf(std::move(friendlyName), ReaderFamily::VarnexUsb);
}

ReaderScript NfcUsbReader(std::string friendlyName) {
    return ScriptOf(std::move(friendlyName), ReaderFamily::NfcUsb);
}

ReaderScript ForeignReader(std::string friendlyName) {
    return ScriptOf(std::move(friendlyName), ReaderFamily::Foreign);
}

// Builds a Reply fault whose reply is the two status bytes. ControlReply builds the same kind but
// also sets controlCode.
Fault Fault::StatusWord(Bytes prefix, std::uint8_t sw1, std::uint8_t sw2) {
    Fault fault;
    fault.kind = Kind::Reply;
    fault.prefix = std::move(prefix);
    fault.reply = {sw1, sw2};
    return fault;
}

// Only this factory sets keep; the others leave it at its default.
Fault Fault::ShortData(Bytes prefix, std::size_t keep) {
    Fault fault;
    fault.kind = Kind::Truncate;
    fault.prefix = std::move(prefix);
    fault.keep = keep;
    return fault;
}

Fault Fault::NoAnswer(Bytes prefix) {
    Fault fault;
    fault.kind = Kind::Fail;
    fault.prefix = std::move(prefix);
    return fault;
}

Fault Fault::ControlReply(std::uint32_t code, Bytes inputPrefix, Bytes reply) {
    Fault fault;
    fault.kind = Kind::Reply;
    fault.controlCode = code;
    fault.prefix = std::move(inputPrefix);
    fault.reply = std::move(reply);
    return fault;
}

const char *KindName(Received::Kind kind) {
    switch (kind) {
    case Received::Kind::PowerUp:
        return "PowerUp";
    case Received::Kind::PowerDown:
        return "PowerDown";
    case Received::Kind::Reset:
        return "Reset";
    case Received::Kind::Transmit:
        return "Transmit";
    case Received::Kind::Control:
        return "Control";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

namespace {

// Bounds a read or write on a connection whose peer stopped in mid-message,
// so the serving thread never hangs on it.
constexpr int kPeerLimitSeconds = 5;
// Marks a serial line among the polled descriptors (-1 is a listener).
constexpr int kLineOwner = -3;

// MSG_WAITALL can still return short when a signal or the SO_RCVTIMEO limit interrupts it, so the
// loop carries on from where it stopped. A closed peer (0) or any error but EINTR, a time-out
// included, fails the whole read.
bool ReadExactly(int fd, void *buffer, std::size_t length) {
    auto *at = static_cast<char *>(buffer);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteExactly(int fd, const void *buffer, std::size_t length) {
    const auto *at = static_cast<const char *>(buffer);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which
        // would end the process.
        const ssize_t sent = send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Leaves fd at -1, so a second call on the same variable does nothing.
void CloseFd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

struct Simulator::Reader {
    // twin takes a reference to model, so model must stay declared before twin to be built first.
    explicit Reader(ReaderScript script) : model(std::move(script)), twin(model) {}
    // The script's driver decides whether this reader lives on a serial line or on a socket.
    bool OnLine() const { return model.Script().driver == ReaderDriver::CcidSerial; }
    ReaderModel model;
    std::filesystem::path path;
    int listenFd = -1;
    std::vector<int> connections;
    bool gone = false;
    // CcidSerial: the serial line and the CCID reader on it.
    ccidsim::CcidTwinReader twin;
    std::unique_ptr<serialsim::PseudoTerminal> line;
    Bytes inbound;
};

Simulator::Simulator(std::filesystem::path socketDir, std::vector<ReaderScript> readers)
    : socketDir_(std::move(socketDir)) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
        readers_.push_back(std::make_unique<Reader>(std::move(readers[i])));
        // Indices give distinct names: a socket-based third reader is reader-2.sock in socketDir_.
        readers_.back()->path = socketDir_ / ("reader-" + std::to_string(i) +
                                              (readers_.back()->OnLine() ? ".tty" : ".sock"));
    }
}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string *why) {
    std::error_code ec;
    // The error is not checked here; a missing directory shows up when the socket is bound or the
    // line opened.
    std::filesystem::create_directories(socketDir_, ec);
    int pipeFds[2];
    // Both ends are non-blocking, so Wake never blocks on a full pipe and the drain loop in Serve
    // stops once the pipe is empty.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    for (auto &reader : readers_) {
        const std::string path = reader->path.string();
        if (reader->OnLine()) {
            try {
                // A serial reader gets a pseudo-terminal at its path instead of a listener. The
                // constructor reports failure by throwing.
                reader->line = std::make_unique<serialsim::PseudoTerminal>(reader->path);
            } catch (const std::exception &e) {
                *why = "cannot open a serial line at " + path + ": " + e.what();
                Stop();
                return false;
            }
            continue;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path needs room for the path and its terminating NUL, both copied below.
        if (path.size() >= sizeof addr.sun_path) {
            *why = "socket path too long for a Unix socket: " + path;
            Stop();
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A socket file left at the path would make bind fail, so it is removed first.
        unlink(path.c_str());
        reader->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (reader->listenFd < 0 ||
            bind(reader->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(reader->listenFd, 8) != 0) {
            *why = "cannot serve " + path + ": " + std::strerror(errno);
            // Stop undoes whatever the earlier readers opened. The thread has not started yet, so
            // there is nothing to join.
            Stop();
            return false;
        }
    }
    // The thread starts only after every endpoint exists, so Serve never polls a half-built set.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void Simulator::Stop() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock Serve checks it with, and Wake gets Serve out of poll to
        // see it.
        stopping_ = true;
    }
    Wake();
    // Descriptors are closed only after the thread has ended, so none is closed while it is being
    // polled or served.
    if (thread_.joinable())
        thread_.join();
    for (auto &reader : readers_) {
        for (int &fd : reader->connections)
            CloseFd(fd);
        reader->connections.clear();
        if (reader->listenFd >= 0)
            unlink(reader->path.c_str());
        CloseFd(reader->listenFd);
        reader->line.reset();
    }
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
}

void Simulator::Wake() {
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] ssize_t ignored = write(wakeWrite_, &byte, 1);
    }
}

// Each pass rebuilds the poll list under the lock, polls without it, then serves what is ready.
// owners runs parallel to fds, and slot 0 is always the wake pipe with owner -2.
void Simulator::Serve() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, int>>
            owners; // reader index, connection fd (-1: listener)
        fds.push_back({wakeRead_, POLLIN, 0});
        owners.push_back({0, -2});
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Gone readers lose their descriptors before the list is built, so none of them is
            // polled again.
            CloseGoneReaders();
            for (std::size_t i = 0; i < readers_.size(); ++i) {
                if (readers_[i]->listenFd >= 0) {
                    fds.push_back({readers_[i]->listenFd, POLLIN, 0});
                    owners.push_back({i, -1});
                }
                for (int fd : readers_[i]->connections) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.push_back({i, fd});
                }
                // A closed line is left out of the poll.
                if (readers_[i]->line && readers_[i]->line->Open()) {
                    fds.push_back({readers_[i]->line->ReaderFd(), POLLIN, 0});
                    owners.push_back({i, kLineOwner});
                }
            }
        }
        // Poll waits without a limit, so only a wake-up or traffic ends it. Any error but EINTR
        // ends the thread.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A wake-up comes first: the pipe is emptied and the pass restarts without serving
        // anything else. The other ready descriptors stay ready and come back in the next poll.
        if (fds[0].revents) {
            char drain[64];
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
            continue; // the lists may have changed
        }
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            // revents also reports POLLHUP and POLLERR. A peer that hung up therefore reaches
            // ServeConnection, whose failed read closes the connection.
            const auto [reader, fd] = owners[k];
            if (fd == kLineOwner) {
                ServeLine(reader);
            } else if (fd == -1) {
                // The new connection joins the list here and is first polled in the next pass.
                const int conn = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) {
                    // Both directions get the 5-second limit that ReadExactly and WriteExactly
                    // depend on to stop waiting.
                    const timeval limit{kPeerLimitSeconds, 0};
                    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                    std::lock_guard lock(mutex_);
                    readers_[reader]->connections.push_back(conn);
                }
            } else {
                ServeConnection(reader, fd);
            }
        }
    }
}

// Answers the complete frames that have arrived on a serial line.
void Simulator::ServeLine(std::size_t index) {
    // Reading and building the answer happen under the lock, and the write happens after it. A
    // slow peer therefore holds up only this thread, not test code waiting on the lock.
    std::uint8_t buffer[512];
    Bytes out;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        Reader &reader = *readers_[index];
        if (!reader.line || !reader.line->Open())
            return;
        fd = reader.line->ReaderFd();
        const ssize_t got = reader.line->Read(buffer, sizeof buffer);
        // No data or a read error leaves inbound as it was.
        if (got <= 0)
            return;
        reader.inbound.insert(reader.inbound.end(), buffer, buffer + got);
        // The bytes of an unfinished frame stay in inbound for the next read.
        out = reader.twin.Receive(reader.inbound);
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd p{fd, POLLOUT, 0};
        // A full line is waited on for up to 5 seconds at a time. A time-out or any other error
        // drops the rest of out.
        if (n < 0 && errno == EAGAIN && poll(&p, 1, kPeerLimitSeconds * 1000) > 0)
            continue;
        return;
    }
}

// Answers one request; a connection that fails or belongs to a gone reader is closed.
void Simulator::ServeConnection(std::size_t index, int fd) {
    ifdwire::RequestHeader request{};
    Bytes in;
    // The magic is checked before inLen is trusted, so a stray request never sizes the buffer. An
    // inLen above kMaxPayload fails the connection.
    bool ok = ReadExactly(fd, &request, sizeof request) && request.magic == ifdwire::kMagic &&
              request.inLen <= ifdwire::kMaxPayload;
    if (ok) {
        in.resize(request.inLen);
        ok = request.inLen == 0 || ReadExactly(fd, in.data(), in.size());
    }
    // Left unused when ok is false.
    ModelReply reply{0, {}};
    {
        std::lock_guard lock(mutex_);
        Reader &reader = *readers_[index];
        // A request on a gone reader's connection is read but never answered, and the connection
        // is then closed.
        ok = ok && !reader.gone;
        if (ok)
            reply = reader.model.Handle(request.op, request.arg, in,
                                        std::min(request.outCap, ifdwire::kMaxPayload));
    }
    if (ok) {
        const ifdwire::ReplyHeader header{reply.status,
                                          static_cast<std::uint32_t>(reply.out.size())};
        ok = WriteExactly(fd, &header, sizeof header) &&
             (reply.out.empty() || WriteExactly(fd, reply.out.data(), reply.out.size()));
    }
    // A short read, a wrong magic, a gone reader or a failed write each remove the connection from
    // the list and close it, so Serve stops polling it.
    if (!ok) {
        std::lock_guard lock(mutex_);
        auto &connections = readers_[index]->connections;
        std::erase(connections, fd);
        close(fd);
    }
}

// Runs from Serve under the lock and closes every descriptor of each gone reader. SetGone has
// already unlinked a socket reader's file.
void Simulator::CloseGoneReaders() {
    for (auto &reader : readers_) {
        if (!reader->gone)
            continue;
        for (int &fd : reader->connections)
            CloseFd(fd);
        reader->connections.clear();
        CloseFd(reader->listenFd);
        if (reader->line)
            reader->line->Close();
    }
}

ReaderScript Simulator::Script(std::size_t reader) const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it without the lock.
    return readers_.at(reader)->model.Script();
}

std::filesystem::path Simulator::SocketPath(std::size_t reader) const {
    // No lock is taken: path is set only in the constructor.
    return readers_.at(reader)->path;
}

void Simulator::SetCardPresent(std::size_t reader, bool present) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.SetCardPresent(present);
}

void Simulator::SetWritable(std::size_t reader, bool writable) {
    std::lock_guard lock(mutex_);
    // The script is changed in place under the lock, so the next request the model handles sees
    // the change.
    readers_.at(reader)->model.Script().card.writable = writable;
}

void Simulator::SetUid(std::size_t reader, Bytes uid) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.Script().card.uid = std::move(uid);
}

void Simulator::SetMemory(std::size_t reader, const CardMemory &memory) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.Script().card.memory = memory;
}

void Simulator::AddFault(std::size_t reader, Fault fault) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.AddFault(std::move(fault));
}

void Simulator::ClearFaults(std::size_t reader) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.ClearFaults();
}

void Simulator::SetGone(std::size_t reader) {
    {
        std::lock_guard lock(mutex_);
        Reader &r = *readers_.at(reader);
        r.gone = true;
        // Gone from the file system at once: a new connection fails from now on,
        // and a request on an old one is refused before it is answered.
        if (r.line)
            r.line->Close();
        else
            unlink(r.path.c_str());
    }
    // The wake-up makes Serve run CloseGoneReaders at once rather than at its next traffic.
    Wake();
}

std::vector<Received> Simulator::ReceivedCalls(std::size_t reader) const {
    std::lock_guard lock(mutex_);
    return readers_.at(reader)->model.ReceivedCalls();
}

std::vector<Bytes> Simulator::ReceivedApdus(std::size_t reader) const {
    std::vector<Bytes> apdus;
    // ReceivedCalls takes the lock and returns a copy, and the filter runs on that copy.
    for (const Received &call : ReceivedCalls(reader))
        if (call.kind == Received::Kind::Transmit)
            apdus.push_back(call.bytes);
    return apdus;
}

void Simulator::ClearReceived(std::size_t reader) {
    std::lock_guard lock(mutex_);
    readers_.at(reader)->model.ClearReceived();
}

CardMemory Simulator::Memory(std::size_t reader) const {
    std::lock_guard lock(mutex_);
    return readers_.at(reader)->model.Script().card.memory;
}

Bytes Simulator::Page(std::size_t reader, std::size_t page) const {
    const CardMemory memory = Memory(reader);
    // There are four bytes per page, so page 3 is bytes 12 to 15. The memory is copied under the
    // lock first, and the bounds are checked on the copy.
    if (page >= kUltralightPages)
        throw std::out_of_range("page " + std::to_string(page));
    return Bytes(memory.begin() + static_cast<std::ptrdiff_t>(page * 4),
                 memory.begin() + static_cast<std::ptrdiff_t>(page * 4 + 4));
}

} // namespace pcscsim
