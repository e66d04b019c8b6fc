/*
 * Turns a steady-clock deadline into a poll() timeout in whole milliseconds.
 */
#include "common/Deadline.h"

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // The count is negative once the deadline has passed, which is clamped to 0.
    return left > 0 ? static_cast<int>(left) : 0;
}
