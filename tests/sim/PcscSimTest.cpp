/*
 * Runs whole PC/SC round trips through a PcscStation, which serves simulated readers built from
 * ReaderScripts through pcscd, and talks to them with the real winscard API through the Client
 * wrapper. Each test connects in shared or direct mode and sends APDUs with SCardTransmit or
 * escape commands with SCardControl. It checks both what the client gets back and what the station
 * recorded as reaching the reader (ReceivedCalls, ReceivedApdus, Page). Station calls such as
 * SetCardPresent, SetGone, AddFault, SetUid and StopPcscd change the simulated hardware between
 * connections, to show how pcscd and the client see each change.
 */
#include "sim/pcsc/ReaderModel.h"
#include "tests/support/PcscStation.h"
#include "tests/support/TempDir.h"

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using pcscsim::Bytes;
using pcscsim::Fault;
using pcscsim::Received;
using testsupport::PcscStation;

namespace {

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

Bytes BytesOf(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// Commands reused by the tests: the two identity pseudo-APDUs, GET UID, a 16-byte read from page
// 9, and the two escape command strings, each ending in the 0x01 the escape reader requires.
const Bytes kPsnQuery = {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00};
const Bytes kVersionQuery = {0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x08, 0x00};
const Bytes kGetUid = {0xFF, 0xCA, 0x00, 0x00, 0x00};
const Bytes kReadPage9 = {0xFF, 0xB0, 0x00, 0x09, 0x00};
const Bytes kEscapePsn = {'0', 'a', 's', 'n', 0x01};
const Bytes kEscapeVersion = {'0', 'a', 'v', 0x01};

Bytes WritePage9(const Bytes &data) {
    // Room made first: GCC 12 at -O2 otherwise sees the insert read past the
    // five header bytes (-Warray-bounds).
    Bytes apdu;
    apdu.reserve(5 + data.size());
    // Page 9 UPDATE BINARY header with Lc written as 04; every caller passes four data bytes.
    apdu = {0xFF, 0xD6, 0x00, 0x09, 0x04};
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
}

// A PC/SC context and at most one card connection, released on every path.
class Client {
  public:
    // The context result is kept rather than asserted, so a test can check SCARD_E_NO_SERVICE when
    // pcscd is down; the destructor releases the context only when establishing it worked.
    Client() { rv_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_); }
    ~Client() {
        // Disconnect comes before the context is released and resets the card, which
        // RecordKeepsEveryCallWithItsBytes looks for in the record.
        Disconnect();
        if (rv_ == SCARD_S_SUCCESS)
            SCardReleaseContext(context_);
    }
    LONG ContextResult() const { return rv_; }

    LONG Connect(const std::string &reader, DWORD shareMode) {
        // Direct mode asks for no protocol, so it can connect with no card present. Shared mode
        // offers T=0 and T=1, and the one chosen lands in protocol_ for Transmit.
        const DWORD protocols =
            shareMode == SCARD_SHARE_DIRECT ? 0 : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        const LONG rv =
            SCardConnect(context_, reader.c_str(), shareMode, protocols, &card_, &protocol_);
        // Only a successful connect marks the client connected. A refused connect therefore leaves
        // nothing for Disconnect, and the same client can try another reader.
        connected_ = rv == SCARD_S_SUCCESS;
        return rv;
    }
    void Disconnect() {
        if (connected_)
            SCardDisconnect(card_, SCARD_RESET_CARD);
        connected_ = false;
    }

    // The PC/SC result, and the response bytes when it succeeded.
    LONG Transmit(const Bytes &apdu, Bytes *response) {
        // The send header carries the protocol negotiated at connect. length goes in as the buffer
        // size and comes back as the reply size.
        const SCARD_IO_REQUEST request{protocol_, sizeof(SCARD_IO_REQUEST)};
        unsigned char buffer[256] = {};
        DWORD length = sizeof buffer;
        const LONG rv =
            SCardTransmit(card_, &request, apdu.data(), apdu.size(), nullptr, buffer, &length);
        // A failed transmit leaves the response empty rather than holding bytes from an earlier
        // call.
        response->assign(buffer, buffer + (rv == SCARD_S_SUCCESS ? length : 0));
        return rv;
    }
    LONG Control(DWORD code, const Bytes &input, Bytes *response) {
        unsigned char buffer[256] = {};
        // For SCardControl the received length is output only, so it starts at 0. An empty input
        // is passed as a null pointer with size 0, as for the open and close escape calls.
        DWORD length = 0;
        const LONG rv = SCardControl(card_, code, input.empty() ? nullptr : input.data(),
                                     input.size(), buffer, sizeof buffer, &length);
        response->assign(buffer, buffer + (rv == SCARD_S_SUCCESS ? length : 0));
        return rv;
    }

    // The response of a command that must go through.
    Bytes Apdu(const Bytes &apdu) {
        Bytes response;
        const LONG rv = Transmit(apdu, &response);
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << HexOf(apdu) << ": " << pcsc_stringify_error(rv);
        return response;
    }

  private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    LONG rv_;
    bool connected_ = false;
};

// Renders a record one call per line, for failure messages and exact comparisons. Each line holds
// the kind name, the code as eight upper-case hex digits for Control, and the bytes in brackets
// when there are any, e.g. "Control 42000802 [30 61 73 6E 01]".
std::string Calls(const std::vector<Received> &calls) {
    std::string text;
    for (const Received &call : calls) {
        text += pcscsim::KindName(call.kind);
        if (call.kind == Received::Kind::Control) {
            char code[16];
            std::snprintf(code, sizeof code, " %08X", call.code);
            text += code;
        }
        if (!call.bytes.empty())
            text += " [" + HexOf(call.bytes) + "]";
        text += "\n";
    }
    return text;
}

// Keeps the calls of one kind in their recorded order.
std::vector<Received> OnlyOf(Received::Kind kind, const std::vector<Received> &calls) {
    std::vector<Received> picked;
    for (const Received &call : calls)
        if (call.kind == kind)
            picked.push_back(call);
    return picked;
}

// The Varnex preset with its serial number and firmware version replaced, so the replies must come
// from the script and not from the preset's defaults.
pcscsim::ReaderScript Varnex(std::array<std::uint8_t, 4> psn, std::uint8_t major,
                             std::uint8_t minor) {
    pcscsim::ReaderScript script = pcscsim::VarnexUsbReader();
    script.psn = psn;
    script.fwMajor = major;
    script.fwMinor = minor;
    return script;
}

} // namespace

