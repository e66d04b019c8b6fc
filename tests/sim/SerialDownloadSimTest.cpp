/*
 * Checks a simulated Varnex reader's serial download protocol by speaking it from the tool's side,
 * through a RawClient on the station's port. Frame and Block build the frames here rather than in
 * the simulator, and they are checked against known byte strings. Loader sends frames in 16-byte
 * pieces, each waiting for an acknowledge before the next, and reads replies as a 6-byte header
 * followed by the length it announces. The tests walk the reader from functional mode into the
 * loader and send an image block by block, then EndBlocks and Finish. Scripted faults check what
 * the reader keeps and answers: missing acknowledges or replies, wrong statuses, short replies and
 * silence.
 */
#include "tests/sim/SerialRawClient.h"
#include "tests/support/SerialStation.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

namespace {

using namespace serialsimtest;
using serialsim::Fault;
using serialsim::VarnexConfig;

// Port number and baud rate shared by the station and the loader; kAckLimit bounds the wait for
// each piece's acknowledge and kReplyLimit the wait for a reply.
constexpr unsigned kCom = 2;
constexpr unsigned kRate = 115200;
const milliseconds kAckLimit{666};
const milliseconds kReplyLimit{2000};
const std::string kAck = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0xFF, 0x01});

// The loader's own frames, written here independently of the simulator.
std::string Frame(const std::string &data) {
    // Layout: 0D 0A, the length low and high, a check that makes low + high + check 0 modulo 256,
    // the data, and a check that does the same for the data bytes. For {0x80}, the length is 01
    // 00, its check 0x100 - 1 = FF, and the data sum 0x80 gives a last byte of 0x80, which is
    // kIdentify.
    std::size_t len = data.size();
    std::string f =
        Bytes({0x0D, 0x0A, static_cast<unsigned>(len & 0xFF), static_cast<unsigned>(len >> 8)});
    f += static_cast<char>((0x100 - ((len & 0xFF) + (len >> 8))) & 0xFF);
    unsigned sum = 0;
    for (char c : data)
        sum += static_cast<std::uint8_t>(c);
    return f + data + static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
}

std::string Block(std::uint16_t index, const std::string &image) {
    // C2, the index low and high, then the 256 image bytes at index * 256. The payload is 259
    // bytes (length 03 01, check FC) and the frame 265 bytes, which Loader sends as 17 pieces.
    return Frame(
        Bytes({0xC2, static_cast<unsigned>(index & 0xFF), static_cast<unsigned>(index >> 8)}) +
        image.substr(index * 256u, 256));
}

const std::string kIdentify = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80});
const std::string kReadVersionFunctional =
    Bytes({0x0D, 0x0A, 0x04, 0x00, 0xFC, 0x85, 0x01, 0x00, 0x00, 0x7A});
const std::string kReadVersionLoader =
    Bytes({0x0D, 0x0A, 0x03, 0x00, 0xFD, 0x01, 0x00, 0x00, 0xFF});
const std::string kEnterDownload = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0xC1, 0x3F});
const std::string kFinish = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0xC0, 0x40});

struct Reply {
    std::uint8_t status = 0xFF;
    std::string body; // payload and DCS
};

// The tool's side of an exchange: 16-byte pieces, each acknowledged, then
// the 6-byte header and the body it announces.
class Loader {
  public:
    explicit Loader(const std::filesystem::path &port) : client_(port, kRate) {}

    // Number of pieces acknowledged; all of them when the whole frame went.
    std::size_t SendChunked(const std::string &frame) {
        std::size_t acked = 0;
        // Each piece of up to 16 bytes must be answered by exactly kAck within kAckLimit. The
        // first wrong or missing acknowledge stops the send, and the rest of the frame is never
        // written.
        for (std::size_t at = 0; at < frame.size(); at += 16) {
            client_.Send(frame.substr(at, 16));
            std::string ack = client_.Receive(kAck.size(), kAckLimit);
            if (ack != kAck)
                return acked;
            ++acked;
        }
        return acked;
    }

