#pragma once

#include "records/YieldNumbers.h"

#include <string>

// The yield page drawn from its numbers: one HTML file that needs nothing
// from outside (its CSS and its SVG chart are inline, no script), so it
// opens offline and as a mail attachment. Every number is also in a table
// cell with a data-v attribute, for the reader who copies it and the test
// that reads it back.
std::string YieldPage(const YieldNumbers &numbers, const std::string &title,
                      const std::string &generated);

std::string HtmlEscaped(std::string_view text);
