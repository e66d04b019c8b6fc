#pragma once

#include <string>
#include <vector>

// The argv or envp execve and posix_spawn take: pointers into `strings`,
// ending in a null, valid while `strings` is neither changed nor freed. Made
// before a fork, since between fork and exec nothing may allocate.
std::vector<char *> ExecPointers(std::vector<std::string> &strings);
