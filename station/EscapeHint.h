#pragma once

#include <string>
#include <vector>

// One line per PC/SC reader of the last discovery whose CCID driver refused
// the escape query: such an eight-zero reader cannot be identified until the
// driver allows the escape, and nothing else would tell the operator why.
std::vector<std::string> ForbiddenEscapeHints();

// What lets such a reader answer, in one sentence.
std::string ForbiddenEscapeFix();