// Each reader gets its script's friendly name, then its index in script order as two hex digits,
// then " 00". This holds even when the friendly name already ends in digits.
TEST(PcscSim, ReaderNamesAreFriendlyNamePlusNumberInScriptOrder) {
    PcscStation station({pcscsim::VarnexUsbReader("Varnex Series USB Reader"),
                         pcscsim::NfcUsbReader("NFC USB Reader 00000000"),
                         pcscsim::ForeignReader("Generic Contactless Reader")});
    EXPECT_EQ(
        station.ReaderNames(),
        (std::vector<std::string>{"Varnex Series USB Reader 00 00", "NFC USB Reader 00000000 01 00",
                                  "Generic Contactless Reader 02 00"}));
}

TEST(PcscSim, VarnexReaderAnswersPseudoApdusThroughCard) {
    PcscStation station({Varnex({0xDE, 0xAD, 0xBE, 0xEF}, 0x01, 0x02)});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    // Dropping the record after connecting leaves only the two transmits below in it.
    station.ClearReceived(0);

    EXPECT_EQ(HexOf(client.Apdu(kPsnQuery)), "DE AD BE EF 90 00");
    // Minor version at byte 4, major at byte 5.
    EXPECT_EQ(HexOf(client.Apdu(kVersionQuery)), "00 00 00 00 02 01 90 00");

    const auto apdus = station.ReceivedApdus(0);
    ASSERT_EQ(apdus.size(), 2u) << Calls(station.ReceivedCalls(0));
    EXPECT_EQ(HexOf(apdus[0]), HexOf(kPsnQuery));
    EXPECT_EQ(HexOf(apdus[1]), HexOf(kVersionQuery));
}

