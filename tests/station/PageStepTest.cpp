#include "station/PageTest.h"
#include "station/UnrestoredPages.h"

#include "common/HexText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const PageBytes kOwn = {0x24, 0x25, 0x26, 0x27};
const PageBytes kPattern = {0x31, 0x32, 0x33, 0x34};

// A card whose page 9 the step reads and writes, with the reader's answers
// scripted per call: a write that is "lost" reaches the card but is not
// acknowledged, a "refused" one does neither.
struct ScriptedCard {
    explicit ScriptedCard(PageBytes page, std::vector<const char *> writes = {},
                          bool secondReadFails = false, bool firstReadFails = false)
        : page(page), writes(std::move(writes)), secondReadFails(secondReadFails),
          firstReadFails(firstReadFails) {}

    PageBytes page;
    std::vector<const char *> writes; // "ok", "lost" or "refused", one per write
    bool secondReadFails;
    bool firstReadFails;
    std::vector<std::string> written;
    int reads = 0;

    PageTestOutcome Run(const std::optional<PageBytes> &unrestored = std::nullopt) {
        auto read = [this](std::uint8_t *data, std::uint32_t &length) {
            ++reads;
            if ((reads == 1 && firstReadFails) || (reads == 2 && secondReadFails))
                return false;
            std::memcpy(data, page.data(), kPageSize);
            length = 16;
            return true;
        };
        auto write = [this](const std::uint8_t(&data)[kPageSize]) {
            const std::string how = written.size() < writes.size() ? writes[written.size()] : "ok";
            written.push_back(text::HexText(std::span<const std::uint8_t>(data, kPageSize)));
            if (how != "refused")
                std::memcpy(page.data(), data, kPageSize);
            return how == "ok";
        };
        return WriteAndReadBack<16>(read, write, unrestored);
    }
};

TEST(PageStep, SaysWhatThePageHoldsAfterTheStep) {
    struct Case {
        const char *what;
        ScriptedCard card;
        bool pass;
        const char *left;
        const char *pageAfter;
    } cases[] = {
        {"every call answered", ScriptedCard{kOwn}, true, "saved", "24252627"},
        {"first read fails: nothing written", ScriptedCard{kOwn, {}, false, true}, false,
         "untouched", "24252627"},
        {"read-back fails, restore answered", ScriptedCard{kOwn, {}, true}, false, "saved",
         "24252627"},
        {"pattern refused, restore answered", ScriptedCard{kOwn, {"refused", "ok"}}, false, "saved",
         "24252627"},
        // The reader pulled out right after the card took the pattern.
        {"restore refused", ScriptedCard{kOwn, {"ok", "refused"}}, false, "pattern", "31323334"},
        // Only acknowledged writes count: the page may hold either.
        {"pattern lost, restore refused", ScriptedCard{kOwn, {"lost", "refused"}}, false, "unknown",
         "31323334"},
        {"restore lost", ScriptedCard{kOwn, {"ok", "lost"}}, false, "pattern", "24252627"},
        // Whatever reached the card, a page that held the pattern holds it still.
        {"pattern already there, restore refused", ScriptedCard{kPattern, {"ok", "refused"}}, true,
         "saved", "31323334"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const PageBytes before = c.card.page;
        const PageTestOutcome outcome = c.card.Run();
        EXPECT_EQ(outcome.pass, c.pass);
        EXPECT_STREQ(PageLeftName(outcome.left), c.left);
        EXPECT_EQ(text::HexText(c.card.page), c.pageAfter);
        EXPECT_FALSE(outcome.savedFromEarlierTest);
        if (outcome.left == PageLeft::Untouched) {
            EXPECT_TRUE(c.card.written.empty());
            continue;
        }
        EXPECT_EQ(outcome.saved, before);
        EXPECT_EQ(c.card.written.back(), text::HexText(before)) << "the restore";
    }
}

// A card that still holds the pattern from a test that could not restore
// it gets the bytes that test saved, not the pattern, written back.
TEST(PageStep, BytesAnEarlierTestCouldNotRestoreGoBackOnTheCard) {
    const PageBytes kept = {0xA0, 0xA1, 0xA2, 0xA3};

    ScriptedCard interrupted{kPattern};
    const PageTestOutcome outcome = interrupted.Run(kept);
    EXPECT_TRUE(outcome.pass);
    EXPECT_EQ(outcome.left, PageLeft::Saved);
    EXPECT_TRUE(outcome.savedFromEarlierTest);
    EXPECT_EQ(outcome.saved, kept);
    EXPECT_EQ(text::HexText(interrupted.page), "A0A1A2A3");

    // The unacknowledged restore reached the card after all: its own bytes
    // are there and stay.
    ScriptedCard restoredAfterAll{kOwn};
    const PageTestOutcome own = restoredAfterAll.Run(kept);
    EXPECT_FALSE(own.savedFromEarlierTest);
    EXPECT_EQ(text::HexText(restoredAfterAll.page), "24252627");
}

TEST(UnrestoredPages, TheLastWholeLineOfAUidHolds) {
    const std::string file = UnrestoredPageLine("04A1B2", kOwn, "2026-12-13T10:00:00.000Z") +
                             UnrestoredPageLine("0807", kPattern, "2026-12-13T10:01:00.000Z");
    struct Case {
        const char *what;
        std::string text;
        const char *uid;
        std::optional<PageBytes> kept;
    } cases[] = {
        {"kept", file, "04A1B2", kOwn},
        {"another card's", file, "0807", kPattern},
        {"not in the file", file, "04A1B3", std::nullopt},
        {"a prefix of a UID is not the UID", file, "04A1", std::nullopt},
        {"back on the card",
         file + UnrestoredPageLine("04A1B2", std::nullopt, "2026-12-13T10:02:00.000Z"), "04A1B2",
         std::nullopt},
        {"kept again after that",
         file + UnrestoredPageLine("04A1B2", std::nullopt, "t") +
             UnrestoredPageLine("04A1B2", kPattern, "t"),
         "04A1B2", kPattern},
        // A line cut short by a crash is no change.
        {"half a line", file + "04A1B2\t-", "04A1B2", kOwn},
        {"bytes not a page", file + "04A1B2\t2425\tt\n", "04A1B2", kOwn},
        {"not hex", file + "04A1B2\tZZ252627\tt\n", "04A1B2", kOwn},
        {"no time", "04A1B2\t24252627\n", "04A1B2", std::nullopt},
        {"empty file", "", "04A1B2", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnrestoredPageIn(c.text, c.uid), c.kept);
    }
    EXPECT_EQ(UnrestoredPageLine("04A1B2", kOwn, "T"), "04A1B2\t24252627\tT\n");
    EXPECT_EQ(UnrestoredPageLine("04A1B2", std::nullopt, "T"), "04A1B2\t-\tT\n");
}

} // namespace
