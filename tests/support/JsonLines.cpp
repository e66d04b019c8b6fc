/*
 * Splits text at line feeds and parses each line with Qt's JSON parser, collecting the objects in
 * order. It stops at the first line that is not an object or lacks its line feed, and the error
 * names that line by its 1-based number.
 */
#include "tests/support/JsonLines.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace testsupport {

bool ParseJsonLines(const std::string &text, std::vector<QJsonObject> *objects,
                    std::string *error) {
    // Cleared first, so after a failure objects holds exactly the lines before the faulty one.
    objects->clear();
    std::size_t at = 0;
    // Empty text gives no objects and returns true.
    for (int number = 1; at < text.size(); ++number) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            *error = "line " + std::to_string(number) + " has no line feed: " + text.substr(at);
            return false;
        }
        const std::string line = text.substr(at, end - at);
        QJsonParseError parse{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray(line.data(), qsizetype(line.size())), &parse);
        // A valid array or scalar parses with NoError but still fails isObject, and the message
        // then carries Qt's text for no error.
        if (parse.error != QJsonParseError::NoError || !document.isObject()) {
            *error = "line " + std::to_string(number) + " is no JSON object (" +
                     parse.errorString().toStdString() + "): " + line;
            return false;
        }
        objects->push_back(document.object());
        // Steps past the line feed; text that ends in '\n' leaves at equal to its size, which ends
        // the loop.
        at = end + 1;
    }
    return true;
}

} // namespace testsupport
