/*
 * Simulates a USB reader's driver interface over Unix stream sockets. Start binds one listening
 * socket per name under the current class directory, then runs Serve on a thread that polls the
 * wake eventfd, the listeners and the open connections. Bytes read from a connection collect in
 * its pending buffer. HandleRequest splits off each complete framed request, applies the scripted
 * hang, drop or overflow behaviour, and Answer compares the input against fixed expected layouts.
 * Each request is appended to requests_ under mutex_ and changed_ is notified, which lets the
 * accessors and WaitForRequests read from other threads.
 */
#include "sim/usb/SimUsbReader.h"

#include "common/HexText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace usbsim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every request header must start with this word; HandleRequest closes the handle on anything
// else.
constexpr std::uint32_t Magic = 0x56524452;
// Four little-endian words: magic, code, in_len, out_cap, read at offsets 0, 4, 8 and 12.
constexpr std::size_t RequestHeaderBytes = 16;
// Bounds in_len in the header check and the size of a download payload; a header claiming more is
// treated as unreadable rather than waited for.
constexpr std::size_t MaxImageBytes = 131072;
// The image header is the last 4096 bytes of a download; its "_USB" tag is looked for 244 bytes
// into it.
constexpr std::size_t ImageHeaderBytes = 4096;

// What the reader accepts through IOCTL_RKT_TRANSFER, byte for byte.
// Functional mode, first call: TransferHeader mode 1, code 0, phase 1,
// dataLength 19, reserved and control zero, then the CCID PC_to_RDR_XfrBlock
// carrying FF 00 00 00 03 01 00 00 00 (read hardware version).
const Bytes FunctionalCommand = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F,
                                 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                                 0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00};
// The answer is the 26 echoed header bytes plus one status byte, so 27; AnswerTransfer takes this
// form only when out_cap equals this exactly.
constexpr std::uint32_t FunctionalCommandOutCap = 27;

// Functional mode, second call: phase 2 asks for the 1038-byte answer.
const Bytes FunctionalFetch = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0E, 0x04, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// 26 header bytes plus the 1038-byte data block give 1064.
constexpr std::uint32_t FunctionalFetchOutCap = 1064;

// Loader: mode 0, code 3, phase 2, dataLength 8, control 00 01 0000 0000 FFFF.
const Bytes LoaderVersionQuery = {0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00};
// 26 header bytes plus the 8 version bytes give 34.
constexpr std::uint32_t LoaderVersionQueryOutCap = 34;

std::uint32_t U32(const std::uint8_t *p) {
    // p[3] is cast before the shift because it would otherwise promote to int, and a top byte of
    // 0x80 or more shifted by 24 overflows a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void AppendU32(Bytes &out, std::uint32_t v) {
    // Lowest byte first, the order U32 reads back.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string HexDump(const Bytes &bytes, std::size_t limit = 64) {
    // Passes at most limit bytes to HexText; a 100-byte input shows its first 64 bytes followed by
    // " ... (100 bytes)".
    std::string out = text::HexText(std::span(bytes).first(std::min(limit, bytes.size())), " ");
    if (bytes.size() > limit)
        out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

bool EndsWith(const Bytes &bytes, std::size_t at, const char *text) {
    std::size_t n = std::strlen(text);
    // The bounds test runs first, so an offset too close to the end yields false instead of a read
    // past the buffer.
    return at + n <= bytes.size() && std::memcmp(bytes.data() + at, text, n) == 0;
}

// A client that stops reading holds the reply back until Stop wakes us.
bool SendAll(int fd, const Bytes &bytes, int wakeFd) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Accepted sockets are non-blocking, so send can return EAGAIN; MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE, and a zero or other failing send
        // ends in false.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            // The eventfd is not read here, so it stays readable and Serve's next poll still sees
            // it and returns.
            if (poll(p, 2, -1) > 0 && p[1].revents)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// sun_path holds 108 bytes; a deeper path is bound through a descriptor of
// its folder.
int BindListener(const std::filesystem::path &path, bool listenOnIt) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    int dirFd = -1;
    // A path too long for sun_path is rewritten through /proc/self/fd to a descriptor of its
    // folder plus the file name.
    if (p.size() >= sizeof addr.sun_path) {
        dirFd = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return -1;
        p = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.filename().string();
    }
    int fd = -1;
    // If even the rewritten path is too long, fd stays -1 and the call fails.
    if (p.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Removes a leftover socket file at the original path so bind does not fail on an existing
        // name.
        unlink(path.c_str());
        // With listenOnIt false the socket is bound but never listens, which is what
        // CreateStaleInterface needs.
        if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
                        (listenOnIt && listen(fd, 16) != 0))) {
            close(fd);
            fd = -1;
        }
    }
    // The folder descriptor is needed only until bind has resolved the path.
    if (dirFd >= 0)
        close(dirFd);
    return fd;
}

} // namespace

