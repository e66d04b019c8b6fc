/*
 * Exercises SimUsbReader, a simulated reader that listens on Unix stream sockets named under a
 * class directory of a temporary root. A request is four little-endian words followed by the
 * input: a magic word, a code, the input length and the output room. A reply is a status word, an
 * output length and the output. Handle speaks this framing directly, so each test can compare
 * replies byte for byte. The tests also inspect the simulator's own record: its list of violations
 * for bad requests, the class it currently serves, the image it received, and its scripted
 * refusals and hangs. The last test runs the standalone program and checks its output and exit
 * status.
 */
#include "sim/usb/SimUsbReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace usbsim;
using testsupport::Hex;

namespace {

using namespace std::chrono_literals;

// Every simulator in these tests is built with this version. The queries expect its eight bytes
// back in their replies.
const HardwareVersion kVersion = {'V', 'X', '-', '0', '0', '4', '2', '!'};

// Little-endian: byte i holds bits 8i to 8i+7, so 0x1B becomes 1B 00 00 00, as in the reply
// headers below.
std::string Le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// outCap is the output room the client offers. The simulator checks it against the request, so a
// loader query with room 33 instead of 34 is rejected.
std::string RequestBytes(std::uint32_t code, const std::string &in, std::uint32_t outCap) {
    return Le32(0x56524452) + Le32(code) + Le32(static_cast<std::uint32_t>(in.size())) +
           Le32(outCap) + in;
}

// Reads two hex digits at a time and skips blanks. Unlike the helper in the other test, nothing
// checks the parse, so each table must contain whole digit pairs only.
std::string FromHex(const char *hex) {
    std::string out;
    for (const char *p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

const char kFunctionalCommand[] = "01 00 01000000 13000000 00000000 00000000 0000000000000000"
                                  "6F 09000000 00 00 00 0000 FF 00 00 00 03 01 00 00 00";
const char kFunctionalFetch[] = "01 00 02000000 0E040000 00000000 00000000 0000000000000000 00";
const char kLoaderQuery[] = "00 03 02000000 08000000 00000000 00000000 0001000000 00FFFF 00";

// A bare client of the driver protocol, independent of rkt's.
class Handle {
  public:
    // A failed socket or connect call is recorded in opened_ rather than reported. strncpy keeps
    // one byte of sun_path for the terminator, so a longer path is cut short.
    explicit Handle(const std::filesystem::path &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        opened_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Handle() { close(fd_); }
    bool Opened() const { return opened_; }

    // MSG_NOSIGNAL makes a peer that has closed the socket produce an error here instead of a
    // SIGPIPE that would end the whole test binary. ASSERT_EQ returns only from Send.
    void Send(const std::string &bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Status and output, or "" when the handle closes or nothing comes.
    std::string Reply() {
        // The first eight bytes are the status and the output length. If fewer arrive, the partial
        // bytes are returned, which is empty when the simulator closed the connection.
        std::string head = Read(8);
        if (head.size() < 8)
            return head;
        std::uint32_t outLen = 0;
        // The length is copied in host byte order, which matches the little-endian framing that
        // Le32 writes on a little-endian host.
        std::memcpy(&outLen, head.data() + 4, 4);
        return head + Read(outLen);
    }
    // A zero timeout makes this a non-blocking check for a pending reply.
    bool HasInput() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

  private:
    // Each wait lasts at most 5 seconds. A timeout, end of stream or error returns what arrived so
    // far. recv asks only for the bytes still missing, so it never takes bytes belonging to a
    // later reply.
    std::string Read(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                break;
            char buf[2048];
            ssize_t got = recv(fd_, buf, std::min(n - out.size(), sizeof buf), 0);
            if (got <= 0)
                break;
            out.append(buf, got);
        }
        return out;
    }
    int fd_ = -1;
    bool opened_ = false;
};

// This is the hex of a status word as it appears in the first four bytes of a reply.
std::string Status(std::uint32_t status) {
    return Hex(Le32(status));
}

class UsbSim : public ::testing::Test {
  protected:
    // The path where the simulator lists an interface of class c. Tests that name no interface use
    // the default name.
    std::filesystem::path Interface(InterfaceClass c, const std::string &name = "VarnexUSB") {
        return dir.Path() / ClassDirectory(c) / name;
    }
    // Builds a t-byte image of 0xFF with " FWVALID" in its last 8 bytes and the tag at t - 4096 +
    // 244; t must be at least 4096. For example, Image(5376) puts the tag at byte 1524, and 5376
    // is 21 × 256, while 5377 is not a multiple of 256.
    std::string Image(std::size_t t, const char *tag = "_USB") {
        std::string image(t, '\xFF');
        std::memcpy(image.data() + t - 8, " FWVALID", 8);
        std::memcpy(image.data() + t - 4096 + 244, tag, 4);
        return image;
    }
    // Each test gets its own root, so class directories and listings never carry over between
    // tests.
    testsupport::TempDir dir{"usbsim"};
};

} // namespace

// The first call sends the command and gets back 0x1B (27) bytes, exactly the room offered. The
// second fetches 1064 bytes, which is 0x428 in the header. Their comparison starts 26 bytes into
// the output.
TEST_F(UsbSim, AnswersTheFunctionalVersionQueryInTwoCalls) {
    SimUsbReader sim(dir.Path(), InterfaceClass::Application, kVersion);
    ASSERT_TRUE(sim.Start());
    Handle h(Interface(InterfaceClass::Application));
    ASSERT_TRUE(h.Opened());

    h.Send(RequestBytes(CodeTransfer, FromHex(kFunctionalCommand), 27));
    EXPECT_EQ(Hex(h.Reply()), "00 00 00 00 1B 00 00 00 "
                              "01 00 01 00 00 00 13 00 00 00 13 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 00 00 00 00");
    h.Send(RequestBytes(CodeTransfer, FromHex(kFunctionalFetch), 1064));
    std::string reply = h.Reply();
    ASSERT_EQ(reply.size(), 8u + 1064u);
    EXPECT_EQ(Hex(reply.substr(0, 8)), "00 00 00 00 28 04 00 00");
    EXPECT_EQ(Hex(reply.substr(8 + 26, 22)),
              "80 0A 00 00 00 00 00 00 00 00 56 58 2D 30 30 34 32 21 90 00 00 00");
    // gtest evaluates the streamed message only on failure, when the list is not empty, so [0] is
    // safe.
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
}

// Each row starts a new simulator and connection under the same root and checks two things: the
// status word, and whether exactly one violation was recorded. A well-formed request sent to the
// other mode gets WrongModeStatus without a violation. A transfer meant for the other mode counts
// as one.
TEST_F(UsbSim, ChecksEveryRequestByteForByte) {
    struct Case {
        const char *what;
        InterfaceClass cls;
        std::string request;
        std::uint32_t status;
        bool violation;
    };
    // Changes one byte of the functional command's input to 1; the table names this case slot 1.
    std::string badSlot = FromHex(kFunctionalCommand);
    badSlot[26 + 5] = 0x01;
    // kLoaderQuery is 27 bytes, so keeping 26 drops only its final byte.
    std::string shortLoader = FromHex(kLoaderQuery).substr(0, 26);
    const auto A = InterfaceClass::Application;
    const auto L = InterfaceClass::Loader;
    const Case cases[] = {
        {"loader query", L, RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34), 0, false},
        {"loader query, wrong room", L, RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 33),
         InvalidRequestStatus, true},
        {"loader query without its data byte", L, RequestBytes(CodeTransfer, shortLoader, 34),
         InvalidRequestStatus, true},
        {"CCID slot 1", A, RequestBytes(CodeTransfer, badSlot, 27), InvalidRequestStatus, true},
        {"loader query to the application", A,
         RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34), WrongModeStatus, true},
        {"functional query to the loader", L,
         RequestBytes(CodeTransfer, FromHex(kFunctionalCommand), 27), WrongModeStatus, true},
        {"detach with a buffer", L, RequestBytes(CodeDetach, "x", 0), InvalidRequestStatus, true},
        {"alt download with room for output", A, RequestBytes(CodeAltDownload, "", 4),
         InvalidRequestStatus, true},
        {"download of a serial image", L, RequestBytes(CodeDownload, Image(5376, "_SER"), 0),
         InvalidRequestStatus, true},
        {"download not a multiple of 256", L, RequestBytes(CodeDownload, Image(5377), 0),
         InvalidRequestStatus, true},
        {"download to the application", A, RequestBytes(CodeDownload, Image(5376), 0),
         WrongModeStatus, false},
        {"detach of the application", A, RequestBytes(CodeDetach, "", 0), WrongModeStatus, false},
        {"alt download of the loader", L, RequestBytes(CodeAltDownload, "", 0), WrongModeStatus,
         false},
        {"unknown code", L, RequestBytes(0x00221C08, "", 0), InvalidRequestStatus, true},
    };
    // sim is destroyed at the end of each iteration. The next row can therefore list the same
    // interface name again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimUsbReader sim(dir.Path(), c.cls, kVersion);
        ASSERT_TRUE(sim.Start());
        Handle h(Interface(c.cls));
        h.Send(c.request);
        EXPECT_EQ(Hex(h.Reply().substr(0, 4)), Status(c.status));
        EXPECT_EQ(sim.Violations().size(), c.violation ? 1u : 0u);
        // The guard keeps [0] safe when the count check above has already failed.
        if (c.violation && !sim.Violations().empty()) {
            EXPECT_NE(sim.Violations()[0].find(':'), std::string::npos) << "names the bytes";
        }
    }
}

