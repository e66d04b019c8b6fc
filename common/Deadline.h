#pragma once

#include <chrono>

// What is left of a wait until deadline, for poll(): rounded up, so a wait
// never ends before its deadline, and 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);
