#pragma once

#include "station/PageTest.h"

#include <optional>

// The page 9 step as a test procedure runs it: the card's unrestored bytes
// from an earlier test looked up by the UID this run read, the step, then
// what it left noted for the record and the card's next test.

// What an earlier test of the card under test could not write back; nothing
// when this run read no UID.
std::optional<PageBytes> UnrestoredPageOfCardUnderTest();
// Notes the outcome in the run's facts and keeps or forgets the saved bytes
// by the card's UID. Returns whether the step passed.
bool PageStepEnded(const PageTestOutcome &outcome, bool hadUnrestored);

template <std::size_t Capacity, class Read, class Write>
bool PageStepPasses(Read read, Write write) {
    const std::optional<PageBytes> unrestored = UnrestoredPageOfCardUnderTest();
    return PageStepEnded(WriteAndReadBack<Capacity>(read, write, unrestored),
                         unrestored.has_value());
}