// The magic word is replaced by "XDRV". The simulator must close the connection without a reply,
// and its violation must quote those four bytes in hex.
TEST_F(UsbSim, UnreadableHeaderClosesTheHandle) {
    SimUsbReader sim(dir.Path(), InterfaceClass::Loader, kVersion);
    ASSERT_TRUE(sim.Start());
    Handle h(Interface(InterfaceClass::Loader));
    h.Send("XDRV" + Le32(CodeDetach) + Le32(0) + Le32(0));
    EXPECT_EQ(h.Reply(), "");
    ASSERT_EQ(sim.Violations().size(), 1u);
    EXPECT_NE(sim.Violations()[0].find("58 44 52 56"), std::string::npos) << sim.Violations()[0];
}

// Alt download switches the simulator from application to loader. The application listing
// disappears and a loader listing accepts new connections, while h, opened before the switch,
// keeps working for the download and the detach that follow.
TEST_F(UsbSim, AltDownloadMovesTheListingAndKeepsTheHandle) {
    SimUsbReader sim(dir.Path(), InterfaceClass::Application, kVersion);
    ASSERT_TRUE(sim.Start());
    Handle h(Interface(InterfaceClass::Application));
    h.Send(RequestBytes(CodeAltDownload, "", 0));
    EXPECT_EQ(Hex(h.Reply()), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(sim.CurrentClass(), InterfaceClass::Loader);
    EXPECT_FALSE(std::filesystem::exists(Interface(InterfaceClass::Application)));
    EXPECT_TRUE(Handle(Interface(InterfaceClass::Loader)).Opened());

    const std::string image = Image(8192);
    h.Send(RequestBytes(CodeDownload, image, 0));
    EXPECT_EQ(Hex(h.Reply()), "00 00 00 00 00 00 00 00");
    h.Send(RequestBytes(CodeDetach, "", 0));
    EXPECT_EQ(Hex(h.Reply()), "00 00 00 00 00 00 00 00");
    // Image returns exactly the bytes of the accepted download.
    const std::vector<std::uint8_t> received = sim.Image();
    EXPECT_EQ(std::string(received.begin(), received.end()), image);
    EXPECT_TRUE(sim.Detached());
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
}

// Refuse and Hang are set up before Start. A refused code gets RefusedStatus with empty output. A
// hung code is recorded as a request but never answered, so the download never completes and Image
// stays empty.
TEST_F(UsbSim, RefusesOrHangsOnScriptedCodes) {
    SimUsbReader sim(dir.Path(), InterfaceClass::Loader, kVersion);
    sim.Refuse(CodeTransfer);
    sim.Hang(CodeDownload);
    ASSERT_TRUE(sim.Start());
    Handle h(Interface(InterfaceClass::Loader));
    h.Send(RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34));
    EXPECT_EQ(Hex(h.Reply()), Status(RefusedStatus) + " 00 00 00 00");
    h.Send(RequestBytes(CodeDownload, Image(5376), 0));
    // The hung download is the second request. WaitForRequests blocks until the simulator has
    // recorded it, so the checks below do not race against it.
    ASSERT_TRUE(sim.WaitForRequests(2, 5s));
    EXPECT_FALSE(h.HasInput()) << "a hung code is never answered";
    EXPECT_FALSE(sim.Requests()[1].answered);
    EXPECT_TRUE(sim.Image().empty());
}

