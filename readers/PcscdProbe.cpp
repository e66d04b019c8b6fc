/*
 * Checks, within a deadline, that pcscd answers before any SCard call is made. ProbePcscd connects
 * a non-blocking Unix socket at the path libpcsclite would use, sends the handshake built by
 * VersionRequest and waits for the 12-byte reply. Each outcome maps to a PcscdAnswer.
 * EstablishPcscContext runs that probe and calls SCardEstablishContext unless pcscd stayed silent.
 */
#include "readers/PcscdProbe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDefaultSocket[] = "/run/pcscd/pcscd.comm";

template <class T> void Put(std::uint8_t *at, T value) {
    // memcpy writes each value in host byte order and places no alignment requirement on the
    // target bytes.
    std::memcpy(at, &value, sizeof value);
}

int MillisecondsLeft(Clock::time_point deadline) {
    // Rounded up, so the wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline that has already passed gives 0, which makes poll return at once.
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected socket, or -1 with `answer` saying why not.
int Connect(const std::string &path, PcscdAnswer &answer) {
    answer = PcscdAnswer::NotListening;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminator, so a path as long as the array, or longer, is
    // refused as NotListening.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket is non-blocking, so connect fails with EAGAIN instead of waiting on a full listen
    // queue.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    // A listener whose queue is full takes nobody, and libpcsclite would wait.
    if (errno == EAGAIN)
        answer = PcscdAnswer::Silent;
    ::close(fd);
    return -1;
}

bool SendRequest(int fd) {
    const auto request = pcscdwire::VersionRequest();
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// Reads until the reply is whole, the connection ends or the deadline passes.
PcscdAnswer AwaitReply(int fd, Clock::time_point deadline) {
    std::uint8_t reply[pcscdwire::kVersionReplySize];
    std::size_t got = 0;
    // The reply may arrive in pieces; got grows until all 12 bytes are in.
    while (got < sizeof reply) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
        // After a signal, the wait restarts with whatever time is left before the same deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        // A result of zero means the deadline passed with nothing to read; any other poll error is
        // also treated as Silent.
        if (ready <= 0)
            return PcscdAnswer::Silent;
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        // EAGAIN can follow a wakeup that had nothing to read, and the loop then simply polls
        // again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Closed or refused: libpcsclite meets the same end and reports it.
        if (n <= 0)
            return PcscdAnswer::Answers;
        got += static_cast<std::size_t>(n);
    }
    return PcscdAnswer::Answers;
}

} // namespace

std::array<std::uint8_t, 20> pcscdwire::VersionRequest() {
    std::array<std::uint8_t, 20> request{};
    // Five four-byte fields are written at offsets 0, 4, 8, 12 and 16, in the order the header
    // lays out.
    Put(&request[0], static_cast<std::uint32_t>(kVersionReplySize));
    Put(&request[4], kVersionCommand);
    Put(&request[8], kProtocolMajor);
    Put(&request[12], kProtocolMinor);
    Put(&request[16], std::uint32_t{0});
    return request;
}

std::string PcscdSocketPath() {
    const char *named = std::getenv("PCSCLITE_CSOCK_NAME");
    // The variable is read on every call, so a change to it takes effect at the next probe.
    return named ? named : kDefaultSocket;
}

PcscdAnswer ProbePcscd(std::chrono::milliseconds limit) {
    // The deadline is fixed before connecting, so the limit covers the whole probe.
    const Clock::time_point deadline = Clock::now() + limit;
    PcscdAnswer answer = PcscdAnswer::NotListening;
    const int fd = Connect(PcscdSocketPath(), answer);
    if (fd < 0)
        return answer;
    // A failed send counts as Answers, the same verdict as a connection that pcscd closed.
    answer = SendRequest(fd) ? AwaitReply(fd, deadline) : PcscdAnswer::Answers;
    ::close(fd);
    return answer;
}

LONG EstablishPcscContext(SCARDCONTEXT *context, PcscdAnswer *answer) {
    const PcscdAnswer found = ProbePcscd();
    if (answer)
        *answer = found;
    // Only Silent blocks the call. NotListening still reaches SCardEstablishContext, which returns
    // its own error code.
    if (found == PcscdAnswer::Silent) {
        *context = 0;
        return SCARD_E_NO_SERVICE;
    }
    return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
}
