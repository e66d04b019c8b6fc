#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A Varnex reader behind its USB driver, as rkt sees it: device interfaces
// published as Unix stream sockets at <root>/<CLASS-GUID>/<name>, each
// connection an open handle that carries control calls one after another:
//
//   request  u32 magic 0x56524452, u32 code, u32 in_len, u32 out_cap, input
//   reply    u32 status, u32 out_len, output            (little-endian)
//
// The reader starts under the application class (functional mode) or the
// loader class. IOCTL_RKT_ALTDOWNLOAD moves it to the loader class: its
// listing moves, and every handle already open keeps working. Every request
// is recorded and checked byte for byte against the layout the reader
// expects in its current mode; a request that does not match is answered
// with InvalidRequestStatus and noted in Violations().

namespace usbsim {

enum class InterfaceClass { Loader, Application };

const char *ClassDirectory(InterfaceClass c);

constexpr std::uint32_t CodeTransfer = 0x00221C00;
constexpr std::uint32_t CodeDownload = 0x00221C04;
constexpr std::uint32_t CodeDetach = 0x00221C0C;
constexpr std::uint32_t CodeAltDownload = 0x00221C1C;

constexpr std::uint32_t RefusedStatus = 0xC0000010;        // what a refused code answers
constexpr std::uint32_t InvalidRequestStatus = 0xC000000D; // a request of the wrong layout
constexpr std::uint32_t WrongModeStatus = 0xC00000A3;      // right layout, wrong reader mode

struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outCap = 0;
    int connection = 0; // which open handle carried it, numbered from 1 by accept order
    bool answered = false;
};

using HardwareVersion = std::array<std::uint8_t, 8>;

class SimUsbReader {
  public:
    SimUsbReader(std::filesystem::path root, InterfaceClass startClass, HardwareVersion version,
                 std::string name = "VarnexUSB");
    ~SimUsbReader();
    SimUsbReader(const SimUsbReader &) = delete;
    SimUsbReader &operator=(const SimUsbReader &) = delete;

    // Scripting, before Start.
    void AlsoListAs(const std::string &name); // the same reader under a second name
    void Refuse(std::uint32_t code);          // answered with RefusedStatus
    void Hang(std::uint32_t code);            // read, never answered
    void HangOnEverything();
    void Drop(std::uint32_t code);     // read, then the handle is closed unanswered
    void Overflow(std::uint32_t code); // answered with one byte more than out_cap

    // Publishes the interfaces; once it returns they can be opened.
    bool Start();
    void Stop();

    std::vector<Request> Requests() const;
    std::vector<std::uint32_t> Codes() const;
    std::vector<std::string> Violations() const;
    std::vector<std::uint8_t> Image() const; // input of the last accepted IOCTL_RKT_DOWNLOAD
    InterfaceClass CurrentClass() const;
    bool Detached() const;
    int ConnectionsAccepted() const;

    // Blocks until `count` requests have arrived (answered or not), or the
    // limit passes; returns whether they did.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Connection {
        int fd = -1;
        int number = 0;
        std::vector<std::uint8_t> pending;
        bool hung = false; // a request went unanswered: nothing more is read
    };

    bool Publish(InterfaceClass c);
    void Unpublish();
    void Serve();
    void ReadFrom(Connection &c);
    bool HandleRequest(Connection &c); // false when no complete request is buffered
    std::vector<std::uint8_t> Answer(const Request &r, std::uint32_t &status);
    std::vector<std::uint8_t> AnswerTransfer(const Request &r, std::uint32_t &status);
    void Violation(const Request &r, const std::string &what);
    void Violation(const std::string &what, const std::vector<std::uint8_t> &bytes);

    std::filesystem::path root_;
    InterfaceClass class_;
    HardwareVersion version_;
    std::vector<std::string> names_;
    std::set<std::uint32_t> refused_;
    std::set<std::uint32_t> hung_;
    std::set<std::uint32_t> dropped_;
    std::set<std::uint32_t> overflowed_;
    bool hangAll_ = false;

    std::vector<int> listeners_;
    std::vector<std::filesystem::path> published_;
    std::vector<Connection> connections_;
    int wakeFd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<std::string> violations_;
    std::vector<std::uint8_t> image_;
    bool detached_ = false;
    int accepted_ = 0;
};

// A socket file nobody listens on: an interface the open fails for.
bool CreateStaleInterface(const std::filesystem::path &root, InterfaceClass c,
                          const std::string &name);

} // namespace usbsim