    std::optional<Reply> ReadReply(milliseconds limit = kReplyLimit) {
        // A header cut short by the time limit gives nullopt. The announced length counts the
        // status byte at header[5], so the len bytes after it are the rest of the payload plus the
        // DCS. A body cut short keeps what arrived.
        std::string header = client_.Receive(6, limit);
        if (header.size() < 6)
            return std::nullopt;
        std::size_t len =
            static_cast<std::uint8_t>(header[2]) + 256u * static_cast<std::uint8_t>(header[3]);
        return Reply{static_cast<std::uint8_t>(header[5]), client_.Receive(len, limit)};
    }

    std::optional<Reply> Exchange(const std::string &frame) {
        // Pieces the whole frame needs, rounded up: 265 bytes give 17, a 7-byte frame 1. Anything
        // less acknowledged means no reply is read.
        std::size_t pieces = (frame.size() + 15) / 16;
        if (SendChunked(frame) != pieces)
            return std::nullopt;
        return ReadReply();
    }

    // Raw access for tests that read replies shorter than their header announces.
    RawClient &Client() { return client_; }

  private:
    RawClient client_;
};

std::string Image(std::size_t blocks) {
    std::string image(blocks * 256, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return image;
}

TEST(DownloadFrames, OwnFramesMatchTheKnownOnes) {
    EXPECT_EQ(Hex(Frame(Bytes({0x80}))), Hex(kIdentify));
    EXPECT_EQ(Hex(Frame(Bytes({0x85, 0x01, 0x00, 0x00}))), Hex(kReadVersionFunctional));
    EXPECT_EQ(Hex(Frame(Bytes({0x01, 0x00, 0x00}))), Hex(kReadVersionLoader));
    EXPECT_EQ(Hex(Frame(Bytes({0xC1}))), Hex(kEnterDownload));
    EXPECT_EQ(Hex(Frame(Bytes({0xC0}))), Hex(kFinish));
    // For C2 16 00 the length check is 0x100 - 3 = FD and the DCS is 0x100 - (0xC2 + 0x16) = 0x28.
    EXPECT_EQ(Hex(Frame(Bytes({0xC2, 0x16, 0x00}))), "0D 0A 03 00 FD C2 16 00 28");
    std::string block = Block(0, std::string(256, '\xFF'));
    EXPECT_EQ(block.size(), 265u);
    EXPECT_EQ(Hex(block.substr(0, 8)), "0D 0A 03 01 FC C2 00 00");
    // The data sum is 0xC2 + 256 * 0xFF = 0xFFC2, so the DCS is 0x100 - 0xC2 = 0x3E.
    EXPECT_EQ(static_cast<std::uint8_t>(block.back()), 0x3E);
}

class DownloadSim : public ::testing::Test {
  protected:
    // Members initialize in declaration order: the station, then the Varnex reader on kCom, and
    // only then does the loader open that port's path.
    testsupport::SerialStation station;
    serialsim::VarnexReader &reader = station.AddVarnex(kCom, kRate);
    Loader loader{station.PortPath(kCom)};

    // Blocks from `first` to the end, then EndBlocks with count + 1 and Finish.
    std::optional<Reply> SendImage(const std::string &image, std::uint16_t first = 0) {
        auto count = static_cast<std::uint16_t>(image.size() / 256);
        // Starting at first lets a test resume after blocks it has already sent itself.
        for (std::uint16_t b = first; b < count; ++b) {
            auto reply = loader.Exchange(Block(b, image));
            EXPECT_TRUE(reply && reply->status == 0x00) << "block " << b;
        }
        // EndBlocks is a C2 frame carrying count + 1, e.g. C2 04 00 after three blocks; the bare
        // count leaves Finish failing.
        unsigned end = count + 1u;
        auto endReply = loader.Exchange(Frame(Bytes({0xC2, end & 0xFF, end >> 8})));
        EXPECT_TRUE(endReply && endReply->status == 0x00);
        return loader.Exchange(kFinish);
    }
};

TEST_F(DownloadSim, APowerCycleMidDownloadRestartsTheLoaderAtBlockZero) {
    const std::string image = Image(3);
    ASSERT_EQ(loader.Exchange(kEnterDownload)->status, 0x00);
    ASSERT_EQ(loader.Exchange(Block(0, image))->status, 0x00);
    // Only two pieces of block 1 go out, so the reader is mid-frame when the power cycle hits.
    // Afterwards it is still in the loader with nothing kept, and a full send from block 0
    // succeeds.
    loader.SendChunked(Block(1, image).substr(0, 32)); // cut inside block 1
    reader.PowerCycle();
    EXPECT_TRUE(reader.LoaderMode());
    EXPECT_EQ(reader.Download().image, "");
    EXPECT_EQ(SendImage(image)->status, 0x00);
    EXPECT_FALSE(reader.LoaderMode());
    EXPECT_EQ(Hex(reader.Download().image), Hex(image));
    // With the application running, a power cycle leaves it running.
    reader.PowerCycle();
    EXPECT_FALSE(reader.LoaderMode());
}

TEST_F(DownloadSim, FunctionalModeSwitchesToTheLoaderAndKeepsTheImage) {
    auto identity = loader.Exchange(kIdentify);
    ASSERT_TRUE(identity);
    ASSERT_GE(identity->body.size(), 4u);
    // The last four body bytes are a 3-character tag and the DCS. The tag must differ from RKT in
    // functional mode and equal it once the loader runs.
    EXPECT_NE(identity->body.substr(identity->body.size() - 4, 3), "RKT");

    auto version = loader.Exchange(kReadVersionFunctional);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body.substr(0, 8), "VXS-HW02");

    auto enter = loader.Exchange(kEnterDownload);
    ASSERT_TRUE(enter);
    EXPECT_EQ(enter->status, 0x00);
    EXPECT_TRUE(reader.LoaderMode());

    identity = loader.Exchange(kIdentify);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->body.substr(identity->body.size() - 4, 3), "RKT");

    std::string image = Image(21);
    auto finish = SendImage(image);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 0x00);

    auto download = reader.Download();
    EXPECT_EQ(download.image.size(), image.size());
    EXPECT_TRUE(download.image == image);
    std::vector<std::uint16_t> indexes(21);
    std::iota(indexes.begin(), indexes.end(), 0);
    EXPECT_EQ(download.blocks, indexes);
    EXPECT_EQ(download.endBlocks, 22);
    EXPECT_TRUE(download.finished);
    EXPECT_FALSE(reader.LoaderMode());
    // Four short frames, 21 blocks of 17 pieces each, EndBlocks and Finish.
    std::string sent = reader.Sent();
    std::size_t acks = 0;
    // Searching again from one past each hit counts every occurrence of kAck in the bytes the
    // reader sent.
    for (auto at = sent.find(kAck); at != std::string::npos; at = sent.find(kAck, at + 1))
        ++acks;
    EXPECT_EQ(acks, 4u + 21 * 17 + 2);
}