TEST(PcscSim, NfcReaderAnswersEscapeInDirectModeWithoutCard) {
    pcscsim::ReaderScript nfc = pcscsim::NfcUsbReader();
    nfc.psn = {0x12, 0xAB, 0x34, 0xCD};
    nfc.fwMajor = 1;
    nfc.fwMinor = 2;
    // Without a card, only a direct connection can reach the reader, so escape commands work here
    // without one.
    nfc.card.present = false;
    PcscStation station({nfc});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);

    Bytes reply;
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeOpen, {}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeCommand, kEscapePsn, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(HexOf(reply), HexOf(BytesOf("FF00000812AB34CD\r\n")));
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeCommand, kEscapeVersion, &reply), SCARD_S_SUCCESS);
    // Major digit at index 11, minor at 13.
    EXPECT_EQ(HexOf(reply), HexOf(BytesOf("FF000006010102\r\n")));
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeClose, {}, &reply), SCARD_S_SUCCESS);
    // Without a card nothing reaches the reader by transmit.
    EXPECT_EQ(client.Transmit(kPsnQuery, &reply), SCARD_E_NO_SMARTCARD);

    // The record holds the open, the two escape commands with their input bytes and the close, in
    // order; the refused transmit does not appear.
    EXPECT_EQ(Calls(station.ReceivedCalls(0)), "Control 42000803\n"
                                               "Control 42000802 [30 61 73 6E 01]\n"
                                               "Control 42000802 [30 61 76 01]\n"
                                               "Control 42000804\n");
}

TEST(PcscSim, EachFamilyAnswersOnlyItsOwnIdentityQuery) {
    struct Case {
        pcscsim::ReaderScript script;
        std::string psnAnswer;
        bool escapeAnswers;
    };
    const Case cases[] = {
        {pcscsim::VarnexUsbReader(), "12 AB 34 CD 90 00", false},
        {pcscsim::NfcUsbReader(), "6A 81", true},
        {pcscsim::ForeignReader(), "6A 81", false},
    };
    // One station holds all three readers. Each loop pass opens its own Client, whose destructor
    // disconnects before the next reader is tried.
    PcscStation station({cases[0].script, cases[1].script, cases[2].script});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(station.ReaderName(i));
        Client client;
        ASSERT_EQ(client.Connect(station.ReaderName(i), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
        EXPECT_EQ(HexOf(client.Apdu(kPsnQuery)), cases[i].psnAnswer);

        Bytes reply;
        client.Control(pcscsim::kCtlEscapeOpen, {}, &reply);
        const LONG rv = client.Control(pcscsim::kCtlEscapeCommand, kEscapePsn, &reply);
        // A failed escape command reaches the client as SCARD_E_UNSUPPORTED_FEATURE.
        EXPECT_EQ(rv, cases[i].escapeAnswers ? SCARD_S_SUCCESS : SCARD_E_UNSUPPORTED_FEATURE)
            << pcsc_stringify_error(rv);
        client.Control(pcscsim::kCtlEscapeClose, {}, &reply);
    }
}

TEST(PcscSim, EscapeCommandOutsideOpenSessionFails) {
    pcscsim::ReaderScript nfc = pcscsim::NfcUsbReader();
    nfc.card.present = false;
    PcscStation station({nfc});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    // No kCtlEscapeOpen is sent first, so the command falls outside a session even on the NFC
    // reader.
    Bytes reply;
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeCommand, kEscapePsn, &reply),
              SCARD_E_UNSUPPORTED_FEATURE);
}

TEST(PcscSim, UidComesAsScripted) {
    const Bytes uids[] = {
        {0x11, 0x22, 0x33, 0x44},
        {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6},
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    };
    PcscStation station({pcscsim::VarnexUsbReader()});
    for (const Bytes &uid : uids) {
        // The UID is changed between connections, and each Client lives for one pass. The expected
        // reply is the 4-, 7- or 8-byte UID followed by 90 00.
        station.Sim().SetUid(0, uid);
        Client client;
        ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
        Bytes expected = uid;
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(HexOf(client.Apdu(kGetUid)), HexOf(expected));
    }
}

