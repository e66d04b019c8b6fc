/*
 * Tests the pcscd liveness probe by pointing pcsc-lite's client socket name at sockets the test
 * controls. These are a socket that accepts and stays silent, one-shot servers that reply or
 * close, and a path with nothing behind it. The probe sends a version request and classifies the
 * outcome. On a silent daemon EstablishPcscContext must refuse with SCARD_E_NO_SERVICE without
 * reaching libpcsclite; otherwise it hands over to libpcsclite.
 */
#include "readers/PcscdProbe.h"

#include "tests/support/SilentSocket.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using testsupport::Hex;
using testsupport::SilentSocket;
using testsupport::TempDir;

// Points the probe at one socket for one test.
class SocketName {
  public:
    // PCSCLITE_CSOCK_NAME is the variable pcsc-lite reads for its daemon socket path. The
    // destructor removes it so later tests see the default path again.
    explicit SocketName(const std::filesystem::path &path) {
        ::setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
    }
    ~SocketName() { ::unsetenv("PCSCLITE_CSOCK_NAME"); }
};

std::string Text(const std::array<std::uint8_t, 20> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A pcscd stand-in for one connection: takes the request, then gives `reply`
// (nothing when empty) and closes.
class OneReply {
  public:
    OneReply(const std::filesystem::path &path, std::string reply) : reply_(std::move(reply)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // Accepts one client and reads until the 20-byte request has arrived or the peer closes,
        // so the reply is written only after the full request.
        server_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            char buffer[64];
            for (ssize_t n; request_.size() < 20 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                request_.append(buffer, static_cast<std::size_t>(n));
            if (!reply_.empty()) {
                EXPECT_EQ(::write(fd, reply_.data(), reply_.size()),
                          static_cast<ssize_t>(reply_.size()));
            }
            ::close(fd);
        });
    }
    // Request must have joined the thread before destruction, since destroying a joinable
    // std::thread terminates the program.
    ~OneReply() { ::close(listener_); }
    std::string Request() {
        // Joining blocks until the single connection has been served, so request_ is no longer
        // being written when it is returned.
        server_.join();
        return request_;
    }

  private:
    int listener_ = -1;
    std::string reply_;
    std::string request_;
    std::thread server_;
};

TEST(PcscdProbe, RequestIsPcscdsVersionHandshake) {
    // Host byte order; the kit's machines are little-endian.
    EXPECT_EQ(Hex(Text(pcscdwire::VersionRequest())),
              Hex(std::string("\x0c\0\0\0\x11\0\0\0\x04\0\0\0\x04\0\0\0\0\0\0\0", 20)));
}

// Found as a hang of tavisto --check: a pcscd that accepts and never answers.
TEST(PcscdProbe, ASocketThatAcceptsAndNeverAnswersIsSilent) {
    TempDir dir("pcscd-probe");
    SilentSocket silent(dir / "pcscd.comm");
    const SocketName name(silent.Path());
    // The probe must give up after the 300 ms it is given here instead of waiting on the accepted
    // connection.
    EXPECT_EQ(ProbePcscd(std::chrono::milliseconds(300)), PcscdAnswer::Silent);
    EXPECT_EQ(silent.Accepted(), 1);

    // Both start at values the call must overwrite: context is expected back as 0 and answer as
    // Silent.
    SCARDCONTEXT context = 1;
    PcscdAnswer answer = PcscdAnswer::Answers;
    EXPECT_EQ(EstablishPcscContext(&context, &answer), SCARD_E_NO_SERVICE);
    EXPECT_EQ(answer, PcscdAnswer::Silent);
    EXPECT_EQ(context, 0u);
    // EstablishPcscContext probed once more, making the second accept; a connect from libpcsclite
    // would have made a third.
    EXPECT_EQ(silent.Accepted(), 2) << "libpcsclite was never asked";
}

TEST(PcscdProbe, AReplyOrAClosedConnectionIsAnAnswer) {
    // Both replies are 12 bytes, and the third server closes without writing. The probe must count
    // each of these as an answer whatever the bytes say.
    const struct {
        const char *what;
        std::string reply;
    } cases[] = {
        {"version reply", std::string("\x04\0\0\0\x04\0\0\0\0\0\0\0", 12)},
        {"mismatch reply", std::string("\x04\0\0\0\x05\0\0\0\x1e\0\x10\x80", 12)},
        {"closed at once", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("pcscd-probe");
        OneReply pcscd(dir / "pcscd.comm", c.reply);
        const SocketName name(dir / "pcscd.comm");
        EXPECT_EQ(ProbePcscd(), PcscdAnswer::Answers);
        EXPECT_EQ(Hex(pcscd.Request()), Hex(Text(pcscdwire::VersionRequest())));
    }
}

TEST(PcscdProbe, NothingAtTheSocketIsLeftToLibpcsclite) {
    TempDir dir("pcscd-probe");
    const SocketName name(dir / "absent.comm");
    // With no socket file at the path the probe reports NotListening, and EstablishPcscContext
    // leaves the outcome to libpcsclite.
    EXPECT_EQ(ProbePcscd(), PcscdAnswer::NotListening);
    SCARDCONTEXT context = 0;
    EXPECT_EQ(EstablishPcscContext(&context), SCARD_E_NO_SERVICE) << "libpcsclite's own answer";
}

} // namespace