TEST(DownloadSimLoader, LoaderModeAnswersItsOwnVersionQueryOnly) {
    testsupport::SerialStation station;
    VarnexConfig config;
    config.loaderMode = true;
    // The hardware version is eight bytes, and the loader's version reply starts with them
    // unchanged, zeros included.
    config.hardwareVersion = {'H', 'W', '-', 'B', 0, 0, 0, 0};
    auto &reader = station.AddVarnex(kCom, kRate, config);
    Loader loader(station.PortPath(kCom));

    auto version = loader.Exchange(kReadVersionLoader);
    ASSERT_TRUE(version);
    EXPECT_EQ(Hex(version->body.substr(0, 8)), "48 57 2D 42 00 00 00 00");
    auto functional = loader.Exchange(kReadVersionFunctional);
    ASSERT_TRUE(functional);
    // In loader mode the functional version query gets status 01 and is logged as Unknown.
    EXPECT_EQ(functional->status, 0x01);
    EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"ReadVersion", "Unknown"}));
}

struct RefusalCase {
    const char *name;
    std::string badFrame;        // sent in place of block 1
    std::uint8_t expectedStatus; // the reader's answer to it
};

class DownloadRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DownloadRefusal, BadBlockIsRefusedAndFinishFails) {
    testsupport::SerialStation station;
    VarnexConfig config;
    config.loaderMode = true;
    auto &reader = station.AddVarnex(kCom, kRate, config);
    Loader loader(station.PortPath(kCom));
    std::string image = Image(3);

