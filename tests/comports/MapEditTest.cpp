/*
 * Checks the map editing functions on text alone, with no files involved. A name matches
 * regardless of case and leading whitespace, and only as the whole name, so COM50 is not COM5.
 * Commented lines and lines that do not parse are kept as they are.
 */
#include "comports/MapEdit.h"

#include <gtest/gtest.h>

namespace {

TEST(MapEdit, AssignReplacesTheFirstLineOfTheNameAndKeepsTheRest) {
    const struct {
        const char *text;
        unsigned long number;
        const char *result;
    } cases[] = {
        {"", 5, "COM5 /dev/new\n"},
        {"# bench 2\nCOM1 /dev/a\n", 5, "# bench 2\nCOM1 /dev/a\nCOM5 /dev/new\n"},
        {"COM1 /dev/a", 5, "COM1 /dev/a\nCOM5 /dev/new\n"}, // no final newline
        {"COM5 /dev/old\nCOM6 /dev/b\n", 5, "COM5 /dev/new\nCOM6 /dev/b\n"},
        {"  com5\t/dev/old # left\nCOM50 /dev/c\ncOm5 /dev/twice\nCOM5\n", 5,
         "COM5 /dev/new\nCOM50 /dev/c\n"},
        {"# COM5 /dev/commented\nbad line\n", 5,
         "# COM5 /dev/commented\nbad line\nCOM5 /dev/new\n"},
    };
    // In the fifth case the later "cOm5" line and the bare "COM5" line are removed too. The first
    // line of the name takes the new path and every other line of that name goes.
    for (const auto &c : cases)
        EXPECT_EQ(AssignInMap(c.text, c.number, "/dev/new"), c.result) << c.text;
}

TEST(MapEdit, UnassignDropsEveryLineOfTheName) {
    const struct {
        const char *text;
        const char *result;
        bool found;
    } cases[] = {
        {"", "", false},
        {"COM1 /dev/a\n", "COM1 /dev/a\n", false},
        {"# COM5 /dev/x\nCOM5 /dev/a\nCOM15 /dev/b\ncom5 /dev/c\n", "# COM5 /dev/x\nCOM15 /dev/b\n",
         true},
    };
    for (const auto &c : cases) {
        // `found` starts as the opposite of the expected value, so the check after the call proves
        // UnassignInMap sets it both ways.
        bool found = !c.found;
        EXPECT_EQ(UnassignInMap(c.text, 5, found), c.result) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
}

} // namespace