// The inner scope destroys sim before the final check, which shows that stopping removes every
// listing under the class directory.
TEST_F(UsbSim, ListedTwiceUnderOneClassAndGoneAfterStop) {
    {
        SimUsbReader sim(dir.Path(), InterfaceClass::Loader, kVersion, "first");
        sim.AlsoListAs("second");
        ASSERT_TRUE(sim.Start());
        Handle a(Interface(InterfaceClass::Loader, "first"));
        Handle b(Interface(InterfaceClass::Loader, "second"));
        EXPECT_TRUE(a.Opened());
        EXPECT_TRUE(b.Opened());
        a.Send(RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34));
        b.Send(RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34));
        // Both connections are served by the one simulator, and ConnectionsAccepted counts both.
        EXPECT_EQ(Hex(a.Reply().substr(34)), "56 58 2D 30 30 34 32 21");
        EXPECT_EQ(Hex(b.Reply().substr(34)), "56 58 2D 30 30 34 32 21");
        EXPECT_EQ(sim.ConnectionsAccepted(), 2);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / ClassDirectory(InterfaceClass::Loader)));
}

// The stale interface is a socket file with nothing listening on it, so connect fails.
TEST_F(UsbSim, StaleInterfaceCannotBeOpened) {
    ASSERT_TRUE(CreateStaleInterface(dir.Path(), InterfaceClass::Loader, "stale"));
    EXPECT_TRUE(std::filesystem::is_socket(Interface(InterfaceClass::Loader, "stale")));
    EXPECT_FALSE(Handle(Interface(InterfaceClass::Loader, "stale")).Opened());
}