const char *ClassDirectory(InterfaceClass c) {
    return c == InterfaceClass::Loader ? "392BA432-B687-4BAB-A11C-033FF5BC445F"
                                       : "AB953D88-EC25-4768-AC24-B9D343D38698";
}

bool CreateStaleInterface(const std::filesystem::path &root, InterfaceClass c,
                          const std::string &name) {
    std::error_code ec;
    // Errors are ignored here; a missing folder surfaces as a bind failure.
    std::filesystem::create_directories(root / ClassDirectory(c), ec);
    int fd = BindListener(root / ClassDirectory(c) / name, false);
    if (fd < 0)
        return false;
    close(fd); // the socket file stays behind with nobody listening
    return true;
}

// names_ begins with the given name and AlsoListAs appends more; Publish binds one socket for each
// name under the same class.
SimUsbReader::SimUsbReader(std::filesystem::path root, InterfaceClass startClass,
                           HardwareVersion version, std::string name)
    : root_(std::move(root)), class_(startClass), version_(version), names_{std::move(name)} {}

SimUsbReader::~SimUsbReader() {
    Stop();
}

void SimUsbReader::AlsoListAs(const std::string &name) {
    names_.push_back(name);
}
// HandleRequest checks hangs before drops, and Answer checks a refusal only after the layout and
// buffer checks pass, so a refused code with the wrong layout still gets InvalidRequestStatus.
void SimUsbReader::Refuse(std::uint32_t code) {
    refused_.insert(code);
}
void SimUsbReader::Hang(std::uint32_t code) {
    hung_.insert(code);
}
void SimUsbReader::HangOnEverything() {
    hangAll_ = true;
}
void SimUsbReader::Drop(std::uint32_t code) {
    dropped_.insert(code);
}
// The answer is resized to out_cap + 1 and padded with zeros when shorter: an
// IOCTL_RKT_ALTDOWNLOAD, which answers nothing, sent with out_cap 0 comes back with one zero byte.
void SimUsbReader::Overflow(std::uint32_t code) {
    overflowed_.insert(code);
}

