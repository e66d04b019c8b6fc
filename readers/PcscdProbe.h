#pragma once

#include <winscard.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

// Whether pcscd answers, asked before libpcsclite is. libpcsclite waits for
// pcscd's replies without a limit, and does so holding the lock every SCard
// call of the process takes: a pcscd that takes connections and never
// answers would hang the caller, and a thread left waiting there would hang
// every later call. So no SCard call is made until pcscd has answered its
// own version handshake, on a connection of the probe's own, within a limit:
//
//   request  size u32 = 12 | command u32 = 11h (CMD_VERSION)
//            | major i32 = 4 | minor i32 = 4 | rv u32 = 0
//   reply    major i32 | minor i32 | rv u32
//
// In host byte order (client and pcscd share the machine). pcscd answers
// every client version, with its own version and SCARD_E_SERVICE_STOPPED in
// rv when they differ, so any whole reply counts as an answer; 4:4 is the
// protocol of the pcsc-lite the kit is built against (1.9.9 on Debian 12),
// which pcscd then accepts without logging a mismatch.

namespace pcscdwire {

constexpr std::uint32_t kVersionCommand = 0x11;
constexpr std::int32_t kProtocolMajor = 4;
constexpr std::int32_t kProtocolMinor = 4;
constexpr std::size_t kVersionReplySize = 12;

std::array<std::uint8_t, 20> VersionRequest();

} // namespace pcscdwire

enum class PcscdAnswer {
    Answers,      // a whole reply, or pcscd closed the connection
    NotListening, // nothing at the socket: libpcsclite fails at once and says why
    Silent,       // connected, and no reply within the limit
};

// pcscd's socket as libpcsclite finds it: PCSCLITE_CSOCK_NAME when set, else
// /run/pcscd/pcscd.comm.
std::string PcscdSocketPath();

// Long enough for a pcscd that socket activation is starting.
constexpr std::chrono::milliseconds kPcscdAnswerLimit{5000};

PcscdAnswer ProbePcscd(std::chrono::milliseconds limit = kPcscdAnswerLimit);

// SCardEstablishContext once pcscd has answered the probe. When it stays
// silent, SCARD_E_NO_SERVICE and no SCard call; answer (when given) says
// which it was.
LONG EstablishPcscContext(SCARDCONTEXT *context, PcscdAnswer *answer = nullptr);