// The standalone reader announces itself on stdout, serves until SIGTERM and
// reports broken requests through its exit status.
TEST_F(UsbSim, StandaloneReaderServesUntilTerminated) {
    const char *build = std::getenv("KIT_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string program = std::string(build) + "/sim/usb/usb_reader_sim";
    const std::string root = dir.Path().string();
    testsupport::ChildProcess reader(
        {.argv = {program, "--root", root, "--loader", "--name", "x", "--refuse", "0x00221C0C",
                  "--version", "5658000000000001"},
         .limit = std::chrono::seconds(10)});
    ASSERT_TRUE(reader.Started()) << reader.Err();
    // Waiting for "ready" before connecting guarantees the listing exists. The next check also
    // requires that nothing else was printed.
    ASSERT_TRUE(reader.ReadUntil("ready\n")) << reader.Out();
    EXPECT_EQ(reader.Out(), "ready\n");
    {
        Handle h(Interface(InterfaceClass::Loader, "x"));
        h.Send(RequestBytes(CodeTransfer, FromHex(kLoaderQuery), 34));
        // The reply tail is the --version argument's bytes in the order given.
        EXPECT_EQ(Hex(h.Reply().substr(34)), "56 58 00 00 00 00 00 01");
        h.Send(RequestBytes(CodeDetach, "", 0));
        EXPECT_EQ(Hex(h.Reply()), Status(RefusedStatus) + " 00 00 00 00");
        h.Send(RequestBytes(CodeDetach, "?", 0));
        // The detach carrying a buffer is judged invalid rather than refused. It is the one broken
        // request in this run.
        EXPECT_EQ(Hex(h.Reply().substr(0, 4)), Status(InvalidRequestStatus));
    }
    reader.Signal(SIGTERM);
    const testsupport::ChildResult run = reader.Finish();
    // After SIGTERM, exit status 2 and the "carries buffers" message on stderr report that broken
    // request. The listing must also be gone.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("carries buffers"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(Interface(InterfaceClass::Loader, "x")));
}