// If Publish fails part way, the listeners it already bound remain in listeners_, and the Stop
// call below closes and unlinks them.
bool SimUsbReader::Start() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0 || !Publish(class_)) {
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// A second call finds no joinable thread, empty lists and wakeFd_ at -1, so the destructor's Stop
// after an explicit one does nothing further.
void SimUsbReader::Stop() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        // Raising the eventfd counter makes it readable, which ends Serve's poll and also
        // interrupts a SendAll blocked on a client.
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    // Connections are closed only after the join, because the serving thread reads and changes
    // connections_.
    for (Connection &c : connections_)
        close(c.fd);
    connections_.clear();
    Unpublish();
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

bool SimUsbReader::Publish(InterfaceClass c) {
    std::error_code ec;
    std::filesystem::create_directories(root_ / ClassDirectory(c), ec);
    for (const std::string &name : names_) {
        std::filesystem::path path = root_ / ClassDirectory(c) / name;
        int fd = BindListener(path, true);
        if (fd < 0)
            return false;
        listeners_.push_back(fd);
        published_.push_back(path);
    }
    return true;
}

// Closes and unlinks the listeners so new opens fail; connections already accepted are untouched
// and keep working.
void SimUsbReader::Unpublish() {
    for (int fd : listeners_)
        close(fd);
    for (const auto &path : published_)
        unlink(path.c_str());
    listeners_.clear();
    published_.clear();
}

void SimUsbReader::Serve() {
    for (;;) {
        // The poll list is rebuilt each round because ReadFrom can replace the listeners and
        // connections can be added or removed.
        std::vector<pollfd> fds;
        // Slot 0 is the wake fd, then listeners, then connections, which is what the 1 + i and 1 +
        // listenerCount + i offsets below rely on.
        fds.push_back({wakeFd_, POLLIN, 0});
        for (int fd : listeners_)
            fds.push_back({fd, POLLIN, 0});
        for (const Connection &c : connections_)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake check comes first, so data arriving in the same round as Stop is not served.
        if (fds[0].revents)
            return;
        // The counts are captured because the loops below append connections and may replace
        // listeners, while fds still describes what was polled.
        std::size_t listenerCount = listeners_.size();
        std::size_t connectionCount = connections_.size();
        for (std::size_t i = 0; i < listenerCount; ++i) {
            if (!fds[1 + i].revents)
                continue;
            int fd = accept4(fds[1 + i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            // Numbers start at 1 because accepted_ is incremented before use; the lock is held
            // because ConnectionsAccepted reads accepted_ from other threads.
            connections_.push_back({fd, ++accepted_, {}, false});
        }
        // Handles opened just now were not polled; a mode switch may have
        // replaced the listeners but never touches connections.
        for (std::size_t i = 0; i < connectionCount; ++i)
            if (fds[1 + listenerCount + i].revents)
                ReadFrom(connections_[i]);
        // Handles closed during the round carry fd -1 and are removed only here, which keeps the
        // fds indices aligned while the loop runs.
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [](const Connection &c) { return c.fd < 0; });
    }
}

void SimUsbReader::ReadFrom(Connection &c) {
    std::uint8_t chunk[65536];
    // One recv per wake-up; data still queued keeps the socket readable, so the next poll returns
    // at once.
    ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Zero means the peer closed; any other failing recv also closes the handle.
    if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    // A hung handle is still read so that its close is noticed, but the data is discarded.
    if (c.hung)
        return; // a hung reader reads nothing more
    c.pending.insert(c.pending.end(), chunk, chunk + n);
    // Serves every complete request now buffered, stopping on a partial one, a closed handle or a
    // hang.
    while (c.fd >= 0 && !c.hung && HandleRequest(c)) {
    }
}

bool SimUsbReader::HandleRequest(Connection &c) {
    if (c.pending.size() < RequestHeaderBytes)
        return false;
    const std::uint8_t *h = c.pending.data();
    // Runs as soon as 16 bytes are present, before the body arrives: an in_len of 131073 closes
    // the handle at once.
    if (U32(h) != Magic || U32(h + 8) > MaxImageBytes) {
        Violation("request header unreadable, handle closed",
                  Bytes(c.pending.begin(), c.pending.begin() + RequestHeaderBytes));
        close(c.fd);
        c.fd = -1;
        return false;
    }
    std::size_t inLen = U32(h + 8);
    if (c.pending.size() < RequestHeaderBytes + inLen)
        return false;
    Request r;
    r.code = U32(h + 4);
    r.outCap = U32(h + 12);
    r.connection = c.number;
    r.input.assign(c.pending.begin() + RequestHeaderBytes,
                   c.pending.begin() + RequestHeaderBytes + inLen);
    // Only the consumed bytes are erased, so the start of a following request stays in pending.
    c.pending.erase(c.pending.begin(), c.pending.begin() + RequestHeaderBytes + inLen);

    // Recorded with answered false; WaitForRequests counts it, and the connection reads nothing
    // further.
    if (hangAll_ || hung_.count(r.code)) {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        changed_.notify_all();
        c.hung = true;
        return false;
    }
    if (dropped_.count(r.code)) {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        changed_.notify_all();
        close(c.fd);
        c.fd = -1;
        return false;
    }
    std::uint32_t status = 0;
    Bytes output = Answer(r, status);
    // A longer answer is cut to out_cap; without overflow scripting, an empty answer stays empty
    // whatever out_cap is.
    output.resize(overflowed_.count(r.code) ? std::size_t{r.outCap} + 1
                                            : std::min<std::size_t>(output.size(), r.outCap));
    // The request is recorded before the reply is sent, so a waiter may see it before the client
    // receives the answer.
    r.answered = true;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        changed_.notify_all();
    }
    Bytes reply;
    AppendU32(reply, status);
    AppendU32(reply, static_cast<std::uint32_t>(output.size()));
    reply.insert(reply.end(), output.begin(), output.end());
    // A failing send, or a Stop while blocked, closes the handle, and ReadFrom's loop stops at fd
    // -1.
    if (!SendAll(c.fd, reply, wakeFd_)) {
        close(c.fd);
        c.fd = -1;
        return false;
    }
    return true;
}

Bytes SimUsbReader::Answer(const Request &r, std::uint32_t &status) {
    // Fails, recording a violation and InvalidRequestStatus, when either an input or a nonzero
    // out_cap was sent.
    auto needsNoBuffers = [&](const char *name) {
        if (r.input.empty() && r.outCap == 0)
            return true;
        Violation(r, std::string(name) + " carries buffers");
        status = InvalidRequestStatus;
        return false;
    };
    switch (r.code) {
    case CodeTransfer:
        return AnswerTransfer(r, status);
    case CodeAltDownload:
        if (!needsNoBuffers("IOCTL_RKT_ALTDOWNLOAD"))
            return {};
        // Checks run in the order layout, refusal, then mode.
        if (refused_.count(r.code)) {
            status = RefusedStatus;
        } else if (class_ != InterfaceClass::Application) {
            status = WrongModeStatus;
        } else {
            // The reader restarts into its loader and shows up under the
            // loader class; handles already open stay usable.
            Unpublish();
            {
                std::lock_guard lock(mutex_);
                // class_ is written under the lock because CurrentClass reads it from other
                // threads; the serving thread is its only writer.
                class_ = InterfaceClass::Loader;
            }
            // On failure the sockets bound so far stay in listeners_ and are cleaned up by Stop.
            if (!Publish(class_))
                Violation("could not publish under the loader class", {});
        }
        return {};
    case CodeDownload: {
        const Bytes &img = r.input;
        std::size_t t = img.size();
        // For t = 4352: 4352 is at least 4096 + 256 and a multiple of 256, " FWVALID" must fill
        // bytes 4344 to 4351 and "_USB" must start at byte 500.
        if (r.outCap != 0 || t < ImageHeaderBytes + 256 || t % 256 != 0 || t > MaxImageBytes ||
            !EndsWith(img, t - 8, " FWVALID") ||
            !EndsWith(img, t - ImageHeaderBytes + 244, "_USB")) {
            Violation(r, "IOCTL_RKT_DOWNLOAD is not a padded payload followed by a USB image "
                         "header");
            status = InvalidRequestStatus;
        } else if (refused_.count(r.code)) {
            status = RefusedStatus;
        } else if (class_ != InterfaceClass::Loader) {
            status = WrongModeStatus;
        } else {
            std::lock_guard lock(mutex_);
            // Each accepted download replaces the image; a refused or wrong-mode one leaves the
            // previous image in place.
            image_ = img;
        }
        return {};
    }
    case CodeDetach:
        if (!needsNoBuffers("IOCTL_RKT_DETACH"))
            return {};
        if (refused_.count(r.code)) {
            status = RefusedStatus;
        } else if (class_ != InterfaceClass::Loader) {
            status = WrongModeStatus;
        } else {
            std::lock_guard lock(mutex_);
            detached_ = true;
        }
        return {};
    default: {
        char code[16];
        // Formats as eight hex digits, such as 0x00221C08.
        std::snprintf(code, sizeof code, "0x%08X", r.code);
        Violation(r, std::string("unknown control code ") + code);
        status = InvalidRequestStatus;
        return {};
    }
    }
}

Bytes SimUsbReader::AnswerTransfer(const Request &r, std::uint32_t &status) {
    enum { Command, Fetch, Loader, None } form = None;
    // Input and out_cap must both match exactly; the same bytes with another out_cap fall through
    // to None.
    if (r.input == FunctionalCommand && r.outCap == FunctionalCommandOutCap)
        form = Command;
    else if (r.input == FunctionalFetch && r.outCap == FunctionalFetchOutCap)
        form = Fetch;
    else if (r.input == LoaderVersionQuery && r.outCap == LoaderVersionQueryOutCap)
        form = Loader;
    if (form == None) {
        Violation(r, "IOCTL_RKT_TRANSFER matches no query");
        status = InvalidRequestStatus;
        return {};
    }
    if (refused_.count(r.code)) {
        status = RefusedStatus;
        return {};
    }
    bool loaderForm = form == Loader;
    // The loader form is accepted only under the loader class and the two functional forms only
    // under the application class.
    if (loaderForm != (class_ == InterfaceClass::Loader)) {
        Violation(r, loaderForm ? "loader query sent to the application"
                                : "functional query sent to the loader");
        status = WrongModeStatus;
        return {};
    }
    Bytes out;
    switch (form) {
    case Command:
        // The header comes back with the count of bytes moved to the reader
        // in reserved1; the caller has to clear it before fetching.
        out.assign(r.input.begin(), r.input.begin() + 26);
        // 19 is the dataLength of FunctionalCommand; the pushed zero makes the 27 bytes.
        out[10] = 19;
        out.push_back(0x00);
        break;
    case Fetch: {
        out.assign(r.input.begin(), r.input.begin() + 26);
        // RDR_to_PC_DataBlock: type 80, dwLength 10, slot, seq, status, error,
        // chain parameter; then the version and SW1 SW2 = 90 00.
        Bytes block = {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        // dwLength 10 covers the 8 version bytes and the two status bytes, so 20 bytes carry data
        // and 1018 zeros pad the block to 1038.
        block.insert(block.end(), version_.begin(), version_.end());
        block.push_back(0x90);
        block.push_back(0x00);
        block.resize(1038, 0x00);
        out.insert(out.end(), block.begin(), block.end());
        break;
    }
    case Loader:
        out.assign(r.input.begin(), r.input.begin() + 26);
        // No status bytes follow: 26 + 8 = 34 bytes.
        out.insert(out.end(), version_.begin(), version_.end());
        break;
    case None:
        break;
    }
    return out;
}

void SimUsbReader::Violation(const Request &r, const std::string &what) {
    char head[80];
    // Gives text such as " [code 0x00221C00, in_len 27, out_cap 0]: " before the hex dump.
    std::snprintf(head, sizeof head, " [code 0x%08X, in_len %zu, out_cap %u]: ", r.code,
                  r.input.size(), r.outCap);
    std::lock_guard lock(mutex_);
    violations_.push_back(what + head + (r.input.empty() ? "no input" : HexDump(r.input)));
}

void SimUsbReader::Violation(const std::string &what, const Bytes &bytes) {
    std::lock_guard lock(mutex_);
    // For failures with no parsed request, such as a bad header or a failed republish; empty bytes
    // leave the text unadorned.
    violations_.push_back(bytes.empty() ? what : what + ": " + HexDump(bytes));
}

// Each accessor returns a copy made under the lock, so callers never touch state the serving
// thread writes.
std::vector<Request> SimUsbReader::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::uint32_t> SimUsbReader::Codes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> codes;
    for (const Request &r : requests_)
        codes.push_back(r.code);
    return codes;
}

std::vector<std::string> SimUsbReader::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::vector<std::uint8_t> SimUsbReader::Image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

InterfaceClass SimUsbReader::CurrentClass() const {
    std::lock_guard lock(mutex_);
    return class_;
}

bool SimUsbReader::Detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
}

int SimUsbReader::ConnectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool SimUsbReader::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so a count already reached, or zero, returns true
    // at once.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

} // namespace usbsim