TEST(PcscSim, WritableCardTakesPageAndReadsItBack) {
    PcscStation station({pcscsim::NfcUsbReader()});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);

    // Pages 9 to 12 of the default memory.
    EXPECT_EQ(HexOf(client.Apdu(kReadPage9)),
              "24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 90 00");
    EXPECT_EQ(HexOf(client.Apdu(WritePage9(BytesOf("1234")))), "90 00");
    // Page reads the simulated card memory directly, so this checks the write reached the card and
    // not only that it was acknowledged.
    EXPECT_EQ(HexOf(station.Page(0, 9)), "31 32 33 34");
    EXPECT_EQ(HexOf(client.Apdu(kReadPage9)),
              "31 32 33 34 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 90 00");
    // Writing the default bytes back shows that a second write to the same page replaces the
    // first.
    EXPECT_EQ(HexOf(client.Apdu(WritePage9({0x24, 0x25, 0x26, 0x27}))), "90 00");
    EXPECT_EQ(HexOf(station.Page(0, 9)), "24 25 26 27");
}

TEST(PcscSim, WriteProtectedCardAcknowledgesWriteButKeepsPage) {
    pcscsim::ReaderScript reader = pcscsim::VarnexUsbReader();
    reader.card.writable = false;
    PcscStation station({reader});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);

    EXPECT_EQ(HexOf(client.Apdu(WritePage9(BytesOf("1234")))), "90 00");
    // The first 11 hex characters are the first four data bytes, "XX XX XX XX" being 4 * 3 - 1
    // long.
    EXPECT_EQ(HexOf(client.Apdu(kReadPage9)).substr(0, 11), "24 25 26 27");
    EXPECT_EQ(HexOf(station.Page(0, 9)), "24 25 26 27");
}

