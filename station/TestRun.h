#pragma once

#include "station/StationState.h"

#include <cstddef>
#include <string>

// "Start Test": one production test of the reader of the selected kind, from
// the click to the verdicts, the beep and the test log line. Runs on the
// window thread and returns when the window is ready for the next run.
void StartTest();

// The Status field after a failed run whose reader went away, or whose card
// did not get its page 9 back: that, not a step, is the news for the
// operator (the test record keeps both).
constexpr char16_t kReaderLeftLine[] = u" Pulled out: FAIL";
constexpr char16_t kPageNotRestoredLine[] = u" Page 9 not restored: FAIL";

// Mj and Mi padded to two characters ("" -> "00", "7" -> "07"), written back
// into the boxes and stored as expectedVersionDigits.
void NormaliseExpectedVersion();

// A log PSN field from a record's PSN text: the part from the last blank on
// (the blank kept), then `mark` ("(h)" or "(d)"); just the mark when the text
// holds no blank. The text is read as UTF-8 of at most `maxBytes` bytes.
std::string PsnLogField(const char16_t *psnText, std::size_t psnTextCap, std::size_t maxBytes,
                        const char *mark);

// The operator's text when the log line could not be written.
std::u16string TestLogFailureText(int error);
