#include "station/PageStep.h"

#include "station/TestRunFacts.h"
#include "station/UnrestoredPages.h"

#include <cstdio>
#include <string>

namespace {

// The station's own bookkeeping failing is no verdict on the reader: it is
// told on standard error, and the record still carries the saved bytes.
void Complain(const std::string &why) {
    std::fprintf(stderr, "tavisto: %s\n", why.c_str());
}

} // namespace

std::optional<PageBytes> UnrestoredPageOfCardUnderTest() {
    const std::string &uid = LastTestRun().uidHex;
    if (uid.empty())
        return std::nullopt;
    std::string why;
    std::optional<PageBytes> saved = UnrestoredPageOf(uid, &why);
    if (!why.empty())
        Complain(why);
    return saved;
}

bool PageStepEnded(const PageTestOutcome &outcome, bool hadUnrestored) {
    NotePageOutcome(outcome);
    const std::string &uid = LastTestRun().uidHex;
    if (uid.empty() || outcome.left == PageLeft::Untouched)
        return outcome.pass;
    std::string why;
    bool noted = true;
    if (outcome.left != PageLeft::Saved)
        noted = NoteUnrestoredPage(uid, outcome.saved, &why);
    else if (hadUnrestored)
        noted = NoteUnrestoredPage(uid, std::nullopt, &why);
    if (!noted)
        Complain(std::string(kUnrestoredPagesFileName) + " cannot be written: " + why);
    return outcome.pass;
}