TEST(PcscSim, ScriptedFaultsHitTheChosenCommands) {
    PcscStation station({pcscsim::VarnexUsbReader()});
    // Only the first read is short; the second read answers in full.
    station.Sim().AddFault(0, Fault::ShortData({0xFF, 0xB0}, 2));
    // skip 1 lets the first GET UID through and hits the second.
    Fault second = Fault::StatusWord({0xFF, 0xCA}, 0x6A, 0x82);
    second.skip = 1;
    station.Sim().AddFault(0, second);
    station.Sim().AddFault(0, Fault::NoAnswer({0xFF, 0xD6}));

    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    EXPECT_EQ(HexOf(client.Apdu(kReadPage9)), "24 25 90 00");
    // A full read is 16 data bytes plus the status word, 18 bytes, whose spaced hex is 18 * 3 - 1
    // characters.
    EXPECT_EQ(HexOf(client.Apdu(kReadPage9)).size(), 18u * 3 - 1);
    EXPECT_EQ(HexOf(client.Apdu(kGetUid)), "04 A1 B2 C3 D4 E5 F6 90 00");
    EXPECT_EQ(HexOf(client.Apdu(kGetUid)), "6A 82");
    Bytes reply;
    // The NoAnswer fault on UPDATE BINARY reaches the client as SCARD_E_NOT_TRANSACTED, and page 9
    // keeps its default bytes.
    EXPECT_EQ(client.Transmit(WritePage9(BytesOf("1234")), &reply), SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(HexOf(station.Page(0, 9)), "24 25 26 27");
}

TEST(PcscSim, MalformedEscapeReplyCanBeScripted) {
    pcscsim::ReaderScript nfc = pcscsim::NfcUsbReader();
    // ControlReply replaces the reply to this code and input with the given bytes, whose header
    // announces 7 payload characters and which carry seven; the client gets them back unchanged.
    nfc.faults.push_back(Fault::ControlReply(pcscsim::kCtlEscapeCommand, kEscapePsn,
                                             BytesOf("FF00000712AB34C\r\n")));
    PcscStation station({nfc});
    Client client;
    ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    Bytes reply;
    client.Control(pcscsim::kCtlEscapeOpen, {}, &reply);
    EXPECT_EQ(client.Control(pcscsim::kCtlEscapeCommand, kEscapePsn, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(HexOf(reply), HexOf(BytesOf("FF00000712AB34C\r\n")));
}

TEST(PcscSim, CardPresenceChangesAreSeenByPcscd) {
    pcscsim::ReaderScript reader = pcscsim::VarnexUsbReader();
    reader.card.present = false;
    PcscStation station({reader});
    Client client;
    // With no card, a shared connect fails with SCARD_E_NO_SMARTCARD; once the station makes the
    // card present, the same call goes through.
    EXPECT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_E_NO_SMARTCARD);

    station.SetCardPresent(0, true);
    EXPECT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    // The connection is dropped before the card is taken away; the next connect then sees no card
    // again.
    client.Disconnect();

    station.SetCardPresent(0, false);
    EXPECT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_E_NO_SMARTCARD);
}

TEST(PcscSim, GoneReaderRefusesConnectWhileOthersWork) {
    PcscStation station({pcscsim::VarnexUsbReader(), pcscsim::NfcUsbReader()});
    {
        // This client connects and is destroyed before the reader goes, so no handle is open on it
        // when SetGone runs.
        Client client;
        ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    }
    station.SetGone(0);
    Client client;
    EXPECT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED),
              SCARD_E_READER_UNAVAILABLE);
    // Direct mode, which needs no card, is refused the same way.
    EXPECT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_DIRECT),
              SCARD_E_READER_UNAVAILABLE);
    // The refused connects left this client unconnected, so it can still reach the second reader.
    EXPECT_EQ(client.Connect(station.ReaderName(1), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
}

TEST(PcscSim, StoppedPcscdOffersNoReaders) {
    PcscStation station({pcscsim::VarnexUsbReader()});
    // With pcscd stopped, establishing a context fails, and Client keeps that result in
    // ContextResult.
    station.StopPcscd();
    Client client;
    EXPECT_EQ(client.ContextResult(), SCARD_E_NO_SERVICE);
}

TEST(PcscSim, RecordKeepsEveryCallWithItsBytes) {
    PcscStation station({pcscsim::VarnexUsbReader()});
    station.ClearReceived(0);
    {
        // The scope closes the connection before the record is read, so the reset from Disconnect
        // is already in it.
        Client client;
        ASSERT_EQ(client.Connect(station.ReaderName(0), SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
        client.Apdu(kGetUid);
        client.Apdu(WritePage9({0xA0, 0xA1, 0xA2, 0xA3}));
    }
    const auto transmits = OnlyOf(Received::Kind::Transmit, station.ReceivedCalls(0));
    ASSERT_EQ(transmits.size(), 2u) << Calls(station.ReceivedCalls(0));
    EXPECT_EQ(HexOf(transmits[0].bytes), "FF CA 00 00 00");
    EXPECT_EQ(HexOf(transmits[1].bytes), "FF D6 00 09 04 A0 A1 A2 A3");
    // The disconnect resets the card.
    EXPECT_FALSE(OnlyOf(Received::Kind::Reset, station.ReceivedCalls(0)).empty())
        << Calls(station.ReceivedCalls(0));
}

TEST(PcscSim, StationFailsClearlyWhenPcscdDies) {
    // KIT_PCSCD points the station at /bin/false as its pcscd, which exits with status 1, and the
    // constructor must throw a runtime_error saying so. The variable is unset afterwards so later
    // tests in the process do not see it.
    setenv("KIT_PCSCD", "/bin/false", 1);
    try {
        PcscStation station({pcscsim::VarnexUsbReader()});
        // Reached only if the constructor returned normally.
        ADD_FAILURE() << "a station without pcscd started";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("pcscd exited with status 1"), std::string::npos)
            << error.what();
    }
    unsetenv("KIT_PCSCD");
}
