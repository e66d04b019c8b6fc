#pragma once

#include <QJsonObject>

#include <string>
#include <vector>

namespace testsupport {

// Reads a JSON Lines text (one JSON object per line, each line ended by a
// line feed) with Qt's parser. False with the first fault in `error`: a line
// that is no JSON object, or a last line without its line feed.
bool ParseJsonLines(const std::string &text, std::vector<QJsonObject> *objects,
                    std::string *error);

} // namespace testsupport
