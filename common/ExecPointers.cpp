/*
 * Builds a null-terminated char* array over caller-owned strings for exec calls.
 */
#include "common/ExecPointers.h"

std::vector<char *> ExecPointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    // The one extra slot is for the terminating null.
    pointers.reserve(strings.size() + 1);
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}