    ASSERT_EQ(loader.Exchange(Block(0, image))->status, 0x00);
    auto refused = loader.Exchange(GetParam().badFrame);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, GetParam().expectedStatus);
    ASSERT_EQ(loader.Exchange(Block(1, image))->status, 0x00);
    ASSERT_EQ(loader.Exchange(Block(2, image))->status, 0x00);
    ASSERT_TRUE(loader.Exchange(Frame(Bytes({0xC2, 4, 0}))));
    // The good blocks 1 and 2 and EndBlocks 4 are accepted and the image ends complete, yet Finish
    // answers 01. The one refusal, counted in refused, is enough to keep the download unfinished.
    EXPECT_EQ(loader.Exchange(kFinish)->status, 0x01);
    EXPECT_EQ(reader.Download().refused, 1u);
    EXPECT_EQ(reader.Download().image, image);
    EXPECT_FALSE(reader.Download().finished);
}

std::string WithWrongDcs(std::string frame) {
    // Only the DCS byte changes, so the length check and payload stay valid and just the data
    // check fails.
    frame.back() = static_cast<char>(frame.back() + 1);
    return frame;
}

// wrong_dcs expects status 02; wrong_index, which sends block 2 in place of block 1, expects 03.
// The lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Blocks, DownloadRefusal,
                         ::testing::Values(RefusalCase{"wrong_dcs",
                                                       WithWrongDcs(Block(1, Image(3))), 0x02},
                                           RefusalCase{"wrong_index", Block(2, Image(3)), 0x03}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DownloadSim, EndBlocksWithTheBareBlockCountDoesNotFinish) {
    // SetConfig with designated initializers switches the already-built reader into the loader.
    reader.SetConfig({.loaderMode = true});
    std::string image = Image(2);
    loader.Exchange(Block(0, image));
    loader.Exchange(Block(1, image));
    loader.Exchange(Frame(Bytes({0xC2, 2, 0})));
    EXPECT_EQ(loader.Exchange(kFinish)->status, 0x01);
    // The reader records the count it was given, 2, and that count does not let Finish succeed.
    EXPECT_EQ(reader.Download().endBlocks, 2);
}

TEST_F(DownloadSim, MissingAcknowledgeStopsTheFrameAtThatPiece) {
    reader.SetConfig({.loaderMode = true});
    // The fault lets five pieces be acknowledged and withholds the acknowledge of the sixth.
    reader.AddFault(Fault::NoAck("WriteBlock", 5));
    EXPECT_EQ(loader.SendChunked(Block(0, Image(1))), 5u);
    // The rest of the frame never comes; after the pause the reader takes
    // the next frame afresh.
    EXPECT_EQ(loader.Exchange(Block(0, Image(1)))->status, 0x00);
    // Block 0 is recorded once: the cut frame was never stored, only the complete one sent after
    // it.
    EXPECT_EQ(reader.Download().blocks, std::vector<std::uint16_t>{0});
}

TEST_F(DownloadSim, MissingReplyAfterABlockStillKeepsIt) {
    reader.SetConfig({.loaderMode = true});
    // Block 1 arrives in full, with all 17 pieces acknowledged, but no reply comes within 300 ms.
    // Sending the rest from block 2 completes the image, so that block was kept.
    reader.AddFault(Fault::MissingReply("WriteBlock", 2));
    std::string image = Image(3);
    EXPECT_TRUE(loader.Exchange(Block(0, image)));
    EXPECT_EQ(loader.SendChunked(Block(1, image)), 17u);
    EXPECT_FALSE(loader.ReadReply(milliseconds(300)));
    auto finish = SendImage(image, 2);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 0x00);
    EXPECT_EQ(reader.Download().image, image);
}

TEST_F(DownloadSim, SilentAfterAGivenBlock) {
    reader.SetConfig({.loaderMode = true});
    // After two blocks the reader answers nothing: not even the first piece of block 2 is
    // acknowledged, and only blocks 0 and 1 are recorded.
    reader.AddFault(Fault::SilentAfter("WriteBlock", 2));
    std::string image = Image(4);
    EXPECT_EQ(loader.Exchange(Block(0, image))->status, 0x00);
    EXPECT_EQ(loader.Exchange(Block(1, image))->status, 0x00);
    EXPECT_EQ(loader.SendChunked(Block(2, image)), 0u);
    EXPECT_EQ(reader.Download().blocks, (std::vector<std::uint16_t>{0, 1}));
}

struct StatusCase {
    const char *command;
    std::string frame;
};

class DownloadStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DownloadStatus, ScriptedRefusalCarriesTheStatus) {
    testsupport::SerialStation station;
    auto &reader = station.AddVarnex(kCom, kRate);
    // The named command's reply still arrives whole, but carries status 01.
    reader.AddFault(Fault::WrongStatus(GetParam().command, 0x01));
    Loader loader(station.PortPath(kCom));
    auto reply = loader.Exchange(GetParam().frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Commands, DownloadStatus,
                         ::testing::Values(StatusCase{"EnterDownload", kEnterDownload},
                                           StatusCase{"GetInfo", kIdentify},
                                           StatusCase{"ReadVersion", kReadVersionFunctional}),
                         [](const auto &info) { return std::string(info.param.command); });

TEST_F(DownloadSim, ShortVersionReplyAnnouncesMoreThanItSends) {
    // The reply stops after 9 bytes in all, though its header announces 9 bytes of body. Receive
    // returns those 9 of the 15 asked for once the 500 ms run out. The 10-byte query goes out as
    // one piece.
    reader.AddFault(Fault::PartialReply("ReadVersion", 9));
    EXPECT_EQ(loader.SendChunked(kReadVersionFunctional), 1u);
    std::string got = loader.Client().Receive(6 + 9, milliseconds(500));
    EXPECT_EQ(Hex(got.substr(0, 6)), "0D 0A 09 00 F7 00");
    EXPECT_EQ(got.size(), 9u);
}

TEST_F(DownloadSim, WrongStatusForFinishAfterACompleteImage) {
    reader.SetConfig({.loaderMode = true});
    reader.AddFault(Fault::WrongStatus("Finish", 0x01));
    auto finish = SendImage(Image(2));
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 0x01);
}

TEST_F(DownloadSim, ShortReplyToABlockStopsAtItsHeader) {
    reader.SetConfig({.loaderMode = true});
    // The reply to block 1 stops after its 6-byte header, with status 00 and no DCS, so Receive
    // gets 6 of the 7 bytes asked for.
    reader.AddFault(Fault::PartialReply("WriteBlock", 6, 2));
    std::string image = Image(3);
    EXPECT_EQ(loader.Exchange(Block(0, image))->status, 0x00);
    EXPECT_EQ(loader.SendChunked(Block(1, image)), 17u);
    std::string got = loader.Client().Receive(7, milliseconds(500));
    EXPECT_EQ(Hex(got), "0D 0A 01 00 FF 00");
}

} // namespace
